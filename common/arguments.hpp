// Argument collection and conversion for the Python entry points: all
// parameters required, each by position or by keyword.
#pragma once

#include "common/owned_ref.hpp"

namespace massdrift::common {

struct ParameterList {
    const char *function_name;
    PyObject *const *names;  // interned parameter names, in parameter order
    Py_ssize_t count;
};

// Fills values[0..count) with borrowed references; 0, or -1 with a TypeError.
int collect_arguments(const ParameterList &parameters, PyObject *args, PyObject *kwds, PyObject **values);

// A Python int taken by value, anything else through its type's __int__.
int convert_to_c_int(PyObject *obj, int *result);
// Through the interpreter's float conversion, then narrowed to single precision.
int convert_to_c_float(PyObject *obj, float *result);
// The same, with the value before narrowing in *wide.
int convert_to_c_float(PyObject *obj, float *result, double *wide);

// None always passes; otherwise an instance of `type` (exact: that very type).
bool argument_has_type(PyObject *obj, PyTypeObject *type, const char *name, bool exact);

}  // namespace massdrift::common
