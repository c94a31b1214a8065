// Element access of the builder through the arrays' own Python indexing:
// every read and write is an index operation with fresh index objects, as the
// arrays' own types define it.
#pragma once

#include "common/arguments.hpp"
#include "massdrift/module_state.hpp"

namespace massdrift::module {

using common::Ref;

inline Ref python_int(int value) { return Ref::steal(PyLong_FromLong(value)); }

// (row, second) with a fresh int for the row.
inline Ref row_key(int row, PyObject *second) {
    Ref row_index = python_int(row);
    if (!row_index)
        return Ref();
    return Ref::steal(PyTuple_Pack(2, row_index.get(), second));
}

// (row, pair, third) with fresh ints for row and pair.
inline Ref pair_key(int row, int pair, PyObject *third) {
    Ref row_index = python_int(row);
    Ref pair_index = python_int(pair);
    if (!row_index || !pair_index)
        return Ref();
    return Ref::steal(PyTuple_Pack(3, row_index.get(), pair_index.get(), third));
}

inline Ref get_item(PyObject *container, const Ref &key) {
    if (!key)
        return Ref();
    return Ref::steal(PyObject_GetItem(container, key.get()));
}

class GenericAccess {
public:
    GenericAccess(PyObject *prob_matrix, PyObject *kldiv_vect, PyObject *kldiv_vect_split, PyObject *pair_array,
                  PyObject *result) noexcept
        : prob_matrix_(prob_matrix), kldiv_vect_(kldiv_vect), kldiv_vect_split_(kldiv_vect_split),
          pair_array_(pair_array), result_(result) {}

    // prob_matrix[row, pair_array[row, pair, side]] in single precision;
    // *flushed tells whether a nonzero value became 0 on the way.
    bool probability(int row, int pair, int side, float *value, bool *flushed) const {
        Ref column = pair_column(row, pair, side);
        if (!column)
            return false;
        Ref element = get_item(prob_matrix_, row_key(row, column.get()));
        double wide;
        if (!element || common::convert_to_c_float(element.get(), value, &wide) != 0)
            return false;
        *flushed = *value == 0.0f && wide != 0.0;
        return true;
    }

    // kldiv_vect[row] * kldiv_vect_split[row, pair], multiplied at the
    // elements' own precision, then in single precision.
    bool pair_target(int row, int pair, float *value) const {
        Ref row_index = python_int(row);
        if (!row_index)
            return false;
        Ref divergence = get_item(kldiv_vect_, row_index);
        if (!divergence)
            return false;
        Ref pair_index = python_int(pair);
        if (!pair_index)
            return false;
        Ref share = get_item(kldiv_vect_split_, row_key(row, pair_index.get()));
        if (!share)
            return false;
        Ref product = Ref::steal(PyNumber_Multiply(divergence.get(), share.get()));
        return product && common::convert_to_c_float(product.get(), value) == 0;
    }

    // result[row, pair_array[row, pair, side]] = value, as a Python float.
    bool store(int row, int pair, int side, float value) const {
        Ref number = Ref::steal(PyFloat_FromDouble(static_cast<double>(value)));
        if (!number)
            return false;
        Ref column = pair_column(row, pair, side);
        if (!column)
            return false;
        Ref key = row_key(row, column.get());
        return key && PyObject_SetItem(result_, key.get(), number.get()) == 0;
    }

private:
    // Read afresh at every use: nothing about the pair array is cached.
    Ref pair_column(int row, int pair, int side) const {
        return get_item(pair_array_, pair_key(row, pair, side == 0 ? int_zero.get() : int_one.get()));
    }

    PyObject *prob_matrix_;
    PyObject *kldiv_vect_;
    PyObject *kldiv_vect_split_;
    PyObject *pair_array_;
    PyObject *result_;
};

}  // namespace massdrift::module
