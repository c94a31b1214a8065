// Stand-in for the toolkit's `utils`: the two array factories, as C-level
// functions in __pyx_capi__ and as Python functions of the same names.
#include "common/capsule_signatures.hpp"
#include "toolkit/publish.hpp"

#define NO_IMPORT_ARRAY
#include <numpy/ndarraytypes.h>

namespace massdrift::toolkit {
namespace {

using common::GlobalRef;
using common::ModuleInit;
using common::Ref;

// Creates uninitialised NumPy arrays for other extension modules and for Python callers. Loading
// looks up four NumPy objects and keeps them in process-wide references, and only then exports the
// factories that depend on them. A call from either side runs through create_array, which checks
// the shape, calls numpy.empty and checks the result's type. Failures come back as null with a
// Python exception set.
GlobalRef numpy_empty;
GlobalRef float_dtype;
GlobalRef int_dtype;
GlobalRef ndarray;

// Refuses anything but a tuple of non-negative integers.
bool valid_shape(PyObject *shape) {
    if (!PyTuple_Check(shape)) {
        PyErr_Format(PyExc_TypeError, "shape must be a tuple of integers, got %.200s", Py_TYPE(shape)->tp_name);
        return false;
    }
    // An empty tuple skips the loop and is accepted, which gives a zero-dimensional array. A zero
    // extent passes too: (3, 0) is valid, while (3, -1) is refused at i = 1.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
        PyObject *extent = PyTuple_GET_ITEM(shape, i);
        // Accepts Python ints and their subclasses, so True passes as 1, but a NumPy integer
        // scalar such as numpy.int64(3) is refused.
        if (!PyLong_Check(extent)) {
            PyErr_Format(PyExc_TypeError, "shape must be a tuple of integers, got %.200s at position %zd",
                         Py_TYPE(extent)->tp_name, i);
            return false;
        }
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(extent, &overflow);
        // A result of -1 can be the real value or a failed conversion; only a pending exception
        // marks the failure.
        if (value == -1 && PyErr_Occurred())
            return false;
        if (value < 0 || overflow < 0) {
            PyErr_Format(PyExc_ValueError, "array extents must not be negative, got shape %R", shape);
            return false;
        }
    }
    return true;
}

// Returns a new reference that the caller must release. The dtype is passed as the second
// positional argument of numpy.empty.
PyArrayObject *create_array(PyObject *shape, PyObject *dtype) {
    if (!valid_shape(shape))
        return nullptr;
    Ref array = Ref::steal(PyObject_CallFunctionObjArgs(numpy_empty.get(), shape, dtype, nullptr));
    if (!array)
        return nullptr;
    // The cast below is valid only for a real array. The test uses the ndarray type fetched at
    // load time, so it does not need NumPy's C function table; subclasses of ndarray pass as well.
    if (!PyObject_TypeCheck(array.get(), reinterpret_cast<PyTypeObject *>(ndarray.get()))) {
        PyErr_Format(PyExc_TypeError, "numpy.empty returned %.200s, not an array", Py_TYPE(array.get())->tp_name);
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject *>(array.release());
}

// New float64 array of the given shape; its contents are unset.
PyArrayObject *_createNDArrayFloat(PyObject *shape) { return create_array(shape, float_dtype.get()); }

// New numpy.intp array of the given shape; its contents are unset.
PyArrayObject *_createNDArrayInt(PyObject *shape) { return create_array(shape, int_dtype.get()); }

// METH_O hands over the single argument as it is, so Python callers pass one tuple, as in
// _createNDArrayFloat((2, 3)). A null result goes straight back with its exception.
PyObject *py_create_float(PyObject *, PyObject *shape) {
    return reinterpret_cast<PyObject *>(_createNDArrayFloat(shape));
}

PyObject *py_create_int(PyObject *, PyObject *shape) { return reinterpret_cast<PyObject *>(_createNDArrayInt(shape)); }

PyMethodDef utils_methods[] = {
    {"_createNDArrayFloat", py_create_float, METH_O,
     "_createNDArrayFloat(shape)\n\nNew float64 array of the given shape (a tuple of ints); contents unset."},
    {"_createNDArrayInt", py_create_int, METH_O,
     "_createNDArrayInt(shape)\n\nNew numpy.intp array of the given shape (a tuple of ints); contents unset."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef utils_module =
    common::module_definition("utils", "Array factories of the Mass Drift toolkit.", utils_methods);

bool bind_numpy() {
    Ref numpy = Ref::steal(common::capi_import_module("numpy"));
    if (!numpy)
        return false;
    // Each lookup may yield null, so all four are tested together in the return. They hold their
    // own references and outlive the local module reference.
    numpy_empty.set(Ref::steal(PyObject_GetAttrString(numpy.get(), "empty")));
    float_dtype.set(Ref::steal(PyObject_GetAttrString(numpy.get(), "float64")));
    int_dtype.set(Ref::steal(PyObject_GetAttrString(numpy.get(), "intp")));
    ndarray.set(Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray")));
    return numpy_empty.get() && float_dtype.get() && int_dtype.get() && ndarray.get();
}

bool publish_factories(PyObject *module) {
    using common::capi_export_function;
    using common::array_factory_signature;
    return capi_export_function(module, "_createNDArrayFloat", &_createNDArrayFloat, array_factory_signature) == 0 &&
           capi_export_function(module, "_createNDArrayInt", &_createNDArrayInt, array_factory_signature) == 0;
}

}  // namespace
}  // namespace massdrift::toolkit

PyMODINIT_FUNC PyInit_utils(void) {
    using namespace massdrift::toolkit;
    return massdrift::common::exception_barrier([]() -> PyObject * {
        ModuleInit init(&utils_module, "toolkit/utils");
        // NumPy is bound before the factories are published, so that no importer can obtain a
        // factory whose NumPy references are still empty.
        if (!init.create_module() || !bind_numpy() || !publish_factories(init.module()))
            return init.fail();
        return init.finish();
    });
}
