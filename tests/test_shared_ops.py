import warnings

import numpy as np
import pytest

from conftest import entries, run_python


def test_entries_read_outermost_first_with_name_file_and_line(probe):
    with pytest.raises(KeyError) as info:
        probe.raise_with_entries(KeyError("k"), [("mod._inner", 71, "mod/mod"), ("mod.Outer", 89, "mod/mod")])
    assert entries(info)[-2:] == [("mod.Outer", "mod/mod", 89), ("mod._inner", "mod/mod", 71)]


def test_code_objects_are_cached_per_line_beyond_the_first_block(probe):
    lines = list(range(400, 0, -3))  # well past the first 64 slots, inserted out of order

    def codes():
        with pytest.raises(RuntimeError) as info:
            probe.raise_with_entries(RuntimeError(), [("m.f", line, "m/m") for line in lines])
        tb, found = info.value.__traceback__, []
        while tb is not None:
            found.append((tb.tb_lineno, tb.tb_frame.f_code))
            tb = tb.tb_next
        return found[-len(lines):]

    first, second = codes(), codes()
    assert [line for line, _ in first] == lines[::-1]
    assert all(a is b for (_, a), (_, b) in zip(first, second))
    assert all(code.co_firstlineno == line and code.co_name == "m.f" for line, code in first)


def test_same_line_under_another_name_gets_its_own_code(probe):
    with pytest.raises(ValueError) as info:
        probe.raise_with_entries(ValueError(), [("a.f", 5, "a/a"), ("b.g", 5, "b/b")])
    assert entries(info)[-2:] == [("b.g", "b/b", 5), ("a.f", "a/a", 5)]


def test_unraisable_report_prints_calls_the_hook_and_clears(probe):
    directory = probe.__file__.rsplit("/", 1)[0]
    proc = run_python(
        f"""
        import sys
        sys.path.insert(0, {directory!r})
        import common_probe
        seen = []
        sys.unraisablehook = lambda u: seen.append((u.exc_type, str(u.exc_value), u.object))
        pending = common_probe.report_division("massdrift._f")
        print(pending, seen, sys.last_type.__name__)
        """
    )
    assert proc.stdout.strip() == "False [(<class 'ZeroDivisionError'>, 'float division', 'massdrift._f')] ZeroDivisionError"
    assert proc.stderr.strip().endswith("ZeroDivisionError: float division")


def test_unraisable_report_default_hook_text(probe):
    directory = probe.__file__.rsplit("/", 1)[0]
    proc = run_python(f"import sys; sys.path.insert(0, {directory!r}); import common_probe; common_probe.report_division('massdrift._df')")
    assert proc.stderr.count("ZeroDivisionError: float division") == 2
    assert "Exception ignored in: 'massdrift._df'" in proc.stderr


@pytest.mark.parametrize(
    "build, runtime, warned",
    [
        ("3.6", "3.6.15 (default)", None),
        ("3.6", "3.7.0 (default)", "compiletime version 3.6 of module 'massdrift' does not match runtime version 3.7"),
        ("3.6", "3.10.1", "compiletime version 3.6 of module 'massdrift' does not match runtime version 3.1"),
        ("3.11", "3.11.7 (main)", None),
        ("3.11", "3.12.1", None),
        ("3.11", "4.1.0", "compiletime version 3.11 of module 'massdrift' does not match runtime version 4.1"),
    ],
)
def test_version_check(probe, build, runtime, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.check_version(build, runtime, "massdrift")
    assert [str(w.message) for w in caught] == ([warned] if warned else [])
    assert all(w.category is RuntimeWarning for w in caught)
    if warned:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match=warned):
                probe.check_version(build, runtime, "massdrift")


def test_checked_type_sizes(probe):
    size = np.ndarray.__basicsize__
    assert probe.import_checked_type("numpy", "ndarray", size) is np.ndarray
    with pytest.warns(RuntimeWarning) as caught:
        probe.import_checked_type("numpy", "ndarray", size - 8)
    assert str(caught[0].message) == (
        f"numpy.ndarray size changed, may indicate binary incompatibility. Expected {size}, got {size - 8}"
    )
    with pytest.raises(ValueError) as info:
        probe.import_checked_type("numpy", "ndarray", size + 8)
    assert str(info.value) == f"numpy.ndarray has the wrong size, try recompiling. Expected {size}, got {size + 8}"
    with pytest.raises(TypeError, match=r"^numpy\.pi is not a type object$"):
        probe.import_checked_type("numpy", "pi", 8)
    with pytest.raises(AttributeError):
        probe.import_checked_type("numpy", "no_such_type", 8)
