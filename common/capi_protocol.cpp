/*
 * Publishes C addresses in a module's `__pyx_capi__` dictionary and reads them back from other
 * modules. The exporter wraps each address in a capsule whose name is the C signature; the
 * importer looks the entry up by name and accepts it only if that signature matches its own. The
 * typed templates in the header reach both routes through untyped pointers, so this text
 * comparison is the only type check between modules.
 */
#include "common/capi_protocol.hpp"

#include <cstring>

namespace massdrift::common {

namespace {

// The module's __name__ for messages; a non-module object in sys.modules
// still gets a readable name.
Ref exporter_name(PyObject *module) {
    Ref name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (name && PyUnicode_Check(name.get()))
        return name;
    // Clears a failed look-up; the type's name then stands in, also when `__name__` is not a str.
    PyErr_Clear();
    return Ref::steal(PyUnicode_FromString(Py_TYPE(module)->tp_name));
}

}  // namespace

int capi_export_pointer(PyObject *module, const char *name, void *address, const char *signature) {
    Ref table = Ref::steal(PyObject_GetAttrString(module, "__pyx_capi__"));
    // The first export creates the table; later ones find it and add to it.
    if (!table) {
        PyErr_Clear();
        table = Ref::steal(PyDict_New());
        if (!table || PyObject_SetAttrString(module, "__pyx_capi__", table.get()) < 0)
            return -1;
    }
    // The capsule keeps the signature pointer without copying the text, so the string must outlive
    // it. A null address is refused here with an exception.
    Ref capsule = Ref::steal(PyCapsule_New(address, signature, nullptr));
    if (!capsule)
        return -1;
    return PyDict_SetItemString(table.get(), name, capsule.get());
}

int capi_import_pointer(PyObject *module, const char *name, const char *signature, void **slot, const char *kind) {
    Ref table = Ref::steal(PyObject_GetAttrString(module, "__pyx_capi__"));
    if (!table)
        return -1;
    // A borrowed reference, kept alive by the table held above. It stays null if the table is not
    // a dictionary, which is then reported as a missing export.
    PyObject *entry = nullptr;
    if (PyDict_Check(table.get())) {
        Ref key = Ref::steal(PyUnicode_FromString(name));
        if (!key)
            return -1;
        entry = PyDict_GetItemWithError(table.get(), key.get());
        // A key that cannot be compared counts as missing, like a missing key.
        PyErr_Clear();
    }
    if (!entry) {
        Ref module_name = exporter_name(module);
        if (module_name)
            PyErr_Format(PyExc_ImportError, "%.200U does not export expected C %s %.200s", module_name.get(), kind,
                         name);
        return -1;
    }
    if (!PyCapsule_CheckExact(entry) || !PyCapsule_IsValid(entry, signature)) {
        Ref module_name = exporter_name(module);
        if (!module_name)
            return -1;
        // Two messages for one failure: a capsule can show the signature it carries, any other
        // object only its type.
        if (PyCapsule_CheckExact(entry)) {
            const char *actual = PyCapsule_GetName(entry);
            PyErr_Format(PyExc_TypeError, "C %s %.200U.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
                         module_name.get(), name, signature, actual ? actual : "an unnamed capsule");
        } else {
            PyErr_Format(PyExc_TypeError,
                         "C %s %.200U.%.200s has wrong signature (expected %.500s, got %.200s object)", kind,
                         module_name.get(), name, signature, Py_TYPE(entry)->tp_name);
        }
        return -1;
    }
    void *address = PyCapsule_GetPointer(entry, signature);
    if (!address)
        return -1;
    *slot = address;
    return 0;
}

}  // namespace massdrift::common
