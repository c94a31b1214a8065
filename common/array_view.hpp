// Plain numpy arrays read through their fields: the element kinds that are
// read directly, and an array's fields as one view. Shared by the builder and
// partnering's direct pair drawing.
#pragma once

#include "common/module_init.hpp"

#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>

#include <cstdint>
#include <cstring>

namespace massdrift::common {

enum class Kind : unsigned char { f32, f64, i8, u8, i16, u16, i32, u32, i64, u64 };

// The kind of a native-order element type we read directly; false for any other.
inline bool element_kind(const PyArray_Descr *descr, bool floating, Kind *kind) {
    if (descr->byteorder == '>' || descr->byteorder == '<')
        return false;  // explicit non-native order (native order is '=' or '|')
    int type = descr->type_num;
    if (floating) {
        if (type == NPY_DOUBLE)
            *kind = Kind::f64;
        else if (type == NPY_FLOAT)
            *kind = Kind::f32;
        else
            return false;
        return true;
    }
    auto by_size = [&](std::size_t size, bool is_signed) {
        switch (size) {
        case 1: *kind = is_signed ? Kind::i8 : Kind::u8; return true;
        case 2: *kind = is_signed ? Kind::i16 : Kind::u16; return true;
        case 4: *kind = is_signed ? Kind::i32 : Kind::u32; return true;
        case 8: *kind = is_signed ? Kind::i64 : Kind::u64; return true;
        default: return false;
        }
    };
    switch (type) {
    case NPY_BYTE: return by_size(sizeof(npy_byte), true);
    case NPY_UBYTE: return by_size(sizeof(npy_ubyte), false);
    case NPY_SHORT: return by_size(sizeof(npy_short), true);
    case NPY_USHORT: return by_size(sizeof(npy_ushort), false);
    case NPY_INT: return by_size(sizeof(npy_int), true);
    case NPY_UINT: return by_size(sizeof(npy_uint), false);
    case NPY_LONG: return by_size(sizeof(npy_long), true);
    case NPY_ULONG: return by_size(sizeof(npy_ulong), false);
    case NPY_LONGLONG: return by_size(sizeof(npy_longlong), true);
    case NPY_ULONGLONG: return by_size(sizeof(npy_ulonglong), false);
    default: return false;  // bool indexes as a mask, others are not indices
    }
}

inline std::size_t element_size(Kind kind) {
    switch (kind) {
    case Kind::i8: case Kind::u8: return 1;
    case Kind::i16: case Kind::u16: return 2;
    case Kind::f32: case Kind::i32: case Kind::u32: return 4;
    default: return 8;
    }
}

template <class T>
inline T load(const char *address) {
    T value;
    std::memcpy(&value, address, sizeof value);  // the data may be unaligned
    return value;
}

// An array's fields as read at one moment; refreshed whenever Python code may
// have run since.
struct View {
    char *data = nullptr;
    npy_intp dims[3] = {0, 0, 0};
    npy_intp strides[3] = {0, 0, 0};
    Kind kind = Kind::f64;

    // An exact ndarray of `ndim` axes and a kind we read.
    bool take(PyObject *object, int ndim, bool floating) {
        if (!object || Py_TYPE(object) != ndarray_type())
            return false;
        PyArrayObject *array = reinterpret_cast<PyArrayObject *>(object);
        if (PyArray_NDIM(array) != ndim || !element_kind(PyArray_DESCR(array), floating, &kind))
            return false;
        data = static_cast<char *>(PyArray_DATA(array));
        for (int axis = 0; axis < ndim; ++axis) {
            dims[axis] = PyArray_DIM(array, axis);
            strides[axis] = PyArray_STRIDE(array, axis);
        }
        return true;
    }

    const char *at(npy_intp i) const { return data + i * strides[0]; }
    const char *at(npy_intp i, npy_intp j) const { return data + i * strides[0] + j * strides[1]; }
    const char *at(npy_intp i, npy_intp j, npy_intp k) const {
        return data + i * strides[0] + j * strides[1] + k * strides[2];
    }

    double floating(const char *address) const {
        return kind == Kind::f64 ? load<double>(address) : static_cast<double>(load<float>(address));
    }

    // The integer at `address`; false when it does not fit in 64 signed bits.
    bool integer(const char *address, std::int64_t *value) const {
        switch (kind) {
        case Kind::i8: *value = load<std::int8_t>(address); return true;
        case Kind::u8: *value = load<std::uint8_t>(address); return true;
        case Kind::i16: *value = load<std::int16_t>(address); return true;
        case Kind::u16: *value = load<std::uint16_t>(address); return true;
        case Kind::i32: *value = load<std::int32_t>(address); return true;
        case Kind::u32: *value = load<std::uint32_t>(address); return true;
        case Kind::i64: *value = load<std::int64_t>(address); return true;
        case Kind::u64: {
            std::uint64_t wide = load<std::uint64_t>(address);
            if (wide > static_cast<std::uint64_t>(INT64_MAX))
                return false;
            *value = static_cast<std::int64_t>(wide);
            return true;
        }
        default: return false;
        }
    }
};

}  // namespace massdrift::common
