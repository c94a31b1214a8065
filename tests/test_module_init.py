import pytest

from conftest import run_python

MODULES = ["massdrift", "apportion", "partnering"]

# Replaces one numpy type by a class of another instance size, then imports.
FAKE_NUMPY_TYPE = """
import sys, types, warnings, traceback
import numpy
fake = types.ModuleType("numpy")
fake.__dict__.update(numpy.__dict__)
slots = {slots}
cls = type("{type_name}", (), {{"__slots__": tuple(f"s{{i}}" for i in range(slots))}}) if slots else type("{type_name}", (), {{}})
setattr(fake, "{type_name}", cls)
sys.modules["numpy"] = fake
warnings.simplefilter("always")
try:
    with warnings.catch_warnings(record=True) as caught:
        import {module}
    print("imported", [str(w.message) for w in caught])
except Exception as exc:
    tb = traceback.extract_tb(exc.__traceback__)[-1]
    print(type(exc).__name__, exc, (tb.name, tb.filename, tb.lineno), "{module}" in sys.modules)
print(cls.__basicsize__, getattr(numpy, "{type_name}").__basicsize__)
"""


@pytest.mark.parametrize("module", MODULES)
def test_module_attributes_after_import(module):
    proc = run_python(
        f"""
        import sys, {module}
        print({module}.__doc__, {module}.__test__, {module}.__name__, sys.modules["{module}"] is {module})
        """,
        "-W",
        "error",
    )
    assert proc.stdout.split() == ["None", "{}", module, "True"]
    assert proc.stderr == ""


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize(
    "type_name, line", [("dtype", 163), ("flatiter", 185), ("broadcast", 189), ("ndarray", 198), ("ufunc", 885)]
)
def test_smaller_type_fails_the_import_at_its_declaration(module, type_name, line):
    out = run_python(FAKE_NUMPY_TYPE.format(module=module, type_name=type_name, slots=0)).stdout.splitlines()
    small, real = map(int, out[1].split())
    assert out[0] == (
        f"ValueError numpy.{type_name} has the wrong size, try recompiling. Expected {small}, got {real} "
        f"('init {module}', '__init__', {line}) False"
    )


# massdrift's import also initialises apportion and partnering, and each checks.
@pytest.mark.parametrize("module, checks", [("massdrift", 3), ("apportion", 1), ("partnering", 1)])
def test_larger_type_warns_and_imports(module, checks):
    out = run_python(FAKE_NUMPY_TYPE.format(module=module, type_name="ndarray", slots=40)).stdout.splitlines()
    big, real = map(int, out[1].split())
    warning = f"numpy.ndarray size changed, may indicate binary incompatibility. Expected {big}, got {real}"
    assert out[0] == f"imported {[warning] * checks}"


def test_larger_type_under_warnings_as_errors_fails():
    code = FAKE_NUMPY_TYPE.format(module="massdrift", type_name="ufunc", slots=40).replace(
        'warnings.simplefilter("always")', 'warnings.simplefilter("error")'
    )
    out = run_python(code).stdout.splitlines()
    big, real = map(int, out[1].split())
    assert out[0] == (
        f"RuntimeWarning numpy.ufunc size changed, may indicate binary incompatibility. Expected {big}, got {real} "
        "('init massdrift', '__init__', 885) False"
    )


def test_type_that_is_no_type_object():
    out = run_python(
        """
        import sys, types, traceback, numpy
        fake = types.ModuleType("numpy"); fake.__dict__.update(numpy.__dict__); fake.dtype = 3
        sys.modules["numpy"] = fake
        try:
            import massdrift
        except TypeError as exc:
            print(exc, traceback.extract_tb(exc.__traceback__)[-1].lineno)
        """
    ).stdout
    assert out.strip() == "numpy.dtype is not a type object 163"


@pytest.mark.parametrize("module", MODULES)
def test_missing_builtin_fails_and_a_retry_imports(module):
    out = run_python(
        f"""
        import builtins, sys, traceback
        saved = builtins.RuntimeError
        del builtins.RuntimeError
        try:
            import {module}
        except NameError as exc:
            tb = traceback.extract_tb(exc.__traceback__)[-1]
            print(exc, (tb.name, tb.filename, tb.lineno), "{module}" in sys.modules)
        builtins.RuntimeError = saved
        import {module}
        print(bool({module}.__pyx_capi__), {module}.__test__)
        """
    ).stdout.splitlines()
    assert out == [
        f"name 'RuntimeError' is not defined ('init {module}', 'massdrift/{module}', 1) False",
        "True {}",
    ]
