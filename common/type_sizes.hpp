// Instance sizes that module initialisation expects of the built-in `type` and
// numpy's types. The header struct is the reference; where numpy 2 keeps part
// of a type's instance out of its public struct (dtype, broadcast, ufunc), the
// header size would report a mismatch against the very numpy we built with, so
// the basic size measured at configure time stands in for it.
#pragma once

#include "common/owned_ref.hpp"

// Only struct layouts are used: numpy's C function tables are never imported.
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

namespace massdrift_common {

constexpr Py_ssize_t expected_size(size_t header_size, Py_ssize_t measured_size) {
    return static_cast<Py_ssize_t>(header_size) == measured_size ? static_cast<Py_ssize_t>(header_size)
                                                                  : measured_size;
}

struct CheckedType {
    const char *module_name;
    const char *type_name;
    Py_ssize_t size;
    const char *failure_file;  // where the traceback entry of a failed check points
    int failure_line;
};

inline constexpr CheckedType checked_types[] = {
    {"builtins", "type", expected_size(sizeof(PyHeapTypeObject), MEASURED_SIZE_TYPE), "type", 9},
    {"numpy", "dtype", expected_size(sizeof(PyArray_Descr), MEASURED_SIZE_DTYPE), "__init__", 163},
    {"numpy", "flatiter", expected_size(sizeof(PyArrayIterObject), MEASURED_SIZE_FLATITER), "__init__", 185},
    {"numpy", "broadcast", expected_size(sizeof(PyArrayMultiIterObject), MEASURED_SIZE_BROADCAST), "__init__", 189},
    {"numpy", "ndarray", expected_size(sizeof(PyArrayObject_fields), MEASURED_SIZE_NDARRAY), "__init__", 198},
    {"numpy", "ufunc", expected_size(sizeof(PyUFuncObject), MEASURED_SIZE_UFUNC), "__init__", 885},
};

inline constexpr int ndarray_check_index = 4;

}  // namespace massdrift_common
