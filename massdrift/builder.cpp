// The builder: a copy of the probability matrix with every pair's transfer
// applied, row by row and pair by pair. Plain arrays are read and written
// through their fields; anything else, and any pair the fields cannot vouch
// for, goes through the arrays' own indexing.
#include "common/barrier.hpp"
#include "common/module_init.hpp"
#include "massdrift/builder_rows.hpp"
#include "massdrift/capi_functions.hpp"
#include "massdrift/generic_access.hpp"
#include "massdrift/module_state.hpp"
#include "massdrift/traceback_lines.hpp"
#include "massdrift/typed_access.hpp"
#include "solver/certified_columns.hpp"
#include "solver/certified_solver.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace massdrift::module {

using common::module_state;
using common::ndarray_type;
using solver::PairUpdate;

namespace {

// What one call carries from pair to pair besides the arrays: the solver's
// settings, the count of entries lost to single precision, and when to look
// for pending signals next.
class Run {
public:
    Run(int max_iter, float eps) noexcept : max_iter(max_iter), eps(eps) {}

    const int max_iter;
    const float eps;

    // A pair loses an entry when its nonzero first entry's new value rounds
    // to 0 in single precision (the pair's share could not be carried), or
    // when an entry was nonzero but below single precision's range, so that
    // it was read as 0 (`flushed`): either way the row's divergence is
    // infinite.
    void tally(int row, float p1, float p1_new, bool flushed) noexcept {
        if (!flushed && (p1 == 0.0f || p1_new != 0.0f))
            return;
        ++lost_pairs_;
        flushed_pairs_ += flushed;
        if (row != last_lost_row_) {
            ++lost_rows_;
            last_lost_row_ = row;
        }
    }

    // One RuntimeWarning for the whole call; false when it raised. Without
    // entries read as 0 it names only the first entries' underflow.
    bool warn_about_lost_shares() const {
        if (lost_pairs_ == 0)
            return true;
        Ref cause = Ref::steal(
            flushed_pairs_ > 0
                ? PyUnicode_FromFormat("an entry: p1*exp(delta), or in %ld of them an entry as read,", flushed_pairs_)
                : PyUnicode_FromString("their first entry: p1*exp(delta)"));
        return cause &&
               PyErr_WarnFormat(
                   PyExc_RuntimeWarning, 1,
                   "%ld pair(s) in %ld row(s) lost %U fell below the smallest single-precision float, so the entry "
                   "became 0 and the row's divergence is infinite. Keep each row's target well below its smallest "
                   "entries times about 80, or smooth the rows (mix in a little of the uniform distribution) before "
                   "perturbing them",
                   lost_pairs_, lost_rows_, cause.get()) == 0;
    }

    // Every `pairs_per_check` pairs: a pending signal (Ctrl-C) ends the
    // call like any failure. -1 when its handler raised; 1 when a handler
    // may have run Python code, which may have changed the arrays.
    int check_signals(int pairs) {
        since_check_ += pairs;
        if (since_check_ < pairs_per_check)
            return 0;
        since_check_ = 0;
        return PyErr_CheckSignals() < 0 ? -1 : 1;
    }

private:
    // A pair takes at most a few microseconds: a check every 1024 pairs is
    // a few milliseconds of work apart.
    static constexpr int pairs_per_check = 1024;
    long lost_pairs_ = 0, lost_rows_ = 0, flushed_pairs_ = 0;
    int last_lost_row_ = -1;
    int since_check_ = 0;
};

// Every pair solved alone, on either route, goes through this one copy of
// solve_pair: with a NaN operand, which NaN an operation keeps depends on
// the operand order the compiler picks, and inlined copies may pick apart.
[[gnu::noinline]] PairUpdate solve_alone(const Run &run, float p1, float p2, float kldiv_pair) noexcept {
    return solver::solve_pair(p1, p2, kldiv_pair, run.max_iter, run.eps);
}

// The two writes of a pair; 0, or the source line of the step that failed.
template <class Access>
int store_pair(const Access &access, int idx_dist, int idx_pair, PairUpdate update) {
    if (!access.store(idx_dist, idx_pair, 0, update.first))
        return builder_first_store;
    if (!access.store(idx_dist, idx_pair, 1, update.second))
        return builder_second_store;
    return 0;
}

// One pair: its reads, its solve and its writes; 0, or the source line of
// the step that failed.
template <class Access>
int apply_pair(const Access &access, Run &run, int idx_dist, int idx_pair) {
    if (run.check_signals(1) < 0)
        return builder_interrupted;
    float p1, p2, kldiv_pair;
    bool flushed_first = false, flushed_second = false;
    if (!access.probability(idx_dist, idx_pair, 0, &p1, &flushed_first))
        return builder_first_probability;
    if (!access.probability(idx_dist, idx_pair, 1, &p2, &flushed_second))
        return builder_second_probability;
    if (!access.pair_target(idx_dist, idx_pair, &kldiv_pair))
        return builder_pair_target;
    PairUpdate update = solve_alone(run, p1, p2, kldiv_pair);
    run.tally(idx_dist, p1, update.first, flushed_first || flushed_second);
    return store_pair(access, idx_dist, idx_pair, update);
}

// Row by row, pair by pair from (start_dist, start_pair); 0, or the source
// line of the step that failed.
template <class Access>
int apply_pairs(const Access &access, Run &run, int start_dist, int start_pair, int pm_dist_count, int pair_count) {
    for (int idx_dist = start_dist; idx_dist < pm_dist_count; ++idx_dist) {
        for (int idx_pair = idx_dist == start_dist ? start_pair : 0; idx_pair < pair_count; ++idx_pair) {
            if (int failed_line = apply_pair(access, run, idx_dist, idx_pair))
                return failed_line;
        }
    }
    return 0;
}

// Pairs read through the fields whose solving cannot report: solved
// together, then written in pair order, so a later pair still wins a shared
// column. The writes go to the fresh copy, which no input can alias, so
// reading later pairs before earlier ones are written changes nothing. No
// Python code runs while pairs are pending, so the copy's addresses hold.
class PendingPairs {
public:
    static constexpr int capacity = 256;

    bool full() const { return count_ == capacity; }

    void add(int row, char *first, char *second, float p1, float p2, float kldiv_pair) {
        put(count_++, row, first, second, p1, p2, kldiv_pair);
    }

    // For a loop that adds many pairs with the count in a local (the
    // targets' stores could alias the member): pair k, then the count.
    int count() const { return count_; }
    void put(int k, int row, char *first, char *second, float p1, float p2, float kldiv_pair) {
        first_at_[k] = first;
        second_at_[k] = second;
        row_[k] = row;
        p1_[k] = p1;
        p2_[k] = p2;
        kldiv_[k] = kldiv_pair;
    }
    void set_count(int count) { count_ = count; }
    PendingColumns columns() { return PendingColumns{first_at_, second_at_, row_, p1_, p2_, kldiv_}; }

    // Solves and writes the pending pairs into a copy of element type T;
    // returns how many there were.
    template <class T>
    int flush_as(Run &run) {
        // In a local: the stores through char pointers could alias the member.
        const int flushed = count_;
        solver::solve_pair_columns(solver::PairColumns{p1_, p2_, kldiv_, first_, second_}, flushed, run.max_iter,
                                   run.eps);
        for (int k = 0; k < flushed; ++k) {
            run.tally(row_[k], p1_[k], first_[k], false);  // nonzero entries
            TypedAccess::store_as<T>(first_at_[k], first_[k]);
            TypedAccess::store_as<T>(second_at_[k], second_[k]);
        }
        count_ = 0;
        return flushed;
    }

    int flush(const TypedAccess &typed, Run &run) {
        return typed.out().kind == common::Kind::f64 ? flush_as<double>(run) : flush_as<float>(run);
    }

private:
    // Room for a row's lanes beyond the capacity (builder_rows.hpp).
    static constexpr int room = capacity + 8;
    int count_ = 0;
    char *first_at_[room]{}, *second_at_[room]{};
    int row_[room]{};
    // Columns, as the solver's lanes are filled from them.
    float p1_[room]{}, p2_[room]{}, kldiv_[room]{};
    float first_[capacity]{}, second_[capacity]{};
};

// TypedAccess::target with the row's divergence checked once: the same
// values and refusals, with fewer branches per pair. A finite nonzero
// divergence times a share that is not finite is not finite either, so the
// product's range check covers the share's own; with a zero divergence only
// the share's is left.
template <bool single>
class RowTarget {
public:
    explicit RowTarget(double divergence)
        : divergence_(divergence), finite_(std::isfinite(divergence)), zero_(divergence == 0.0) {}

    bool operator()(double share, float *value) const {
        using Product = std::conditional_t<single, float, double>;
        constexpr Product smallest = single ? FLT_MIN : DBL_MIN, largest = single ? FLT_MAX : DBL_MAX;
        const Product product = static_cast<Product>(divergence_) * static_cast<Product>(share);
        const Product size = std::fabs(product);
        *value = static_cast<float>(product);
        return finite_ & (zero_ ? std::isfinite(share) : (share == 0.0) | ((size > smallest) & (size <= largest)));
    }

private:
    double divergence_;
    bool finite_, zero_;
};

// solver::groupable(p1, p2) on the bits: both nonzero and finite.
inline bool groupable_bits(float p1, float p2) {
    auto inside = [](float p) { return (std::bit_cast<std::uint32_t>(p) & 0x7fffffffu) - 1u < 0x7f7fffffu; };
    return inside(p1) & inside(p2);
}

// Whether take_rows_avx512 may run here.
inline bool whole_rows_available() {
#if defined(MASSDRIFT_BUILDER_AVX512)
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
    }();
    return available;
#else
    return false;
#endif
}

// What a run of pairs on the fields ended with, besides a source line.
constexpr int python_may_have_run = -1;

// The pairs that the loop below would pend, taken with the element types
// fixed: prob_matrix and its copy of P, kldiv_vect of D, kldiv_vect_split of
// S, pair_array of int64. From (*row, *pair) on, up to the first pair that is
// not one of those (a read the fields cannot vouch for, a probability that is
// not groupable, a row past another array's end), which is left at (*row,
// *pair) to the general loop. Returns 0, builder_interrupted, or
// python_may_have_run after a signal handler ran (the fields must be read
// again; *row, *pair is the next pair).
template <class P, class D, class S>
int take_fixed_pairs(const TypedAccess &typed, PendingPairs &pending, Run &run, int pm_dist_count, int pair_count,
                     int *row_at, int *pair_at) {
    using common::load;
    // Copies: the pending pairs' stores could alias the fields otherwise.
    const common::View prob = typed.prob(), divergence = typed.divergence(), share = typed.share(),
                       pairs = typed.pairs(), out = typed.out();
    const npy_intp width = prob.dims[1];
    npy_intp rows = pm_dist_count;
    for (npy_intp extent : {prob.dims[0], pairs.dims[0], divergence.dims[0], share.dims[0]})
        rows = std::min(rows, extent);
    if (pairs.dims[1] < pair_count || pairs.dims[2] < 2 || share.dims[1] < pair_count)
        rows = 0;
    constexpr bool single = std::is_same_v<D, float> && std::is_same_v<S, float>;
    int row = *row_at, pair = *pair_at;
    int count = pending.count();
    [[maybe_unused]] const bool whole_rows = std::is_same_v<P, double> && std::is_same_v<D, double> &&
                                             std::is_same_v<S, double> && whole_rows_available() &&
                                             prob.strides[1] == 8 && out.strides[1] == 8 &&
                                             share.strides[1] == 8 && pairs.strides[2] == 8 &&
                                             pairs.strides[1] == 16 && width >= 1 && width <= 16 &&
                                             pair_count >= 1 && pair_count <= 8;
    for (; row < rows; ++row, pair = 0) {
#if defined(MASSDRIFT_BUILDER_AVX512)
        if (whole_rows && pair == 0) {
            const Float64Rows fields{prob.data, divergence.data, share.data, pairs.data, out.data,
                                     prob.strides[0], divergence.strides[0], share.strides[0], pairs.strides[0],
                                     out.strides[0], static_cast<int>(width), pair_count};
            row = take_rows_avx512(fields, pending.columns(), row, static_cast<int>(rows), &count,
                                   PendingPairs::capacity);
            if (row >= rows)
                break;
        }
#endif
        const RowTarget<single> target(static_cast<double>(load<D>(divergence.at(row))));
        const char *prob_row = prob.at(row, 0);
        const char *pair_row = pairs.at(row, 0, 0);
        const char *share_row = share.at(row, 0);
        char *out_row = out.data + row * out.strides[0];
        for (; pair < pair_count; ++pair) {
            std::int64_t first = load<std::int64_t>(pair_row + pair * pairs.strides[1]);
            std::int64_t second = load<std::int64_t>(pair_row + pair * pairs.strides[1] + pairs.strides[2]);
            first += first < 0 ? width : 0;  // numpy's negative indices
            second += second < 0 ? width : 0;
            if (static_cast<std::uint64_t>(first) >= static_cast<std::uint64_t>(width) ||
                static_cast<std::uint64_t>(second) >= static_cast<std::uint64_t>(width))
                goto stop;
            float p1 = static_cast<float>(load<P>(prob_row + first * prob.strides[1]));
            float p2 = static_cast<float>(load<P>(prob_row + second * prob.strides[1]));
            const double share_value = static_cast<double>(load<S>(share_row + pair * share.strides[1]));
            float kldiv_pair;
            if (!(target(share_value, &kldiv_pair) & groupable_bits(p1, p2)))
                goto stop;
            pending.put(count++, row, out_row + first * out.strides[1], out_row + second * out.strides[1], p1, p2,
                        kldiv_pair);
            if (count < PendingPairs::capacity)
                continue;
            pending.set_count(count);
            count = 0;
            int signals = run.check_signals(pending.flush_as<P>(run));
            if (signals < 0)
                return builder_interrupted;
            if (signals > 0) {
                *row_at = row;
                *pair_at = pair + 1;
                return python_may_have_run;
            }
        }
    }
stop:
    pending.set_count(count);
    *row_at = row;
    *pair_at = pair;
    return 0;
}

using FixedPairs = int (*)(const TypedAccess &, PendingPairs &, Run &, int, int, int *, int *);

// The loop for the fields' element types, if there is one: the copy of the
// matrix's type, 64-bit pair entries, single or double precision elsewhere.
FixedPairs fixed_pairs_for(const TypedAccess &typed) {
    using common::Kind;
    if (typed.pairs().kind != Kind::i64 || typed.out().kind != typed.prob().kind)
        return nullptr;
    auto pick = [&](auto probability) -> FixedPairs {
        using P = decltype(probability);
        bool d64 = typed.divergence().kind == Kind::f64, s64 = typed.share().kind == Kind::f64;
        if (d64)
            return s64 ? &take_fixed_pairs<P, double, double> : &take_fixed_pairs<P, double, float>;
        return s64 ? &take_fixed_pairs<P, float, double> : &take_fixed_pairs<P, float, float>;
    };
    return typed.prob().kind == Kind::f64 ? pick(double{}) : pick(float{});
}

// The same loop through the array fields. A pair whose reads the fields
// cannot vouch for (a column out of range, a target product that numpy's
// multiply could flag, such as a subnormal one) goes alone to the generic
// access, which reads, raises or warns for it exactly as indexing does; the
// pairs after it stay on the fields. Runs of pairs that the fixed-type loop
// takes go through it.
int apply_pairs_typed(TypedAccess &typed, const GenericAccess &generic, Run &run, int pm_dist_count,
                      int pair_count) {
    PendingPairs pending;
    FixedPairs fixed = fixed_pairs_for(typed);
    int idx_dist = 0, idx_pair = 0;
    while (pair_count > 0) {
        if (idx_pair == pair_count) {
            ++idx_dist;
            idx_pair = 0;
        }
        if (idx_dist >= pm_dist_count)
            break;
        if (fixed) {
            int status = fixed(typed, pending, run, pm_dist_count, pair_count, &idx_dist, &idx_pair);
            if (status == builder_interrupted)
                return status;
            if (status == python_may_have_run) {
                if (!typed.refresh())
                    return apply_pairs(generic, run, idx_dist, idx_pair, pm_dist_count, pair_count);
                fixed = fixed_pairs_for(typed);
                continue;
            }
            if (idx_dist >= pm_dist_count)
                break;
            if (idx_pair == pair_count)
                continue;
        }
        // One pair, in place.
        int pair = idx_pair++;
        npy_intp first, second;
        float kldiv_pair;
        if (!typed.column(idx_dist, pair, 0, &first) || !typed.column(idx_dist, pair, 1, &second) ||
            !typed.pair_target(idx_dist, pair, &kldiv_pair)) {
            pending.flush(typed, run);
            if (int failed_line = apply_pair(generic, run, idx_dist, pair))
                return failed_line;
            // A warning or a signal handler may have run Python code.
            if (!typed.refresh())
                return apply_pairs(generic, run, idx_dist, pair + 1, pm_dist_count, pair_count);
            fixed = fixed_pairs_for(typed);
            continue;
        }
        float p1 = typed.probability(idx_dist, first);
        float p2 = typed.probability(idx_dist, second);
        if (solver::groupable(p1, p2)) {
            pending.add(idx_dist, typed.out_at(idx_dist, first), typed.out_at(idx_dist, second), p1, p2, kldiv_pair);
            if (!pending.full())
                continue;
            int signals = run.check_signals(pending.flush(typed, run));
            if (signals < 0)
                return builder_interrupted;
            // A signal handler may have run Python code: read the fields again.
            if (signals > 0) {
                if (!typed.refresh())
                    return apply_pairs(generic, run, idx_dist, pair + 1, pm_dist_count, pair_count);
                fixed = fixed_pairs_for(typed);
            }
            continue;
        }
        // Alone, in order. A zero probability is reported to the
        // unraisable hook, which may run Python code: the pairs before it
        // are written first, and the arrays are read again after it.
        pending.flush(typed, run);
        bool flushed = (p1 == 0.0f && typed.flushed(idx_dist, first)) ||
                       (p2 == 0.0f && typed.flushed(idx_dist, second));
        PairUpdate update = solve_alone(run, p1, p2, kldiv_pair);
        run.tally(idx_dist, p1, update.first, flushed);
        if (p1 == 0.0f || p2 == 0.0f) {
            if (!typed.refresh() || !typed.column(idx_dist, pair, 0, &first) ||
                !typed.column(idx_dist, pair, 1, &second)) {
                if (int failed_line = store_pair(generic, idx_dist, pair, update))
                    return failed_line;
                return apply_pairs(generic, run, idx_dist, pair + 1, pm_dist_count, pair_count);
            }
            fixed = fixed_pairs_for(typed);
        }
        typed.store(idx_dist, first, update.first);
        typed.store(idx_dist, second, update.second);
    }
    pending.flush(typed, run);
    return 0;
}

// Integer and boolean matrices would truncate the new entries in the copy.
bool refuse_integer_matrix(PyArrayObject *prob_matrix) {
    PyArray_Descr *descr = PyArray_DESCR(prob_matrix);
    if (descr->kind != 'b' && descr->kind != 'i' && descr->kind != 'u')
        return false;
    Ref type_name = Ref::steal(PyObject_Str(reinterpret_cast<PyObject *>(descr)));
    if (type_name)
        PyErr_Format(PyExc_TypeError,
                     "prob_matrix must have a floating-point element type, got %U: the copy would truncate the "
                     "perturbed entries (convert it with prob_matrix.astype(float) first)",
                     type_name.get());
    return true;
}

PyObject *builder_failed(int failed_line) {
    common::add_traceback_entry(builder_name, failed_line, source_file);
    return nullptr;
}

}  // namespace

bool read_extent(PyArrayObject *array, const char *name, int axis, const char *what, int *extent) {
    PyObject *object = reinterpret_cast<PyObject *>(array);
    // Reachable only through the export table of a module whose initialisation has not finished.
    if (refuse_uninitialised())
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

PyArrayObject *_klmassdrift(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect, PyArrayObject *kldiv_vect_split,
                            PyArrayObject *pair_array, int max_iter, float eps) noexcept {
    PyObject *result = common::exception_barrier([&]() -> PyObject * {
        int pm_dist_count, pair_count;
        if (!read_extent(prob_matrix, "prob_matrix", 0, "rows", &pm_dist_count) ||
            !read_extent(pair_array, "pair_array", 1, "pairs per row", &pair_count) ||
            refuse_integer_matrix(prob_matrix))
            return builder_failed(builder_arguments);

        Ref pert_prob_matrix;
        {
            Ref copy_method = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(prob_matrix), name_copy));
            if (!copy_method)
                return builder_failed(builder_copy);
            pert_prob_matrix = Ref::steal(PyObject_Call(copy_method.get(), module_state().empty_tuple.get(), nullptr));
        }
        if (!pert_prob_matrix)
            return builder_failed(builder_copy);
        if (pert_prob_matrix.get() != Py_None && !PyObject_TypeCheck(pert_prob_matrix.get(), ndarray_type())) {
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(pert_prob_matrix.get())->tp_name,
                         ndarray_type()->tp_name);
            return builder_failed(builder_copy);
        }

        GenericAccess access(reinterpret_cast<PyObject *>(prob_matrix), reinterpret_cast<PyObject *>(kldiv_vect),
                             reinterpret_cast<PyObject *>(kldiv_vect_split), reinterpret_cast<PyObject *>(pair_array),
                             pert_prob_matrix.get());
        TypedAccess typed(reinterpret_cast<PyObject *>(prob_matrix), reinterpret_cast<PyObject *>(kldiv_vect),
                          reinterpret_cast<PyObject *>(kldiv_vect_split), reinterpret_cast<PyObject *>(pair_array),
                          pert_prob_matrix.get());
        Run run(max_iter, eps);
        int failed_line = typed.refresh() ? apply_pairs_typed(typed, access, run, pm_dist_count, pair_count)
                                          : apply_pairs(access, run, 0, 0, pm_dist_count, pair_count);
        if (failed_line == 0 && !run.warn_about_lost_shares())
            failed_line = builder_first_store;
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
        common::add_traceback_entry(construct_name, construct_call,
                                             source_file);
    return result;
}

}  // namespace massdrift::module
