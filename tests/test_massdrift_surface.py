import collections

import numpy as np
import pytest

import massdrift
import source_lines as lines
from conftest import capsule_signature, native_entries
from signatures import MASSDRIFT_EXPORTS

EXPORTS = list(MASSDRIFT_EXPORTS.items())


def test_module_attributes():
    assert massdrift.__doc__ is None
    assert massdrift.__test__ == {} and type(massdrift.__test__) is dict
    assert massdrift.__name__ == "massdrift"


def test_export_table_order_and_signatures():
    table = massdrift.__pyx_capi__
    assert list(table) == [name for name, _ in EXPORTS]
    for name, signature in EXPORTS:
        assert capsule_signature(massdrift, name) == signature


PROB = ["matrix of probability vectors, each vector is a discrete", "probability distribution"]
KLDIV = ["array of KL-divergence values for each corresponding", "probability distribution from probmatrix"]
MAXITER = ["maximal number of iterations in the rootfinder algorithm."]
EPS = ["error threshold in the rootfinder algorithm."]


def parse_docstring(doc, width):
    """(summary lines, [(label, description lines)]) of an indented docstring."""
    lines = doc.split("\n")
    assert lines[0] == ""
    assert lines[3].strip() == "" and lines[4] == "  Inputs:"
    summary = lines[1:3]
    entries, previous_blank = [], True
    column = 10 + width + 3
    for line in lines[5:]:
        if line.strip() == "":
            previous_blank = True
            continue
        if line.startswith(" " * column) and line[column] != " ":
            assert not previous_blank, f"continuation after a blank line: {line!r}"
            entries[-1][1].append(line[column:])
        else:
            # Entries are separated by one blank line.
            assert previous_blank, f"entry without a blank line before it: {line!r}"
            assert line.startswith(" " * 10) and line[10] != " ", line
            label = line[10 : 10 + width]
            assert label == label.rstrip().ljust(width) and line[10 + width : column] == "-  ", line
            entries.append((label.rstrip(), [line[column:]]))
        previous_blank = False
    return summary, entries


@pytest.mark.parametrize(
    "function, width, summary, expected",
    [
        (massdrift.KLMassDriftConstruct, 18,
         ["  Function for running the Mass Drift on the input probability", "  matrix."],
         [("prob_matrix", PROB), ("kldiv_vect", KLDIV), ("kldiv_vect_split", ("KL-divergence", "pairs")),
          ("pair_array", ["3D array containing indices of probability pairs", "for each distribution"]),
          ("maxiter", MAXITER), ("eps", EPS)]),
        (massdrift.KLMassDrift, 32,
         ["  Mass Drift Function for running the Mass Drift on the input probability", "  matrix."],
         [("prob_matrix", PROB), ("kldiv_vect", KLDIV), ("kldiv_splitting_method", ("identifier", "splitting")),
          ("kldiv_splitting_method_params", ["dictionary of parameters for the KL-div splitting method"]),
          ("partnering_method", ("identifier", "pairs")),
          ("pair_sample_method_params", ["dictionary of parameters for the partnering method"]),
          ("maxiter", MAXITER), ("eps", EPS)]),
    ],
)
def test_docstrings(function, width, summary, expected):
    got_summary, entries = parse_docstring(function.__doc__, width)
    assert got_summary == summary
    assert [label for label, _ in entries] == [label for label, _ in expected]
    for (label, lines), (_, want) in zip(entries, expected):
        if isinstance(want, tuple):
            # Described in our own words: must mention these.
            assert all(word in " ".join(lines) for word in want), (label, lines)
        else:
            assert lines == want, label


class MyStr(str):
    pass


P = np.array([[0.5, 0.5]])
KV = np.array([0.01])
ARGS = (P, KV, "equal", None, "equal", None, 100, 1e-6)
ENTRY = [("massdrift.KLMassDrift", lines.MASSDRIFT_FILE, lines.DRIFT_ENTRY)]


def replaced(index, value):
    return ARGS[:index] + (value,) + ARGS[index + 1 :]


@pytest.mark.parametrize(
    "args, kwargs, exception, message, entries",
    [
        ((P, KV), {}, TypeError, "KLMassDrift() takes exactly 8 positional arguments (2 given)", ENTRY),
        (ARGS + (1,), {}, TypeError, "KLMassDrift() takes exactly 8 positional arguments (9 given)", ENTRY),
        (ARGS[:6], {"eps": 1e-6}, TypeError, "KLMassDrift() takes exactly 8 positional arguments (6 given)", ENTRY),
        # The count error wins over an unexpected keyword.
        ((P, KV), {"maxiter": 5}, TypeError, "KLMassDrift() takes exactly 8 positional arguments (2 given)", ENTRY),
        (ARGS, {"eps": 0.1}, TypeError, "KLMassDrift() got multiple values for keyword argument 'eps'", ENTRY),
        (ARGS, {"maxiter": 5}, TypeError, "KLMassDrift() got an unexpected keyword argument 'maxiter'", ENTRY),
        (replaced(6, 2**31), {}, OverflowError, "value too large to convert to int", ENTRY),
        (replaced(6, "10"), {}, TypeError, "an integer is required", ENTRY),
        (replaced(7, object()), {}, TypeError, "must be real number, not object", ENTRY),
        (replaced(0, [[0.5, 0.5]]), {}, TypeError,
         "Argument 'prob_matrix' has incorrect type (expected numpy.ndarray, got list)", []),
        (replaced(1, (0.01,)), {}, TypeError,
         "Argument 'kldiv_vect' has incorrect type (expected numpy.ndarray, got tuple)", []),
        (replaced(2, MyStr("equal")), {}, TypeError,
         "Argument 'kldiv_splitting_method' has incorrect type (expected str, got MyStr)", []),
        (replaced(3, collections.OrderedDict()), {}, TypeError,
         "Argument 'kldiv_splitting_method_params' has incorrect type (expected dict, got collections.OrderedDict)",
         []),
        (replaced(4, 5), {}, TypeError, "Argument 'partnering_method' has incorrect type (expected str, got int)", []),
        (replaced(5, []), {}, TypeError,
         "Argument 'partnering_method_params' has incorrect type (expected dict, got list)", []),
        # Only the first failing check is reported.
        (replaced(5, [])[:2] + (b"equal",) + replaced(5, [])[3:], {}, TypeError,
         "Argument 'kldiv_splitting_method' has incorrect type (expected str, got bytes)", []),
    ],
)
def test_klmassdrift_argument_errors(args, kwargs, exception, message, entries):
    with pytest.raises(exception) as info:
        massdrift.KLMassDrift(*args, **kwargs)
    assert str(info.value) == message
    assert native_entries(info) == entries
