// Direct element access of the builder for plain numpy arrays: the elements
// are read and the copy is written through the array fields, with the values
// that Python-level indexing would give. Whenever a read might not behave
// like that indexing (out of range, a product that numpy would warn about),
// the caller is told so and hands the pair to the generic access instead.
#pragma once

#include "common/array_view.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace massdrift::module {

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
        return prob_.kind == common::Kind::f64 ? static_cast<float>(common::load<double>(address))
                                               : common::load<float>(address);
    }

    // True when prob_matrix[row, column] is nonzero but below single
    // precision's range, so that probability() reads it as 0.
    bool flushed(npy_intp row, npy_intp column) const {
        if (prob_.kind != common::Kind::f64)
            return false;
        double wide = common::load<double>(prob_.at(row, column));
        return wide != 0.0 && static_cast<float>(wide) == 0.0f;
    }

    // kldiv_vect[row] * kldiv_vect_split[row, pair] in the elements' precision,
    // then in single precision; false when a read would raise or numpy's
    // multiply could flag an overflow, underflow or invalid operation.
    bool pair_target(npy_intp row, npy_intp pair, float *value) const {
        if (row >= divergence_.dims[0] || row >= share_.dims[0] || pair >= share_.dims[1])
            return false;
        return target(divergence_.floating(divergence_.at(row)), share_.floating(share_.at(row, pair)),
                      divergence_.kind == common::Kind::f32 && share_.kind == common::Kind::f32, value);
    }

    // divergence * share as numpy multiplies the two elements (in single
    // precision when both are single), then in single precision; false when
    // either is not finite or numpy's multiply could flag the product.
    static bool target(double divergence, double share, bool single, float *value) {
        if (!std::isfinite(divergence) || !std::isfinite(share))
            return false;
        bool zero_factor = divergence == 0.0 || share == 0.0;
        if (single) {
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

    // Where result[row, column] is.
    char *out_at(npy_intp row, npy_intp column) const {
        return out_.data + row * out_.strides[0] + column * out_.strides[1];
    }

    // result[row, column] = value, as a Python float holding it would store it.
    void store(npy_intp row, npy_intp column, float value) const {
        if (out_.kind == common::Kind::f64)
            store_as<double>(out_at(row, column), value);
        else
            store_as<float>(out_at(row, column), value);
    }

    template <class T>
    static void store_as(char *address, float value) {
        T element = static_cast<T>(value);
        std::memcpy(address, &element, sizeof element);
    }

    // The fields as last read, for loops with the element types fixed.
    const common::View &prob() const { return prob_; }
    const common::View &divergence() const { return divergence_; }
    const common::View &share() const { return share_; }
    const common::View &pairs() const { return pairs_; }
    const common::View &out() const { return out_; }

private:
    PyObject *prob_matrix_, *kldiv_vect_, *kldiv_vect_split_, *pair_array_, *result_;
    common::View prob_, divergence_, share_, pairs_, out_;
};

}  // namespace massdrift::module
