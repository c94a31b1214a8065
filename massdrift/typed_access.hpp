// Direct element access of the builder for plain numpy arrays: the elements
// are read and the copy is written through the array fields, with the values
// that Python-level indexing would give. Whenever a read might not behave
// like that indexing (out of range, a product that numpy would warn about),
// the caller is told so and hands the pair to the generic access instead.
#pragma once

#include "common/module_init.hpp"

#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace massdrift_typed {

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
        if (!object || Py_TYPE(object) != massdrift_common::ndarray_type())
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

// The builder's four inputs and the copy, read through their fields.
class TypedAccess {
public:
    TypedAccess(PyObject *prob_matrix, PyObject *kldiv_vect, PyObject *kldiv_vect_split, PyObject *pair_array,
                PyObject *result) noexcept
        : prob_matrix_(prob_matrix), kldiv_vect_(kldiv_vect), kldiv_vect_split_(kldiv_vect_split),
          pair_array_(pair_array), result_(result) {}

    // (Re)reads the fields; false when any array is not one we read directly.
    bool refresh() {
        if (!prob_.take(prob_matrix_, 2, true) || !divergence_.take(kldiv_vect_, 1, true) ||
            !share_.take(kldiv_vect_split_, 2, true) || !pairs_.take(pair_array_, 3, false) ||
            !out_.take(result_, 2, true))
            return false;
        PyArrayObject *out = reinterpret_cast<PyArrayObject *>(result_);
        // The copy has the input's shape; anything else is left to indexing.
        return PyArray_ISWRITEABLE(out) && out_.dims[0] == prob_.dims[0] && out_.dims[1] == prob_.dims[1];
    }

    // The column of pair_array[row, pair, side] in a row of prob_matrix, after
    // numpy's negative-index rule; false when indexing would raise.
    bool column(npy_intp row, npy_intp pair, int side, npy_intp *column) const {
        if (row >= pairs_.dims[0] || pair >= pairs_.dims[1] || side >= pairs_.dims[2] || row >= prob_.dims[0])
            return false;
        std::int64_t entry;
        if (!pairs_.integer(pairs_.at(row, pair, side), &entry))
            return false;
        npy_intp width = prob_.dims[1];
        if (entry < 0)
            entry += width;
        if (entry < 0 || entry >= width)
            return false;
        *column = static_cast<npy_intp>(entry);
        return true;
    }

    // prob_matrix[row, column] in single precision.
    float probability(npy_intp row, npy_intp column) const {
        const char *address = prob_.at(row, column);
        return prob_.kind == Kind::f64 ? static_cast<float>(load<double>(address)) : load<float>(address);
    }

    // kldiv_vect[row] * kldiv_vect_split[row, pair] in the elements' precision,
    // then in single precision; false when a read would raise or numpy's
    // multiply could flag an overflow, underflow or invalid operation.
    bool pair_target(npy_intp row, npy_intp pair, float *value) const {
        if (row >= divergence_.dims[0] || row >= share_.dims[0] || pair >= share_.dims[1])
            return false;
        double divergence = divergence_.floating(divergence_.at(row));
        double share = share_.floating(share_.at(row, pair));
        if (!std::isfinite(divergence) || !std::isfinite(share))
            return false;
        bool zero_factor = divergence == 0.0 || share == 0.0;
        if (divergence_.kind == Kind::f32 && share_.kind == Kind::f32) {
            float product = static_cast<float>(divergence) * static_cast<float>(share);
            if (!zero_factor && !(std::fabs(product) > FLT_MIN && std::fabs(product) <= FLT_MAX))
                return false;
            *value = product;
            return true;
        }
        double product = divergence * share;
        if (!zero_factor && !(std::fabs(product) > DBL_MIN && std::fabs(product) <= DBL_MAX))
            return false;
        *value = static_cast<float>(product);
        return true;
    }

    // result[row, column] = value, as a Python float holding it would store it.
    void store(npy_intp row, npy_intp column, float value) const {
        char *address = out_.data + row * out_.strides[0] + column * out_.strides[1];
        double wide = static_cast<double>(value);
        if (out_.kind == Kind::f64) {
            std::memcpy(address, &wide, sizeof wide);
        } else {
            float narrow = static_cast<float>(wide);
            std::memcpy(address, &narrow, sizeof narrow);
        }
    }

private:
    PyObject *prob_matrix_, *kldiv_vect_, *kldiv_vect_split_, *pair_array_, *result_;
    View prob_, divergence_, share_, pairs_, out_;
};

}  // namespace massdrift_typed
