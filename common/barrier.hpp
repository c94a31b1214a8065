// The exception barrier at every entry the interpreter calls: no C++
// exception crosses into Python.
#pragma once

#include "common/owned_ref.hpp"

#include <new>

namespace massdrift::common {

// Sets a Python exception for the C++ exception being handled, unless one is
// already pending. Call only from a catch block.
inline void set_error_from_cpp_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (...) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

// Runs `body`, which returns a new reference or null with an exception set.
template <class Body>
PyObject *exception_barrier(Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_cpp_exception();
        return nullptr;
    }
}

}  // namespace massdrift::common
