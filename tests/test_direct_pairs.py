"""Rows written directly by the pair drawing: the same bytes and generator
state as numpy's per-row calls, taken only while those calls would use
numpy's own objects, and safe while other threads draw."""
import builtins
import ctypes
import signal
import sys
import threading
import time
import tracemalloc
import types

import numpy as np
import numpy.random.mtrand as mtrand
import pytest

import partnering
import source_lines as lines
from conftest import capi_function, native_entries
from sibling_helpers import partnering_with_factory, per_row_statements, same_state

FILE = lines.PARTNERING_FILE
ARGS = (ctypes.py_object, ctypes.c_int, ctypes.c_int)
PAIRINGS = {method: capi_function(partnering, f"_pair_sample_{method}", *ARGS) for method in ("equal", "uniform")}
# Where the per-row statement of each method calls numpy.
ROW_CALL = {"equal": (np, "array"), "uniform": (np.random, "permutation")}


def logged(monkeypatch, owner, name):
    """Replaces owner.name by a wrapper that records its calls; the list."""
    calls = []
    original = getattr(owner, name)

    def wrapper(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, wrapper)
    return calls


def call(method, count, length, seed=5, pairings=PAIRINGS):
    np.random.seed(seed)
    result = pairings[method](count, length)
    return result, np.random.get_state()


def assert_same(got, want):
    (got_pairs, got_state), (want_pairs, want_state) = got, want
    assert got_pairs.dtype == want_pairs.dtype and got_pairs.shape == want_pairs.shape
    assert got_pairs.tobytes() == want_pairs.tobytes()
    assert same_state(got_state, want_state)


def traced_extra(function):
    """Peak bytes that tracemalloc saw during `function` beyond what its result
    holds: numpy's per-row arrays show here, the direct rows allocate none."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        result = function()  # noqa: F841 (held while the memory is read)
        current, peak = tracemalloc.get_traced_memory()
        return peak - current
    finally:
        tracemalloc.stop()


LONG = 100_000  # numpy's row sequence of this length is 800 kB


def per_row_seen(method, pairings=PAIRINGS):
    # Another thread's memory still held when the peak is read lowers the
    # difference, so the greatest of a few runs is the call's own.
    return max(traced_extra(lambda: pairings[method](2, LONG)) for _ in range(3)) >= 8 * LONG


def direct_seen(method, pairings=PAIRINGS):
    # tracemalloc also counts what other threads allocate meanwhile (the test
    # runner's messages under xdist); a peak only ever gains from it, so the
    # least of a few runs is the call's own, and a per-row call exceeds LONG every time.
    return min(traced_extra(lambda: pairings[method](2, LONG)) for _ in range(3)) < LONG


@pytest.mark.parametrize("method", ["equal", "uniform"])
@pytest.mark.parametrize("length", [0, 1, 2, 3, 11, 257, 300])
def test_direct_rows_equal_the_per_row_calls(monkeypatch, method, length):
    cases = [(seed, count) for seed in (0, 1, 2**32 - 1) for count in (0, 1, 40)]
    direct = {case: call(method, case[1], length, case[0]) for case in cases}
    calls = logged(monkeypatch, *ROW_CALL[method])
    for (seed, count), got in direct.items():
        before = len(calls)
        assert_same(got, call(method, count, length, seed))
        assert len(calls) - before == count


# The direct draws keep numpy's state themselves: every position of the next
# word, a refill right at the first draw or in the middle of a row included.
@pytest.mark.parametrize("position", [0, 1, 300, 622, 623, 624])
@pytest.mark.parametrize("count, length", [(1, 2), (3, 11), (9, 300)])
@pytest.mark.usefixtures("restore_global_generator")
def test_direct_rows_from_any_position_of_the_generator(monkeypatch, position, count, length):
    np.random.seed(11)
    np.random.random(7)  # words of the state that a fresh seed would not have
    kind, key, _, gauss, cached = np.random.get_state()
    start = (kind, key, position, gauss, cached)

    def drawn():
        np.random.set_state(start)
        return PAIRINGS["uniform"](count, length), np.random.get_state()

    got = drawn()
    calls = logged(monkeypatch, np.random, "permutation")
    want = drawn()
    assert len(calls) == count
    assert_same(got, want)


@pytest.mark.parametrize("method", ["equal", "uniform"])
def test_direct_rows_make_no_per_row_arrays(monkeypatch, method):
    assert direct_seen(method)
    logged(monkeypatch, *ROW_CALL[method])
    assert per_row_seen(method)


class LoggingModule(types.ModuleType):
    log = []

    def __getattribute__(self, name):
        LoggingModule.log.append(name)
        return super().__getattribute__(name)


def logging_module(target):
    """A module object that forwards to `target` and logs every look-up."""
    proxy = LoggingModule(target.__name__)
    proxy.__dict__.update(vars(target))
    return proxy


class Mt19937Subclass(np.random.MT19937):
    pass


@pytest.fixture
def restore_global_generator():
    original = np.random.get_bit_generator()
    state = np.random.get_state()
    yield
    np.random.set_bit_generator(original)
    np.random.set_state(state)


def patch_permutation(monkeypatch, log):
    log.append(logged(monkeypatch, np.random, "permutation"))


def patch_partnering_np(monkeypatch, log):
    monkeypatch.setattr(partnering, "np", logging_module(np))
    log.append(LoggingModule.log)


def patch_numpy_random(monkeypatch, log):
    monkeypatch.setattr(np, "random", logging_module(np.random))
    log.append(LoggingModule.log)


def patch_mtrand_np(monkeypatch, log):
    # What numpy's permutation itself looks up.
    monkeypatch.setattr(mtrand, "np", logging_module(np))
    log.append(LoggingModule.log)


def patch_numpy_function(name):
    def patch(monkeypatch, log):
        log.append(logged(monkeypatch, np, name))

    patch.__name__ = f"patch_numpy_{name}"
    return patch


def patch_numpy_type(monkeypatch, log):
    monkeypatch.setattr(np, "__class__", LoggingModule)
    log.append(LoggingModule.log)


def patch_profiler(monkeypatch, log):
    events = []
    previous = sys.getprofile()
    sys.setprofile(lambda frame, event, arg: events.append(frame.f_code.co_name) if event == "call" else None)
    log.append(events)
    log.append(lambda: sys.setprofile(previous))


def patch_other_random_state(monkeypatch, log):
    monkeypatch.setattr(np.random, "permutation", OTHER_STATE.permutation)


def patch_global_rand(monkeypatch, log):
    monkeypatch.setattr(mtrand, "_rand", np.random.RandomState(3))


def patch_bit_generator_attribute(monkeypatch, log):
    # numpy keeps drawing from its copies of the old generator.
    monkeypatch.setattr(mtrand._rand, "_bit_generator", np.random.MT19937(3))


def patch_pcg64(monkeypatch, log):
    np.random.set_bit_generator(np.random.PCG64(3))


def patch_subclassed_generator(monkeypatch, log):
    np.random.set_bit_generator(Mt19937Subclass(3))


def patch_odd_key(monkeypatch, log):
    monkeypatch.setitem(vars(np), 1, "not a name")


def patch_np_from_builtins(monkeypatch, log):
    monkeypatch.delattr(partnering, "np")
    monkeypatch.setattr(builtins, "np", np, raising=False)


REBINDINGS = [
    # method, patch, whether the patch logs the per-row calls
    ("uniform", patch_permutation, True),
    ("uniform", patch_partnering_np, True),
    ("uniform", patch_numpy_random, True),
    ("uniform", patch_mtrand_np, True),
    ("uniform", patch_numpy_function("arange"), True),
    ("uniform", patch_numpy_function("empty"), True),
    ("uniform", patch_numpy_function("result_type"), True),
    ("uniform", patch_numpy_type, True),
    ("uniform", patch_profiler, True),
    ("uniform", patch_other_random_state, False),
    ("uniform", patch_global_rand, False),
    ("uniform", patch_bit_generator_attribute, False),
    ("uniform", patch_pcg64, False),
    ("uniform", patch_subclassed_generator, False),
    ("uniform", patch_odd_key, False),
    ("uniform", patch_np_from_builtins, False),
    ("equal", patch_numpy_function("array"), True),
    ("equal", patch_partnering_np, True),
    ("equal", patch_numpy_type, True),
    ("equal", patch_odd_key, False),
    ("equal", patch_np_from_builtins, False),
]


ORIGINAL_GENERATOR = np.random.get_bit_generator()
OTHER_STATE = np.random.RandomState(3)


def same_tree(first, second):
    if isinstance(first, list):
        return len(first) == len(second) and all(map(same_tree, first, second))
    if isinstance(first, dict):
        return first.keys() == second.keys() and all(same_tree(first[k], second[k]) for k in first)
    if isinstance(first, np.ndarray):
        return first.dtype == second.dtype and np.array_equal(first, second)
    return first == second


@pytest.mark.parametrize("method, patch, logs", REBINDINGS, ids=[f"{m}-{p.__name__[6:]}" for m, p, _ in REBINDINGS])
@pytest.mark.usefixtures("restore_global_generator")
def test_each_rebinding_takes_the_per_row_calls(monkeypatch, method, patch, logs):
    log = []
    patch(monkeypatch, log)
    undo = log.pop() if log and callable(log[-1]) else None
    # Every generator a patched statement may draw from.
    generators = [np.random.get_bit_generator(), ORIGINAL_GENERATOR, OTHER_STATE._bit_generator]
    start = [generator.state for generator in generators]

    def restart():
        for generator, state in zip(generators, start):
            generator.state = state

    logged_calls = 0
    try:
        for count, length in [(3, 300), (2, 7), (1, 0)]:
            restart()
            before = len(log[0]) if log else 0
            got = PAIRINGS[method](count, length)
            logged_calls += len(log[0]) - before if log else 0
            got_states = [generator.state for generator in generators]
            restart()
            want = per_row_statements(method, count, length, np.empty((count, length // 2, 2), np.intp))
            assert got.tobytes() == want.tobytes() and got.dtype == want.dtype
            assert same_tree(got_states, [generator.state for generator in generators])
        assert logged_calls > 0 or not logs
        assert per_row_seen(method)
    finally:
        if undo:
            undo()


@pytest.mark.usefixtures("restore_global_generator")
def test_a_new_global_generator_is_drawn_from_directly(monkeypatch):
    np.random.set_bit_generator(np.random.MT19937(3))
    got = call("uniform", 40, 33)
    assert direct_seen("uniform")
    logged(monkeypatch, np.random, "permutation")
    assert_same(got, call("uniform", 40, 33))


def test_waits_for_the_lock_held_by_another_thread():
    lock = mtrand._rand._bit_generator.lock
    held, leaving = threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            time.sleep(0.2)
            leaving.set()

    np.random.seed(5)
    holder = threading.Thread(target=hold)
    holder.start()
    held.wait()
    got = PAIRINGS["uniform"](30, 20)
    # The first row needed the lock.
    assert leaving.is_set()
    holder.join()
    got = got, np.random.get_state()
    np.random.seed(5)
    want = per_row_statements("uniform", 30, 20, np.empty((30, 10, 2), np.intp)), np.random.get_state()
    assert_same(got, want)


# numpy 2.0's generator lock is a plain Lock: a thread that holds it would
# deadlock in numpy's own permutation, so there is no behaviour to match.
@pytest.mark.skipif(type(mtrand._rand._bit_generator.lock).__name__ != "RLock",
                    reason="numpy's own call deadlocks under a held non-reentrant lock")
def test_drawn_directly_while_this_thread_holds_the_lock():
    with mtrand._rand._bit_generator.lock:
        assert direct_seen("uniform")
        got = call("uniform", 30, 20)
    np.random.seed(5)
    want = per_row_statements("uniform", 30, 20, np.empty((30, 10, 2), np.intp)), np.random.get_state()
    assert_same(got, want)


def test_other_threads_drawing_meanwhile():
    stop = threading.Event()
    failures = []
    results = []

    def draw():
        while not stop.is_set():
            np.random.permutation(97)
            np.random.random(50)

    def pair():
        try:
            for _ in range(10):
                results.append(PAIRINGS["uniform"](400, 64))
        except BaseException as exc:  # reported below
            failures.append(exc)

    threads = [threading.Thread(target=draw) for _ in range(3)] + [threading.Thread(target=pair) for _ in range(2)]
    for thread in threads:
        thread.start()
    for _ in range(10):
        results.append(PAIRINGS["uniform"](2000, 64))
    for thread in threads[3:]:
        thread.join()
    stop.set()
    for thread in threads[:3]:
        thread.join()
    assert not failures
    assert len(results) == 30
    for result in results:
        rows = np.sort(result.reshape(result.shape[0], -1), axis=1)
        assert np.array_equal(rows, np.broadcast_to(np.arange(64), rows.shape))
    # Alone, the same calls are numpy's.
    np.random.seed(5)
    got = [PAIRINGS["uniform"](400, 64) for _ in range(3)], np.random.get_state()
    np.random.seed(5)
    want = [per_row_statements("uniform", 400, 64, np.empty((400, 32, 2), np.intp)) for _ in range(3)]
    assert [a.tobytes() for a in got[0]] == [b.tobytes() for b in want]
    assert same_state(got[1], np.random.get_state())


class Alarm(Exception):
    pass


# The wall-clock timer must fire inside the call: a process that waits for a
# core between arming it and the call would take the signal outside.
@pytest.mark.serial
@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_a_long_call_runs_signal_handlers(factory):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run in the main thread")
    pairings, slot = factory
    slot[0] = lambda shape: np.empty(shape, np.int8)  # 10 MB for 10^7 draws

    def alarm(signum, frame):
        raise Alarm("alarm")

    previous = signal.signal(signal.SIGALRM, alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(Alarm) as info:
            pairings["uniform"](100_000, 100)
            time.sleep(1)  # only reached if the call ended before the timer
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert [e for e in native_entries(info) if e[1] == FILE] == [("partnering._pair_sample_uniform", FILE, lines.PAIRS_UNIFORM[1])]


INTEGER_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.longlong,
                 np.ulonglong]


def layout(name, dtype):
    def make(shape):
        count, pairs, two = shape
        if name == "C":
            return np.empty(shape, dtype)
        if name == "Fortran":
            return np.empty(shape, dtype, order="F")
        if name == "reversed":
            return np.empty(shape, dtype)[::-1, ::-1, ::-1]
        if name == "strided":
            return np.empty((count, 2 * pairs, 3), dtype)[:, ::2, ::2]
        if name == "sides first":
            return np.empty((count, two, pairs), dtype).transpose(0, 2, 1)
        if name == "overlapping":  # all pairs of a row at one place
            base = np.zeros((count, 2), dtype)
            return np.lib.stride_tricks.as_strided(base, shape, (base.strides[0], 0, base.strides[1]),
                                                   writeable=True)
        raise AssertionError(name)

    return make


@pytest.fixture
def factory():
    copy, slot = partnering_with_factory()
    yield {method: capi_function(copy, f"_pair_sample_{method}", *ARGS) for method in ("equal", "uniform")}, slot
    slot[0] = lambda shape: np.empty(shape, np.intp)


STORES = ([(dtype, "C", True) for dtype in INTEGER_TYPES] +
          [(np.int16, name, True) for name in ("Fortran", "reversed", "strided", "sides first")] +
          [(np.int64, "overlapping", False), (np.dtype(">i8"), "C", False), (np.bool_, "C", False),
           (np.float64, "C", False), (np.float32, "C", False), (object, "C", False)])


@pytest.mark.parametrize("method", ["equal", "uniform"])
@pytest.mark.parametrize("dtype, layout_name, direct", STORES,
                         ids=[f"{np.dtype(d).str}{np.dtype(d).char}-{n}" for d, n, _ in STORES])
def test_every_pair_array_type_the_factory_gives(factory, method, dtype, layout_name, direct):
    pairings, slot = factory
    make = layout(layout_name, dtype)
    slot[0] = make
    for count, length in [(3, 301), (2, 6), (1, 1)]:
        np.random.seed(9)
        got = pairings[method](count, length)
        got_state = np.random.get_state()
        np.random.seed(9)
        want = per_row_statements(method, count, length, make((count, length // 2, 2)))
        assert got.dtype == want.dtype and got.shape == want.shape and got.strides == want.strides
        assert got.tobytes() == want.tobytes() if got.dtype != object else got.tolist() == want.tolist()
        assert same_state(got_state, np.random.get_state())
    assert (direct_seen if direct else per_row_seen)(method, pairings)


def read_only(shape):
    array = np.empty(shape, np.intp)
    array.flags.writeable = False
    return array


class Subclass(np.ndarray):
    pass


@pytest.mark.parametrize("method, line", [("equal", lines.PAIRS_EQUAL[1]), ("uniform", lines.PAIRS_UNIFORM[1])])
@pytest.mark.parametrize("make", [
    read_only,
    lambda shape: np.empty((shape[0], shape[1] + 1, 2), np.intp),
    lambda shape: np.empty((shape[0] - 1,) + shape[1:], np.intp),
    lambda shape: np.empty(shape, np.intp).view(Subclass)[:, :, :1],
], ids=["read-only", "wider", "fewer rows", "subclass, narrower"])
def test_unusable_pair_arrays_fail_as_the_per_row_calls_do(factory, method, line, make):
    pairings, slot = factory
    slot[0] = make
    np.random.seed(9)
    with pytest.raises(Exception) as info:
        pairings[method](3, 8)
    state = np.random.get_state()
    np.random.seed(9)
    with pytest.raises(info.type) as expected:
        per_row_statements(method, 3, 8, make((3, 4, 2)))
    assert str(info.value) == str(expected.value)
    assert [e for e in native_entries(info) if e[1] == FILE] == [(f"partnering._pair_sample_{method}", FILE, line)]
    assert same_state(state, np.random.get_state())
