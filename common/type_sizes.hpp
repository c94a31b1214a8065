// Instance sizes that module initialisation checks of the built-in `type`
// and numpy's types. What the modules rely on is the public header struct:
// a run-time type smaller than it is refused. A run-time type larger than
// the basic size measured at configure time (numpy 2 keeps private fields
// behind some public structs) draws the size warning; anything between is a
// numpy 2.x release that the build works with, older or newer.
#pragma once

#include "common/owned_ref.hpp"

// Only struct layouts are used: numpy's C function tables are never imported.
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

namespace massdrift::common {

struct CheckedType {
    const char *module_name;
    const char *type_name;
    Py_ssize_t smallest;  // the header struct the code reads
    Py_ssize_t largest;   // the basic size of the build's numpy
    const char *failure_file;  // where the traceback entry of a failed check points
    int failure_line;
};

constexpr Py_ssize_t header_size(size_t size) { return static_cast<Py_ssize_t>(size); }

inline constexpr CheckedType checked_types[] = {
    {"builtins", "type", header_size(sizeof(PyHeapTypeObject)), MEASURED_SIZE_TYPE, "type", 9},
    {"numpy", "dtype", header_size(sizeof(PyArray_Descr)), MEASURED_SIZE_DTYPE, "__init__", 163},
    {"numpy", "flatiter", header_size(sizeof(PyArrayIterObject)), MEASURED_SIZE_FLATITER, "__init__", 185},
    {"numpy", "broadcast", header_size(sizeof(PyArrayMultiIterObject)), MEASURED_SIZE_BROADCAST, "__init__", 189},
    {"numpy", "ndarray", header_size(sizeof(PyArrayObject_fields)), MEASURED_SIZE_NDARRAY, "__init__", 198},
    {"numpy", "ufunc", header_size(sizeof(PyUFuncObject)), MEASURED_SIZE_UFUNC, "__init__", 885},
};

inline constexpr int ndarray_check_index = 4;

}  // namespace massdrift::common
