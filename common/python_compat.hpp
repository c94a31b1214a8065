// The CPython version differences that the shared operations meet, one shim
// each, tagged with the version that changed the API and why we care.
#pragma once

#include "common/owned_ref.hpp"

namespace massdrift::common {

// 3.12: the pending exception is one object (PyErr_GetRaisedException); the
// (type, value, traceback) triple of PyErr_Fetch is deprecated.
#if PY_VERSION_HEX >= 0x030C0000
struct RaisedException {
    PyObject *exc = nullptr;
};
inline RaisedException fetch_exception() noexcept { return RaisedException{PyErr_GetRaisedException()}; }
inline void restore_exception(RaisedException raised) noexcept { PyErr_SetRaisedException(raised.exc); }
inline bool exception_is_empty(const RaisedException &raised) noexcept { return raised.exc == nullptr; }
// One more reference to everything the pending exception is made of.
inline void retain_exception(const RaisedException &raised) noexcept { Py_XINCREF(raised.exc); }
#else
struct RaisedException {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
};
inline RaisedException fetch_exception() noexcept {
    RaisedException raised;
    PyErr_Fetch(&raised.type, &raised.value, &raised.traceback);
    return raised;
}
inline void restore_exception(RaisedException raised) noexcept {
    PyErr_Restore(raised.type, raised.value, raised.traceback);
}
inline bool exception_is_empty(const RaisedException &raised) noexcept { return raised.type == nullptr; }
inline void retain_exception(const RaisedException &raised) noexcept {
    Py_XINCREF(raised.type);
    Py_XINCREF(raised.value);
    Py_XINCREF(raised.traceback);
}
#endif

// 3.12: ints are no longer laid out as a signed digit count in ob_size; the
// compact-value accessors are the supported way to read a small int without
// a call. Before 3.12, up to two 30-bit digits are read directly.
inline bool small_int_value(PyObject *obj, long *value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj)))
        return false;
    *value = static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(obj)));
    return true;
#else
    const digit *digits = reinterpret_cast<PyLongObject *>(obj)->ob_digit;
    switch (Py_SIZE(obj)) {
    case 0: *value = 0; return true;
    case 1: *value = static_cast<long>(digits[0]); return true;
    case -1: *value = -static_cast<long>(digits[0]); return true;
    case 2: *value = (static_cast<long>(digits[1]) << PyLong_SHIFT) | static_cast<long>(digits[0]); return true;
    case -2: *value = -((static_cast<long>(digits[1]) << PyLong_SHIFT) | static_cast<long>(digits[0])); return true;
    default: return false;
    }
#endif
}

}  // namespace massdrift::common
