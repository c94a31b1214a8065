// The builder: a copy of the probability matrix with every pair's transfer
// applied, row by row and pair by pair. Plain arrays are read and written
// through their fields; anything else, and any pair the fields cannot vouch
// for, goes through the arrays' own indexing.
#include "common/barrier.hpp"
#include "common/module_init.hpp"
#include "massdrift/capi_functions.hpp"
#include "massdrift/generic_access.hpp"
#include "massdrift/module_state.hpp"
#include "massdrift/pair_kernels.hpp"
#include "massdrift/traceback_lines.hpp"
#include "massdrift/typed_access.hpp"

#include <climits>

namespace massdrift_builder {

using massdrift_common::module_state;
using massdrift_common::ndarray_type;
using massdrift_kernels::PairUpdate;
using massdrift_typed::TypedAccess;

namespace {

// The two writes of a pair; 0, or the source line of the step that failed.
template <class Access>
int store_pair(const Access &access, int idx_dist, int idx_pair, PairUpdate update) {
    if (!access.store(idx_dist, idx_pair, 0, update.first))
        return massdrift_lines::builder_first_store;
    if (!access.store(idx_dist, idx_pair, 1, update.second))
        return massdrift_lines::builder_second_store;
    return 0;
}

// Row by row, pair by pair from (start_dist, start_pair); 0, or the source
// line of the step that failed.
template <class Access>
int apply_pairs(const Access &access, int start_dist, int start_pair, int pm_dist_count, int pair_count,
                int max_iter, float eps) {
    for (int idx_dist = start_dist; idx_dist < pm_dist_count; ++idx_dist) {
        for (int idx_pair = idx_dist == start_dist ? start_pair : 0; idx_pair < pair_count; ++idx_pair) {
            float p1, p2, kldiv_pair;
            if (!access.probability(idx_dist, idx_pair, 0, &p1))
                return massdrift_lines::builder_first_probability;
            if (!access.probability(idx_dist, idx_pair, 1, &p2))
                return massdrift_lines::builder_second_probability;
            if (!access.pair_target(idx_dist, idx_pair, &kldiv_pair))
                return massdrift_lines::builder_pair_target;
            PairUpdate update = massdrift_kernels::solve_pair(p1, p2, kldiv_pair, max_iter, eps);
            if (int failed_line = store_pair(access, idx_dist, idx_pair, update))
                return failed_line;
        }
    }
    return 0;
}

// Pairs read through the fields whose solving cannot report: solved
// together, then written in pair order, so a later pair still wins a shared
// column. The writes go to the fresh copy, which no input can alias, so
// reading later pairs before earlier ones are written changes nothing.
class PendingPairs {
public:
    static constexpr int capacity = 256;

    bool full() const { return count_ == capacity; }

    void add(npy_intp row, npy_intp first, npy_intp second, float p1, float p2, float kldiv_pair) {
        target_[count_] = Target{row, first, second};
        input_[count_] = massdrift_kernels::PairInput{p1, p2, kldiv_pair};
        ++count_;
    }

    void flush(const TypedAccess &typed, int max_iter, float eps) {
        massdrift_kernels::solve_pairs(input_, update_, count_, max_iter, eps);
        for (int k = 0; k < count_; ++k) {
            typed.store(target_[k].row, target_[k].first, update_[k].first);
            typed.store(target_[k].row, target_[k].second, update_[k].second);
        }
        count_ = 0;
    }

private:
    struct Target {
        npy_intp row, first, second;
    };
    int count_ = 0;
    Target target_[capacity]{};
    massdrift_kernels::PairInput input_[capacity]{};
    PairUpdate update_[capacity]{};
};

// The same loop through the array fields. A pair whose reads the fields
// cannot vouch for goes, with every pair after it, to the generic access,
// which then reads, raises or warns exactly as indexing does.
int apply_pairs_typed(TypedAccess &typed, const GenericAccess &generic, int pm_dist_count, int pair_count,
                      int max_iter, float eps) {
    PendingPairs pending;
    for (int idx_dist = 0; idx_dist < pm_dist_count; ++idx_dist) {
        for (int idx_pair = 0; idx_pair < pair_count; ++idx_pair) {
            npy_intp first, second;
            float kldiv_pair;
            if (!typed.column(idx_dist, idx_pair, 0, &first) || !typed.column(idx_dist, idx_pair, 1, &second) ||
                !typed.pair_target(idx_dist, idx_pair, &kldiv_pair)) {
                pending.flush(typed, max_iter, eps);
                return apply_pairs(generic, idx_dist, idx_pair, pm_dist_count, pair_count, max_iter, eps);
            }
            float p1 = typed.probability(idx_dist, first);
            float p2 = typed.probability(idx_dist, second);
            if (massdrift_kernels::groupable(p1, p2)) {
                pending.add(idx_dist, first, second, p1, p2, kldiv_pair);
                if (pending.full())
                    pending.flush(typed, max_iter, eps);
                continue;
            }
            // Alone, in order. A zero probability is reported to the
            // unraisable hook, which may run Python code: the pairs before it
            // are written first, and the arrays are read again after it.
            pending.flush(typed, max_iter, eps);
            PairUpdate update = massdrift_kernels::solve_pair(p1, p2, kldiv_pair, max_iter, eps);
            if ((p1 == 0.0f || p2 == 0.0f) &&
                (!typed.refresh() || !typed.column(idx_dist, idx_pair, 0, &first) ||
                 !typed.column(idx_dist, idx_pair, 1, &second))) {
                if (int failed_line = store_pair(generic, idx_dist, idx_pair, update))
                    return failed_line;
                return apply_pairs(generic, idx_dist, idx_pair + 1, pm_dist_count, pair_count, max_iter, eps);
            }
            typed.store(idx_dist, first, update.first);
            typed.store(idx_dist, second, update.second);
        }
    }
    pending.flush(typed, max_iter, eps);
    return 0;
}

PyObject *builder_failed(int failed_line) {
    massdrift_common::add_traceback_entry(massdrift_state::builder_name, failed_line, massdrift_state::source_file);
    return nullptr;
}

}  // namespace

bool read_extent(PyArrayObject *array, const char *name, int axis, const char *what, int *extent) {
    PyObject *object = reinterpret_cast<PyObject *>(array);
    // Reachable only through the export table of a module whose initialisation has not finished.
    if (massdrift_state::refuse_uninitialised())
        return false;
    if (!object || !PyObject_TypeCheck(object, ndarray_type())) {
        PyErr_Format(PyExc_TypeError, "%s must be a %.200s with at least %d dimension%s, not %.200s", name,
                     ndarray_type()->tp_name, axis + 1, axis == 0 ? "" : "s",
                     object ? Py_TYPE(object)->tp_name : "NULL");
        return false;
    }
    int ndim = PyArray_NDIM(array);
    if (ndim <= axis) {
        PyErr_Format(PyExc_ValueError, "%s must have at least %d dimension%s, got %d", name, axis + 1,
                     axis == 0 ? "" : "s", ndim);
        return false;
    }
    npy_intp size = PyArray_DIM(array, axis);
    if (size > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s has %zd %s, more than a C int can hold", name,
                     static_cast<Py_ssize_t>(size), what);
        return false;
    }
    *extent = static_cast<int>(size);
    return true;
}

}  // namespace massdrift_builder

namespace massdrift_capi {

using namespace massdrift_builder;

PyArrayObject *_klmassdrift(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect, PyArrayObject *kldiv_vect_split,
                            PyArrayObject *pair_array, int max_iter, float eps) noexcept {
    PyObject *result = massdrift_common::exception_barrier([&]() -> PyObject * {
        int pm_dist_count, pair_count;
        if (!read_extent(prob_matrix, "prob_matrix", 0, "rows", &pm_dist_count) ||
            !read_extent(pair_array, "pair_array", 1, "pairs per row", &pair_count))
            return builder_failed(massdrift_lines::builder_arguments);

        Ref pert_prob_matrix;
        {
            Ref copy_method = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(prob_matrix), massdrift_state::name_copy));
            if (!copy_method)
                return builder_failed(massdrift_lines::builder_copy);
            pert_prob_matrix = Ref::steal(PyObject_Call(copy_method.get(), module_state().empty_tuple.get(), nullptr));
        }
        if (!pert_prob_matrix)
            return builder_failed(massdrift_lines::builder_copy);
        if (pert_prob_matrix.get() != Py_None && !PyObject_TypeCheck(pert_prob_matrix.get(), ndarray_type())) {
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(pert_prob_matrix.get())->tp_name,
                         ndarray_type()->tp_name);
            return builder_failed(massdrift_lines::builder_copy);
        }

        GenericAccess access(reinterpret_cast<PyObject *>(prob_matrix), reinterpret_cast<PyObject *>(kldiv_vect),
                             reinterpret_cast<PyObject *>(kldiv_vect_split), reinterpret_cast<PyObject *>(pair_array),
                             pert_prob_matrix.get());
        TypedAccess typed(reinterpret_cast<PyObject *>(prob_matrix), reinterpret_cast<PyObject *>(kldiv_vect),
                          reinterpret_cast<PyObject *>(kldiv_vect_split), reinterpret_cast<PyObject *>(pair_array),
                          pert_prob_matrix.get());
        int failed_line = typed.refresh()
                              ? apply_pairs_typed(typed, access, pm_dist_count, pair_count, max_iter, eps)
                              : apply_pairs(access, 0, 0, pm_dist_count, pair_count, max_iter, eps);
        if (failed_line != 0)
            return builder_failed(failed_line);
        return pert_prob_matrix.release();
    });
    return reinterpret_cast<PyArrayObject *>(result);
}

PyArrayObject *KLMassDriftConstruct(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect,
                                    PyArrayObject *kldiv_vect_split, PyArrayObject *pair_array, int max_iter, float eps,
                                    int /* skip_dispatch */) noexcept {
    PyArrayObject *result = _klmassdrift(prob_matrix, kldiv_vect, kldiv_vect_split, pair_array, max_iter, eps);
    if (!result)
        massdrift_common::add_traceback_entry(massdrift_state::construct_name, massdrift_lines::construct_call,
                                             massdrift_state::source_file);
    return result;
}

}  // namespace massdrift_capi
