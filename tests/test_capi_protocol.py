import ctypes
import types

import pytest

from conftest import capsule_signature
from signatures import INT_VARIABLE, SPLIT_OR_PAIRS

_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

SIGNATURE = SPLIT_OR_PAIRS
OFF_BY_ONE = SIGNATURE.replace(", ", ",")


def exporter(name="fake_exporter", **entries):
    """A module whose __pyx_capi__ holds capsules named by the given signatures
    (or any other object given as the entry)."""
    module = types.ModuleType(name)
    module._names = []  # keeps the capsule names alive
    table = {}
    for key, entry in entries.items():
        if isinstance(entry, str):
            text = ctypes.create_string_buffer(entry.encode())
            module._names.append(text)
            entry = _new_capsule(ctypes.addressof(text), text, None)
        table[key] = entry
    module.__pyx_capi__ = table
    return module


def test_export_creates_the_table_and_keeps_insertion_order(probe):
    module = types.ModuleType("fresh")
    for name in ("_b", "_a", "_c"):
        probe.export_function(module, name, f"float ({name})")
    assert list(module.__pyx_capi__) == ["_b", "_a", "_c"]
    assert [capsule_signature(module, n) for n in module.__pyx_capi__] == ["float (_b)", "float (_a)", "float (_c)"]


@pytest.mark.parametrize("operation", ["import_function", "import_variable"])
def test_bound_address_is_the_capsule_pointer(probe, operation):
    module = exporter(target=SIGNATURE, extra=INT_VARIABLE)
    address = getattr(probe, operation)(module, "target", SIGNATURE)
    assert address == ctypes.addressof(module._names[0])


@pytest.mark.parametrize(
    "entries, exception, message",
    [
        ({}, ImportError, "fake_exporter does not export expected C {kind} target"),
        ({"other": SIGNATURE}, ImportError, "fake_exporter does not export expected C {kind} target"),
        (
            {"target": OFF_BY_ONE},
            TypeError,
            "C {kind} fake_exporter.target has wrong signature " f"(expected {SIGNATURE}, got {OFF_BY_ONE})",
        ),
        (
            {"target": 42},
            TypeError,
            "C {kind} fake_exporter.target has wrong signature " f"(expected {SIGNATURE}, got int object)",
        ),
    ],
    ids=["empty table", "missing name", "one character off", "not a capsule"],
)
@pytest.mark.parametrize("kind", ["function", "variable"])
def test_binding_failures(probe, entries, exception, message, kind):
    module = exporter(**entries)
    with pytest.raises(exception) as info:
        getattr(probe, f"import_{kind}")(module, "target", SIGNATURE)
    assert str(info.value) == message.format(kind=kind)
    assert type(info.value) is exception


def test_table_that_is_no_dict_counts_as_missing(probe):
    module = types.ModuleType("odd")
    module.__pyx_capi__ = [("target", 1)]
    with pytest.raises(ImportError, match="^odd does not export expected C function target$"):
        probe.import_function(module, "target", SIGNATURE)


def test_module_without_table_gives_attribute_error(probe):
    with pytest.raises(AttributeError, match="__pyx_capi__"):
        probe.import_function(types.ModuleType("bare"), "target", SIGNATURE)


def test_unnamed_capsule_is_a_wrong_signature(probe):
    module = types.ModuleType("unnamed")
    module.__pyx_capi__ = {"target": _new_capsule(ctypes.addressof(ctypes.c_int(0)), None, None)}
    with pytest.raises(TypeError, match=r"got an unnamed capsule\)$"):
        probe.import_variable(module, "target", INT_VARIABLE)


def test_module_import_uses_the_import_statement_machinery(probe, monkeypatch):
    import builtins

    seen = []
    real_import = builtins.__import__

    def spying_import(name, *args, **kwargs):
        seen.append(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", spying_import)
    assert probe.import_module("json").__name__ == "json"
    assert "json" in seen
