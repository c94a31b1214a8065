// C-level export and binding through a module's __pyx_capi__ table: capsules
// keyed by name, named by the C signature string that importers compare.
#pragma once

#include "common/owned_ref.hpp"

namespace massdrift::common {

int capi_export_pointer(PyObject *module, const char *name, void *address, const char *signature);
int capi_import_pointer(PyObject *module, const char *name, const char *signature, void **slot, const char *kind);

// 0, or -1 with an exception set.
template <class Function>
int capi_export_function(PyObject *module, const char *name, Function *address, const char *signature) {
    return capi_export_pointer(module, name, reinterpret_cast<void *>(address), signature);
}

template <class Variable>
int capi_export_variable(PyObject *module, const char *name, Variable *address, const char *signature) {
    return capi_export_pointer(module, name, static_cast<void *>(address), signature);
}

template <class Function>
int capi_import_function(PyObject *module, const char *name, const char *signature, Function **slot) {
    void *address = nullptr;
    if (capi_import_pointer(module, name, signature, &address, "function") < 0)
        return -1;
    *slot = reinterpret_cast<Function *>(address);
    return 0;
}

// The slot receives the variable's address: readers see the exporter's current value.
template <class Variable>
int capi_import_variable(PyObject *module, const char *name, const char *signature, Variable **slot) {
    void *address = nullptr;
    if (capi_import_pointer(module, name, signature, &address, "variable") < 0)
        return -1;
    *slot = static_cast<Variable *>(address);
    return 0;
}

}  // namespace massdrift::common
