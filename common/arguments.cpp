/*
 * Binds a Python call's positional tuple and keyword dictionary to a fixed list of required
 * parameters, then turns single arguments into C values or checks their type. collect_arguments
 * runs first and fills an array of borrowed references, which stay valid only as long as their
 * owners; the converters then take its entries one at a time. Failures come back as -1, or as
 * false from argument_has_type, with a Python exception set. Finding out which keyword is wrong is
 * left to a slow path, entered only when a count shows one left over.
 */
#include "common/arguments.hpp"
#include "common/python_compat.hpp"

#include <climits>

namespace massdrift::common {

namespace {

int raise_count_error(const ParameterList &parameters, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", parameters.function_name,
                 "exactly", parameters.count, parameters.count == 1 ? "" : "s", given);
    return -1;
}

// 1 equal, 0 unequal, -1 error; interned names are matched by identity first.
int same_name(PyObject *name, PyObject *key) {
    if (name == key)
        return 1;
    // The length macros need real str objects, so the caller must have checked the key's type.
    // Unequal lengths settle the answer without comparing text.
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key))
        return 0;
    int cmp = PyUnicode_Compare(name, key);
    // -1 means either "sorts before" or "failed"; only a pending exception tells the two apart.
    if (cmp == -1 && PyErr_Occurred())
        return -1;
    return cmp == 0;
}

// The keyword dictionary holds more keys than the parameters it supplied:
// every key is matched again and the first stray one is reported.
int check_extra_keywords(const ParameterList &parameters, PyObject *kwds, Py_ssize_t positional) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        // Identity goes first because it cannot fail and needs no str check; comparison by text
        // follows only for keys that are not the interned objects.
        bool consumed = false;
        for (Py_ssize_t i = positional; i < parameters.count && !consumed; ++i)
            consumed = parameters.names[i] == key;
        if (consumed)
            continue;
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", parameters.function_name);
            return -1;
        }
        for (Py_ssize_t i = positional; i < parameters.count && !consumed; ++i) {
            int same = same_name(parameters.names[i], key);
            if (same < 0)
                return -1;
            consumed = same == 1;
        }
        if (consumed)
            continue;
        // A key may also repeat a parameter already filled by position: with parameters (a, b),
        // the call f(1, a=2, b=3) has positional 1 and a is reported as given twice.
        for (Py_ssize_t i = 0; i < positional; ++i) {
            int same = same_name(parameters.names[i], key);
            if (same < 0)
                return -1;
            if (same) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             parameters.function_name, key);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", parameters.function_name, key);
        return -1;
    }
    return 0;
}

// Interpreter-level conversion, for objects that are not exact small ints.
int long_to_c_int(PyObject *obj, int *result) {
    long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred())
        return -1;
    // Where long has 64 bits, 2147483648 passes PyLong_AsLong but does not fit an int, so the
    // range is tested before narrowing.
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *result = static_cast<int>(value);
    return 0;
}

// New reference to the int that the type's __int__ gives, or null.
PyObject *integer_through_type(PyObject *obj) {
    PyNumberMethods *number = Py_TYPE(obj)->tp_as_number;
    if (!number || !number->nb_int) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject *result = number->nb_int(obj);
    if (!result) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    if (PyLong_CheckExact(result))
        return result;
    // A strict subclass of int is accepted with a warning; if warnings are raised as errors, the
    // result is released and the conversion fails.
    if (PyLong_Check(result)) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
                             "subclass of int is deprecated, and may be removed in a future version of Python.",
                             Py_TYPE(result)->tp_name) < 0) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
}

}  // namespace

int collect_arguments(const ParameterList &parameters, PyObject *args, PyObject *kwds, PyObject **values) {
    Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (!kwds) {
        if (positional != parameters.count)
            return raise_count_error(parameters, positional);
        for (Py_ssize_t i = 0; i < parameters.count; ++i)
            values[i] = PyTuple_GET_ITEM(args, i);
        return 0;
    }
    if (positional > parameters.count)
        return raise_count_error(parameters, positional);
    for (Py_ssize_t i = 0; i < positional; ++i)
        values[i] = PyTuple_GET_ITEM(args, i);
    // Counts down once per parameter found by keyword. For (a, b, c) called as f(1, b=2, c=3, d=4)
    // it goes from 3 to 1, and the remainder sends d to the slow path.
    Py_ssize_t unused_keywords = PyDict_GET_SIZE(kwds);
    for (Py_ssize_t i = positional; i < parameters.count; ++i) {
        values[i] = PyDict_GetItemWithError(kwds, parameters.names[i]);
        if (!values[i]) {
            if (PyErr_Occurred())
                return -1;
            // i parameters were bound before the first missing one, and that is the number
            // reported: f(1, c=3) for (a, b, c) says 1 given.
            return raise_count_error(parameters, i);
        }
        --unused_keywords;
    }
    if (unused_keywords > 0)
        return check_extra_keywords(parameters, kwds, positional);
    return 0;
}

int convert_to_c_int(PyObject *obj, int *result) {
    if (PyLong_Check(obj)) {
        long value;
        // bool and other int subclasses fail the exact test and take the interpreter's conversion
        // below.
        if (PyLong_CheckExact(obj) && small_int_value(obj, &value)) {
            if (value < INT_MIN || value > INT_MAX) {
                PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
                return -1;
            }
            *result = static_cast<int>(value);
            return 0;
        }
        return long_to_c_int(obj, result);
    }
    // Holds the converted int until its value has been read; a null result already has its
    // exception set.
    Ref integer = Ref::steal(integer_through_type(obj));
    if (!integer)
        return -1;
    return long_to_c_int(integer.get(), result);
}

int convert_to_c_float(PyObject *obj, float *result, double *wide) {
    double value = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    // -1.0 is also a valid value, so the error indicator decides. On failure neither output is
    // written.
    if (value == -1.0 && PyErr_Occurred())
        return -1;
    *wide = value;
    *result = static_cast<float>(value);
    return 0;
}

int convert_to_c_float(PyObject *obj, float *result) {
    double wide;
    return convert_to_c_float(obj, result, &wide);
}

bool argument_has_type(PyObject *obj, PyTypeObject *type, const char *name, bool exact) {
    // None passes even with exact set, so a caller that cannot work with None must test for it
    // separately.
    if (obj == Py_None)
        return true;
    if (exact ? Py_TYPE(obj) == type : PyObject_TypeCheck(obj, type))
        return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

}  // namespace massdrift::common
