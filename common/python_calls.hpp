// Python-level steps of the sibling modules' functions: name look-ups as
// Python code would make them, checked results, and one traceback entry at
// the statement that failed.
#pragma once

#include "common/barrier.hpp"
#include "common/module_init.hpp"

#define NO_IMPORT_ARRAY
#include <numpy/ndarraytypes.h>

namespace massdrift::common {

// A module global, falling back to the built-ins, as a Python-level name would.
inline Ref module_global(PyObject *name) {
    PyObject *found = PyDict_GetItemWithError(module_state().module_dict.get(), name);
    if (found)
        return Ref::borrow(found);
    if (PyErr_Occurred())
        return Ref();
    Ref builtin = Ref::steal(PyObject_GetAttr(module_state().builtins.get(), name));
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return builtin;
}

// object.name, passing an earlier failure on.
inline Ref attribute(const Ref &object, PyObject *name) {
    return object ? Ref::steal(PyObject_GetAttr(object.get(), name)) : Ref();
}

// Passes `result` on if it is an ndarray (or a subtype); drops it otherwise.
inline Ref checked_array(Ref result) {
    if (!result || PyObject_TypeCheck(result.get(), ndarray_type()))
        return result;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(result.get())->tp_name,
                 ndarray_type()->tp_name);
    return Ref();
}

// Runs a function body that records the line of the statement it is at; a
// failure (null result or C++ exception) gets one traceback entry there.
template <class Body>
PyArrayObject *run_statements(const char *function_name, const char *file_name, Body &&body) noexcept {
    int line = 0;
    Ref result;
    try {
        result = body(line);
    } catch (...) {
        result.reset();
        set_error_from_cpp_exception();
    }
    if (!result) {
        add_traceback_entry(function_name, line, file_name);
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject *>(result.release());
}

}  // namespace massdrift::common
