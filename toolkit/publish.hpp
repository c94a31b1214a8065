// What the stand-in toolkit modules share: a C-level variable is published in
// __pyx_capi__ under its C type and shown as an ordinary module attribute too.
#pragma once

#include "common/capi_protocol.hpp"
#include "common/capsule_signatures.hpp"
#include "common/module_init.hpp"

namespace massdrift::toolkit {

using common::Ref;

// Takes the new reference `value` into the process-wide variable `*slot`.
inline bool publish_object(PyObject *module, const char *name, PyObject **slot, PyObject *value) {
    if (!value)
        return false;
    Py_XSETREF(*slot, value);
    return PyObject_SetAttrString(module, name, value) == 0 &&
           common::capi_export_variable(module, name, slot, common::object_signature) == 0;
}

inline bool publish_str(PyObject *module, const char *name, PyObject **slot, const char *text) {
    return publish_object(module, name, slot, PyUnicode_InternFromString(text));
}

// A tuple of the objects already published in `members`.
template <size_t N>
inline bool publish_tuple(PyObject *module, const char *name, PyObject **slot, PyObject **const (&members)[N]) {
    Ref tuple = Ref::steal(PyTuple_New(N));
    if (!tuple)
        return false;
    for (size_t i = 0; i < N; ++i) {
        Py_INCREF(*members[i]);
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), *members[i]);
    }
    return publish_object(module, name, slot, tuple.release());
}

}  // namespace massdrift::toolkit
