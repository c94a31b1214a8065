// Python access to the shared operations, for the tests.
#include "common/arguments.hpp"
#include "common/capi_protocol.hpp"
#include "common/module_init.hpp"
#include "common/module_ops.hpp"

#include <vector>

namespace {

using namespace massdrift::common;

// Only the address matters. export_function passes this same pointer whatever name and signature
// it is given, and import_pointer turns the pointer it gets into an int without calling it, so the
// body can stay empty.
void probe_target() {}

PyObject *export_function(PyObject *, PyObject *args) {
    PyObject *module;
    const char *name, *signature;
    if (!PyArg_ParseTuple(args, "Oss", &module, &name, &signature))
        return nullptr;
    // The capsule must outlive this call: keep the signature text alive.
    PyObject *kept = PyUnicode_InternFromString(signature);
    if (!kept)
        return nullptr;
    // PyUnicode_AsUTF8 returns a buffer that belongs to the string object, so no Py_DECREF of kept
    // follows: releasing it could free the text while the capsule still points to it. The pointer
    // parsed into signature lives only as long as the caller's own string.
    if (capi_export_function(module, name, &probe_target, PyUnicode_AsUTF8(kept)) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Returns the bound address as an int.
PyObject *import_pointer(PyObject *args, bool function) {
    PyObject *module;
    const char *name, *signature;
    if (!PyArg_ParseTuple(args, "Oss", &module, &name, &signature))
        return nullptr;
    // A function pointer and an object pointer are different types in C++, so each branch needs a
    // slot of its own type. Both end as an int, which lets a test compare addresses.
    if (function) {
        void (*slot)() = nullptr;
        if (capi_import_function(module, name, signature, &slot) < 0)
            return nullptr;
        return PyLong_FromVoidPtr(reinterpret_cast<void *>(slot));
    }
    void *slot = nullptr;
    if (capi_import_variable(module, name, signature, &slot) < 0)
        return nullptr;
    return PyLong_FromVoidPtr(slot);
}

PyObject *import_function(PyObject *, PyObject *args) { return import_pointer(args, true); }
PyObject *import_variable(PyObject *, PyObject *args) { return import_pointer(args, false); }

PyObject *import_module(PyObject *, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s", &name))
        return nullptr;
    return capi_import_module(name);
}

// import_checked_type(module, type, smallest[, largest])
PyObject *checked_type(PyObject *, PyObject *args) {
    const char *module, *type;
    Py_ssize_t smallest, largest = -1;
    // The part after the bar is optional, and largest keeps its -1 when the caller leaves it out.
    // A negative value then means that one size is both limits: 16 alone gives 16 and 16, while
    // 16, 32 gives 16 and 32.
    if (!PyArg_ParseTuple(args, "ssn|n", &module, &type, &smallest, &largest))
        return nullptr;
    return import_checked_type(module, type, smallest, largest < 0 ? smallest : largest);
}

// raise_with_entries(exception, [(name, line, file), ...]) raises `exception`
// after adding the entries in order, innermost first.
PyObject *raise_with_entries(PyObject *, PyObject *args) {
    PyObject *exception, *list;
    if (!PyArg_ParseTuple(args, "OO!", &exception, &PyList_Type, &list))
        return nullptr;
    struct Entry {
        const char *name;
        int line;
        const char *file;
    };
    // All entries are parsed before the exception is set, because a failed parse raises its own
    // error and must not run with another one pending. The name and file pointers are borrowed
    // from strings inside the list, which args keeps alive throughout the call.
    std::vector<Entry> entries(static_cast<size_t>(PyList_GET_SIZE(list)));
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry &entry = entries[i];
        if (!PyArg_ParseTuple(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)), "sis", &entry.name, &entry.line,
                              &entry.file))
            return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
    for (const Entry &entry : entries)
        add_traceback_entry(entry.name, entry.line, entry.file);
    // Null is the normal outcome here: it hands the pending exception, with the added entries, to
    // the interpreter.
    return nullptr;
}

// Raises ZeroDivisionError "float division" and reports it as the kernels do;
// returns whether anything is still pending afterwards.
PyObject *report_division(PyObject *, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s", &name))
        return nullptr;
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    report_unraisable(name);
    // Read the state before clearing it. Returning a bool with an exception still set would make
    // the interpreter raise SystemError instead of delivering the answer.
    bool pending = PyErr_Occurred() != nullptr;
    PyErr_Clear();
    return PyBool_FromLong(pending);
}

PyObject *collect(PyObject *, PyObject *args) {
    const char *function_name;
    PyObject *names, *call_args, *kwds;
    if (!PyArg_ParseTuple(args, "sO!O!O", &function_name, &PyTuple_Type, &names, &PyTuple_Type, &call_args, &kwds))
        return nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(names);
    std::vector<PyObject *> interned(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        // The tuple only lends its item, while PyUnicode_InternInPlace may release the reference
        // it is given and swap the pointer for an equal interned string. Taking a reference first
        // keeps the tuple's own intact and leaves one to release below.
        Py_INCREF(name);
        PyUnicode_InternInPlace(&name);
        interned[static_cast<size_t>(i)] = name;
    }
    std::vector<PyObject *> values(static_cast<size_t>(count), nullptr);
    ParameterList parameters{function_name, interned.data(), count};
    // None stands for a call without keywords, which is passed on as a null pointer.
    int status = collect_arguments(parameters, call_args, kwds == Py_None ? nullptr : kwds, values.data());
    PyObject *result = nullptr;
    if (status == 0) {
        result = PyTuple_New(count);
        for (Py_ssize_t i = 0; result && i < count; ++i) {
            // PyTuple_SET_ITEM steals a reference, so each value needs one of its own first. Every
            // slot must be filled when status is 0, since Py_INCREF does not accept null.
            Py_INCREF(values[static_cast<size_t>(i)]);
            PyTuple_SET_ITEM(result, i, values[static_cast<size_t>(i)]);
        }
    }
    // This runs on success and failure alike, and only now, because parameters points into
    // interned.
    for (PyObject *name : interned)
        Py_DECREF(name);
    return result;
}

PyObject *to_int(PyObject *, PyObject *obj) {
    int value;
    // Failure is told by the status and not by the value, so a converted -1 is returned as an
    // ordinary result.
    if (convert_to_c_int(obj, &value) < 0)
        return nullptr;
    return PyLong_FromLong(value);
}

PyObject *to_float(PyObject *, PyObject *obj) {
    float value;
    if (convert_to_c_float(obj, &value) < 0)
        return nullptr;
    // Widening to double is exact, so the caller sees the float's own value: the float nearest 0.1
    // comes back as 0.10000000149011612.
    return PyFloat_FromDouble(static_cast<double>(value));
}

PyObject *has_type(PyObject *, PyObject *args) {
    PyObject *obj;
    PyTypeObject *type;
    const char *name;
    int exact;
    if (!PyArg_ParseTuple(args, "OO!sp", &obj, &PyType_Type, &type, &name, &exact))
        return nullptr;
    // The answer is True or an exception, never False.
    if (!argument_has_type(obj, type, name, exact))
        return nullptr;
    Py_RETURN_TRUE;
}

PyObject *check_version(PyObject *, PyObject *args) {
    const char *build, *runtime, *module;
    if (!PyArg_ParseTuple(args, "sss", &build, &runtime, &module))
        return nullptr;
    if (check_version_texts(build, runtime, module) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// METH_O functions receive the argument itself, which is why to_int and to_float parse no tuple.
// The row of nulls ends the table.
PyMethodDef probe_methods[] = {
    {"export_function", export_function, METH_VARARGS, nullptr},
    {"import_function", import_function, METH_VARARGS, nullptr},
    {"import_variable", import_variable, METH_VARARGS, nullptr},
    {"import_module", import_module, METH_VARARGS, nullptr},
    {"import_checked_type", checked_type, METH_VARARGS, nullptr},
    {"raise_with_entries", raise_with_entries, METH_VARARGS, nullptr},
    {"report_division", report_division, METH_VARARGS, nullptr},
    {"collect", collect, METH_VARARGS, nullptr},
    {"to_int", to_int, METH_O, nullptr},
    {"to_float", to_float, METH_O, nullptr},
    {"has_type", has_type, METH_VARARGS, nullptr},
    {"check_version", check_version, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef probe_module = massdrift::common::module_definition("common_probe", nullptr, probe_methods);

}  // namespace

PyMODINIT_FUNC PyInit_common_probe(void) {
    PyObject *module = PyModule_Create(&probe_module);
    // PyModule_GetDict lends its reference, so nothing is released here. If creation failed, the
    // null module is returned with its exception set.
    if (module)
        set_traceback_globals(PyModule_GetDict(module));
    return module;
}
