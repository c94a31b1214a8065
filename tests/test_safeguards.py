"""Where the arithmetic used to fail silently or run on: integer matrices,
shares lost to underflow, interrupts during long calls; and signatures for
inspect."""
import inspect
import signal
import subprocess
import sys
import warnings

import numpy as np
import pytest

import massdrift
import source_lines as lines
from conftest import native_entries

FILE = lines.MASSDRIFT_FILE
CONSTRUCT_ENTRIES = [("massdrift.KLMassDriftConstruct", FILE, lines.CONSTRUCT_ENTRY),
                     ("massdrift.KLMassDriftConstruct", FILE, lines.CONSTRUCT_CALL)]
DRIFT_ENTRIES = [("massdrift.KLMassDrift", FILE, lines.DRIFT_ENTRY),
                 ("massdrift.KLMassDrift", FILE, lines.DRIFT_FINAL_CALL)]


def builder_entry(line):
    return ("massdrift._klmassdrift", FILE, line)


class Indexed(np.ndarray):
    """Takes the builder's Python-level indexing route."""


ROW = np.array([[1, 2, 3, 4]])
PAIRS = np.array([[[0, 1], [2, 3]]])


@pytest.mark.parametrize("dtype", [np.int64, np.int8, np.uint16, np.bool_])
def test_integer_and_boolean_matrices_are_refused_before_any_work(dtype):
    prob = ROW.astype(dtype)
    with pytest.raises(TypeError, match=f"floating-point element type, got {np.dtype(dtype)}") as info:
        massdrift.KLMassDriftConstruct(prob, np.array([0.05]), np.array([[0.5, 0.5]]), PAIRS, 100, 1e-6)
    assert native_entries(info) == CONSTRUCT_ENTRIES + [builder_entry(lines.BUILDER_ARGUMENTS)]
    # No rows, no divergence arrays: still refused, as nothing is read first.
    with pytest.raises(TypeError):
        massdrift.KLMassDriftConstruct(np.empty((0, 4), dtype), None, None, PAIRS[:0], 100, 1e-6)


def test_the_method_driven_entry_refuses_an_integer_matrix_through_the_builder():
    with pytest.raises(TypeError, match="got int64") as info:
        massdrift.KLMassDrift(np.array([[1, 2, 3, 4]]), np.array([0.05]), "equal", None, "equal", None, 100, 1e-6)
    assert native_entries(info) == DRIFT_ENTRIES + [builder_entry(lines.BUILDER_ARGUMENTS)]


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.longdouble, object])
def test_floating_and_object_matrices_are_still_perturbed(dtype):
    prob = np.array([[0.1, 0.2, 0.3, 0.4]]).astype(dtype)
    result = massdrift.KLMassDriftConstruct(prob, np.array([0.05]), np.array([[0.5, 0.5]]), PAIRS, 100, 1e-6)
    assert result.dtype == prob.dtype
    assert abs(float(result[0, 0]) - 0.0497394) < 1e-3


# Two rows of raw classifier-like output: tiny entries cannot carry a share.
TINY = np.array([[1e-30, 0.5, 1e-38, 0.5 - 1e-30], [0.25, 0.25, 0.25, 0.25], [1e-35, 0.8 - 1e-35, 0.1, 0.1]])
TINY_PAIRS = np.array([[[0, 1], [2, 3]], [[0, 1], [2, 3]], [[0, 1], [3, 2]]])


@pytest.mark.parametrize("route", [np.asarray, lambda a: a.view(Indexed)], ids=["fields", "indexing"])
def test_shares_lost_to_underflow_warn_once_per_call(route):
    args = (route(TINY), np.array([1.0, 0.01, 1.0]), np.full((3, 2), 0.5), TINY_PAIRS, 100, 1e-6)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = massdrift.KLMassDriftConstruct(*args)
    assert [type(w.message) for w in caught] == [RuntimeWarning]
    message = str(caught[0].message)
    assert message.startswith("3 pair(s) in 2 row(s) lost their first entry")
    assert "smallest entries" in message and "uniform" in message
    # The result stays as computed: the lost entries are exact zeros.
    assert result[0, 0] == 0 and result[0, 2] == 0 and result[2, 0] == 0 and result[1, 0] != 0


# float64 rows with entries below float32's range: read as 0, so the pair
# writes 0 where the row held mass. Column 4 is in no pair and keeps its value.
FLUSHED = np.array([[1e-50, 0.5, 0.25, 0.25 - 1e-50, 0.0],   # a first entry
                    [0.25, 0.25, 0.5, 1e-50, 0.0],           # a second entry
                    [1e-50, 1e-50, 0.5, 0.5, 0.0],           # both entries of one pair
                    [0.25, 0.25, 0.25, 0.25, 1e-50],         # an entry in no pair
                    [1e-30, 0.5, 0.25, 0.25, 0.0]])          # p1*exp(delta) underflows
FLUSHED_KLDIV = np.array([0.01, 0.01, 0.01, 0.01, 1.0])
PAIRS_OF_FIVE = np.array([[[0, 1], [2, 3]]] * 5)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # zero first entries report
@pytest.mark.parametrize("route", [np.asarray, lambda a: a.view(Indexed)], ids=["fields", "indexing"])
def test_entries_flushed_to_zero_when_read_are_counted(route):
    split = np.full((5, 2), 0.5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = massdrift.KLMassDriftConstruct(route(FLUSHED), FLUSHED_KLDIV, split, PAIRS_OF_FIVE, 100, 1e-6)
    assert [str(w.message).split(":")[0] for w in caught] == ["4 pair(s) in 4 row(s) lost an entry"]
    assert "p1*exp(delta), or in 3 of them an entry as read, fell below" in str(caught[0].message)
    assert "uniform distribution" in str(caught[0].message)
    # The bits are those of zeros in place of the flushed entries.
    zeroed = np.where((FLUSHED == 1e-50) & (np.arange(5) < 4), 0.0, FLUSHED)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = massdrift.KLMassDriftConstruct(zeroed, FLUSHED_KLDIV, split, PAIRS_OF_FIVE, 100, 1e-6)
    assert np.asarray(result).tobytes() == expected.tobytes()
    assert result[0, 0] == result[1, 3] == result[2, 0] == result[2, 1] == 0 and result[3, 4] == 1e-50


def test_no_warning_when_every_share_is_carried():
    prob = np.full((2, 4), 0.25)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        massdrift.KLMassDriftConstruct(prob, np.full(2, 0.01), np.full((2, 2), 0.5), np.array([[[0, 1], [2, 3]]] * 2),
                                       100, 1e-6)


def test_the_warning_as_an_error_ends_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning) as info:
            massdrift.KLMassDriftConstruct(TINY, np.array([1.0, 0.01, 1.0]), np.full((3, 2), 0.5), TINY_PAIRS, 100,
                                           1e-6)
    assert native_entries(info) == CONSTRUCT_ENTRIES + [builder_entry(lines.BUILDER_FIRST_STORE)]


# SIGINT, as a terminal sends it, while a long call runs: the builder ends the
# call with KeyboardInterrupt and its own traceback entry instead of running
# on and returning. Every argument exists before the child says "calling", so
# only a few bytecodes stand between that line and the call.
INTERRUPTED = """
import signal, sys, traceback
import numpy as np
import massdrift
# As under a terminal, even when started from a shell that ignores SIGINT
# (a background job's children inherit that).
signal.signal(signal.SIGINT, signal.default_int_handler)
class Indexed(np.ndarray):
    pass
rows, route = int(sys.argv[1]), sys.argv[2]
prob = np.random.default_rng(0).dirichlet(np.ones(10), rows)
if route == "indexing":
    prob = prob.view(Indexed)
args = (prob, np.full(rows, 0.01), np.full((rows, 5), 0.2), np.tile(np.arange(10).reshape(5, 2), (rows, 1, 1)), 100, 0.0)
print("calling", flush=True)
try:
    massdrift.KLMassDriftConstruct(*args)
    print("returned")
except KeyboardInterrupt as exc:
    print([(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__) if f.filename.startswith("massdrift/")])
"""

# Clock ticks of processor time the child spends after "calling" before it
# is sent the signal: far more than the bytecodes before the call take, far
# less than the call itself (over a second).
TICKS_INSIDE = 5


def cpu_ticks(pid):
    """User plus system time of the process's main thread, in clock ticks."""
    with open(f"/proc/{pid}/task/{pid}/stat") as stat:
        # The fields after the command name, which may hold spaces.
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_until_inside_the_call(proc):
    """Returns once the child has spent TICKS_INSIDE ticks since now: it can
    only have spent them inside the call."""
    start = cpu_ticks(proc.pid)
    while cpu_ticks(proc.pid) < start + TICKS_INSIDE:
        try:
            proc.wait(timeout=0.005)
        except subprocess.TimeoutExpired:
            continue
        raise AssertionError(f"the child ended before the signal: {proc.stdout.read()}")


@pytest.mark.parametrize("route, rows", [("fields", 2_000_000), ("indexing", 300_000)])
def test_ctrl_c_ends_a_long_call(route, rows):
    # Uninterrupted, these calls take several seconds (fields) and more.
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(rows), route], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "calling\n"
        wait_until_inside_the_call(proc)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert out.strip() == str([("massdrift.KLMassDriftConstruct", lines.CONSTRUCT_ENTRY),
                               ("massdrift.KLMassDriftConstruct", lines.CONSTRUCT_CALL),
                               ("massdrift._klmassdrift", lines.BUILDER_INTERRUPTED)])


@pytest.mark.parametrize(
    "function, names",
    [
        (massdrift.KLMassDriftConstruct,
         ["prob_matrix", "kldiv_vect", "kldiv_vect_split", "pair_array", "max_iter", "eps"]),
        (massdrift.KLMassDrift,
         ["prob_matrix", "kldiv_vect", "kldiv_splitting_method", "kldiv_splitting_method_params",
          "partnering_method", "partnering_method_params", "max_iter", "eps"]),
    ],
)
def test_inspect_sees_the_keyword_names(function, names):
    parameters = inspect.signature(function).parameters
    assert list(parameters) == names
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in parameters.values())
    assert function.__doc__.startswith("\n  ") and "--" not in function.__doc__.splitlines()[0]
    # The names inspect shows are the ones the call accepts.
    arguments = dict(zip(names, [np.full((1, 2), 0.5), np.array([0.01]), np.array([[1.0]]), np.array([[[0, 1]]]),
                                 100, 1e-6]))
    if function is massdrift.KLMassDrift:
        arguments = dict(zip(names, [np.full((1, 2), 0.5), np.array([0.01]), "equal", None, "equal", None, 100, 1e-6]))
    assert function(**arguments).shape == (1, 2)
