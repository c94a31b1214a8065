// massdrift: the pair kernels, the perturbation builder and the two Python
// entry points KLMassDriftConstruct and KLMassDrift.
#include "common/arguments.hpp"
#include "common/barrier.hpp"
#include "common/capi_protocol.hpp"
#include "common/module_init.hpp"
#include "massdrift/pair_kernels.hpp"
#include "massdrift/typed_access.hpp"

// Only the array struct is read (shape, strides, data, element type): numpy's C
// function table is never imported.
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>

#include <climits>

namespace {

using massdrift_common::add_traceback_entry;
using massdrift_common::ParameterList;
using massdrift_common::GlobalRef;
using massdrift_common::InternedName;
using massdrift_common::module_state;
using massdrift_common::ModuleInit;
using massdrift_common::ndarray_type;
using massdrift_common::Ref;
using massdrift_kernels::PairUpdate;
using massdrift_typed::TypedAccess;

constexpr const char *source_file = "massdrift/massdrift";
constexpr const char *builder_name = "massdrift._klmassdrift";
constexpr const char *construct_name = "massdrift.KLMassDriftConstruct";
constexpr const char *drift_name = "massdrift.KLMassDrift";

// Source lines that tracebacks show for each statement.
namespace line {
// The pair loops return one of these numbers to say which step failed and 0 for success, so no
// constant used there may be 0. The lines of the method dispatch are kept in its own tables
// further down.
constexpr int builder_arguments = 61;
constexpr int builder_copy = 64;
constexpr int builder_first_probability = 71;
constexpr int builder_second_probability = 72;
constexpr int builder_pair_target = 76;
constexpr int builder_first_store = 83;
constexpr int builder_second_store = 84;
constexpr int construct_entry = 89;
constexpr int construct_call = 111;
constexpr int drift_entry = 114;
constexpr int drift_row_count = 150;
constexpr int drift_apportion_membership = 151;
constexpr int drift_apportion_unknown = 152;
constexpr int drift_partnering_membership = 153;
constexpr int drift_partnering_unknown = 154;
constexpr int drift_final_call = 172;
}  // namespace line

// Interned at initialisation; never released.
PyObject *name_prob_matrix, *name_kldiv_vect, *name_kldiv_vect_split, *name_pair_array, *name_max_iter, *name_eps,
    *name_kldiv_splitting_method, *name_kldiv_splitting_method_params, *name_partnering_method,
    *name_partnering_method_params, *name_copy;

// Each row ties a slot to its text. The slots are null until init.intern_names has run, which is
// why the entry points build their name arrays at call time and not as static data.
const InternedName interned_names[] = {
    {&name_prob_matrix, "prob_matrix"},
    {&name_kldiv_vect, "kldiv_vect"},
    {&name_kldiv_vect_split, "kldiv_vect_split"},
    {&name_pair_array, "pair_array"},
    {&name_max_iter, "max_iter"},
    {&name_eps, "eps"},
    {&name_kldiv_splitting_method, "kldiv_splitting_method"},
    {&name_kldiv_splitting_method_params, "kldiv_splitting_method_params"},
    {&name_partnering_method, "partnering_method"},
    {&name_partnering_method_params, "partnering_method_params"},
    {&name_copy, "copy"},
};

// The last index of a pair entry: [row, pair, 0] and [row, pair, 1].
GlobalRef int_zero, int_one;

// Set once the initialisation has bound everything. A failed one leaves it
// unset, and whoever took the module out of sys.modules meanwhile must not
// call through the slots it left empty.
bool initialised = false;

// A true result means that ImportError is already set, so a caller returns its failure value at
// once. The test has to come before any use of the sibling slots or of int_zero and int_one.
bool refuse_uninitialised() {
    if (initialised)
        return false;
    PyErr_SetString(PyExc_ImportError, "massdrift is not initialised");
    return true;
}

// Bound from the siblings at initialisation. Variables are read through their
// address at every use, so their owner's current value is what counts.
namespace sibling {
using ArrayFactory = PyArrayObject *(int, int);
float *DELTA_LB;
int *MAX_SPLIT_ATTEMPTS;
// Two levels of pointer: the slot holds the address of the owner's variable, and that variable
// holds the object. Reading *slot yields the current object without taking a reference, and the
// slot itself is null until bind_constants has run.
PyObject **PARTNERING_EQUAL, **PARTNERING_UNIFORM, **PARTNERING_DIRICHLET, **PARTNERING_METHODS;
PyObject **APPORTION_EQUAL, **DIVERG_RANDOM_SPLITTING_UNIFORM, **DIVERG_RANDOM_SPLITTING_DIRICHLET,
    **APPORTION_METHODS;
PyObject **ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT, **ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT,
    **ERR_MSG_UNKOWN_APPORTION_METHOD, **ERR_MSG_UNKOWN_PARTNERING_METHOD, **ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX,
    **ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT;
// These hold the function address itself, with one level of pointer less than the variables.
// dispatch steals what a factory returns, so a factory must hand over a new reference, or null
// with an exception set.
ArrayFactory *_diverg_split_equal, *_diverg_split_random_uniform, *_diverg_split_random_dirichlet;
ArrayFactory *_pair_sample_equal, *_pair_sample_uniform, *_pair_sample_dirichlet;
}  // namespace sibling

// ---------------------------------------------------------------------------
// Element access of the builder through the arrays' own Python indexing.

Ref python_int(int value) { return Ref::steal(PyLong_FromLong(value)); }

// (row, second) with a fresh int for the row.
Ref row_key(int row, PyObject *second) {
    Ref row_index = python_int(row);
    if (!row_index)
        return Ref();
    // PyTuple_Pack takes its own references to the items, so the row integer may be released on
    // return and the caller keeps its reference to second.
    return Ref::steal(PyTuple_Pack(2, row_index.get(), second));
}

// (row, pair, third) with fresh ints for row and pair.
Ref pair_key(int row, int pair, PyObject *third) {
    Ref row_index = python_int(row);
    Ref pair_index = python_int(pair);
    if (!row_index || !pair_index)
        return Ref();
    return Ref::steal(PyTuple_Pack(3, row_index.get(), pair_index.get(), third));
}

Ref get_item(PyObject *container, const Ref &key) {
    // An empty key means that building it failed and the exception is already set. Passing the
    // emptiness on lets callers nest row_key or pair_key in the call and test only the final
    // result.
    if (!key)
        return Ref();
    return Ref::steal(PyObject_GetItem(container, key.get()));
}

// Holds plain pointers and takes no references, so the caller must keep the five arrays alive for
// as long as this object is used. Each public method returns false with a Python exception set
// when a step fails. Probabilities are read from prob_matrix and results written to result, so a
// write does not change what a later pair reads as long as the two share no memory.
class GenericAccess {
public:
    GenericAccess(PyObject *prob_matrix, PyObject *kldiv_vect, PyObject *kldiv_vect_split, PyObject *pair_array,
                  PyObject *result) noexcept
        : prob_matrix_(prob_matrix), kldiv_vect_(kldiv_vect), kldiv_vect_split_(kldiv_vect_split),
          pair_array_(pair_array), result_(result) {}

    // prob_matrix[row, pair_array[row, pair, side]] in single precision.
    bool probability(int row, int pair, int side, float *value) const {
        // The column is used as the index just as the pair array returned it, without conversion
        // to a C integer. The matrix's own indexing therefore decides what is valid: with a numpy
        // array, -1 selects the last column and an index past the end raises IndexError.
        Ref column = pair_column(row, pair, side);
        if (!column)
            return false;
        Ref element = get_item(prob_matrix_, row_key(row, column.get()));
        return element && massdrift_common::convert_to_c_float(element.get(), value) == 0;
    }

    // kldiv_vect[row] * kldiv_vect_split[row, pair], multiplied at the
    // elements' own precision, then in single precision.
    bool pair_target(int row, int pair, float *value) const {
        Ref row_index = python_int(row);
        if (!row_index)
            return false;
        // The divergence is fetched before the share, so when both lookups would fail the caller
        // sees the error of the first one.
        Ref divergence = get_item(kldiv_vect_, row_index);
        if (!divergence)
            return false;
        Ref pair_index = python_int(pair);
        if (!pair_index)
            return false;
        Ref share = get_item(kldiv_vect_split_, row_key(row, pair_index.get()));
        if (!share)
            return false;
        // The conversion to float comes once, after the multiplication. Narrowing both factors
        // first would round them separately and could change the last bits of the target.
        Ref product = Ref::steal(PyNumber_Multiply(divergence.get(), share.get()));
        return product && massdrift_common::convert_to_c_float(product.get(), value) == 0;
    }

    // result[row, pair_array[row, pair, side]] = value, as a Python float.
    bool store(int row, int pair, int side, float value) const {
        // Widening a float to a double is exact, so the Python float carries the same value. Any
        // narrowing after that is done by the result array when it stores the number in its own
        // element type.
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
        // Any side other than 0 selects index 1. The callers pass 0 for the first member of a pair
        // and 1 for the second.
        return get_item(pair_array_, pair_key(row, pair, side == 0 ? int_zero.get() : int_one.get()));
    }

    PyObject *prob_matrix_;
    PyObject *kldiv_vect_;
    PyObject *kldiv_vect_split_;
    PyObject *pair_array_;
    PyObject *result_;
};

// The two writes of a pair; 0, or the source line of the step that failed.
template <class Access>
int store_pair(const Access &access, int idx_dist, int idx_pair, PairUpdate update) {
    // The two writes are not atomic: if the second fails, the first stays in the result, and
    // _klmassdrift then drops the whole copy. When both sides name the same column, the second
    // value is the one that remains.
    if (!access.store(idx_dist, idx_pair, 0, update.first))
        return line::builder_first_store;
    if (!access.store(idx_dist, idx_pair, 1, update.second))
        return line::builder_second_store;
    return 0;
}

// Row by row, pair by pair from (start_dist, start_pair); 0, or the source
// line of the step that failed.
template <class Access>
int apply_pairs(const Access &access, int start_dist, int start_pair, int pm_dist_count, int pair_count,
                int max_iter, float eps) {
    for (int idx_dist = start_dist; idx_dist < pm_dist_count; ++idx_dist) {
        // Only the first row starts at start_pair; later rows start at 0. From (2, 3) with five
        // pairs per row the order is (2, 3), (2, 4), (3, 0) and so on. A start_pair equal to
        // pair_count is allowed: from (2, 5) the inner loop is empty for row 2 and work goes on at
        // (3, 0).
        for (int idx_pair = idx_dist == start_dist ? start_pair : 0; idx_pair < pair_count; ++idx_pair) {
            float p1, p2, kldiv_pair;
            if (!access.probability(idx_dist, idx_pair, 0, &p1))
                return line::builder_first_probability;
            if (!access.probability(idx_dist, idx_pair, 1, &p2))
                return line::builder_second_probability;
            // The three values are filled only by successful reads, so none of them may be used
            // before its check. All of them are read before the pair is solved and written.
            if (!access.pair_target(idx_dist, idx_pair, &kldiv_pair))
                return line::builder_pair_target;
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
    // The arrays are members, so this number sets the stack use of apply_pairs_typed. With an
    // 8-byte npy_intp one Target takes 24 bytes and the 256 targets take 6144.
    static constexpr int capacity = 256;

    bool full() const { return count_ == capacity; }

    // There is no bounds check here, so the caller must flush as soon as full() is true. With 256
    // slots the last valid add happens at count_ 255 and raises it to 256. The columns are stored
    // already resolved, so flush does not look at the pair array again.
    void add(npy_intp row, npy_intp first, npy_intp second, float p1, float p2, float kldiv_pair) {
        target_[count_] = Target{row, first, second};
        input_[count_] = massdrift_kernels::PairInput{p1, p2, kldiv_pair};
        ++count_;
    }

    // Solves the first count_ inputs in one call, then writes them in the order they were added,
    // first side before second. Resetting count_ makes the slots reusable without clearing them.
    // With nothing pending the write loop does not run, so callers flush without testing for it.
    void flush(const TypedAccess &typed, int max_iter, float eps) {
        massdrift_kernels::solve_pairs(input_, update_, count_, max_iter, eps);
        for (int k = 0; k < count_; ++k) {
            typed.store(target_[k].row, target_[k].first, update_[k].first);
            typed.store(target_[k].row, target_[k].second, update_[k].second);
        }
        count_ = 0;
    }

private:
    // The place in the result for the input and update of the same index. The three arrays run in
    // parallel and share count_.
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
    // Pairs wait here between passes of the loop and across row ends. Every way out of this
    // function has to flush first, or the waiting pairs would be left out of the result.
    PendingPairs pending;
    for (int idx_dist = 0; idx_dist < pm_dist_count; ++idx_dist) {
        for (int idx_pair = 0; idx_pair < pair_count; ++idx_pair) {
            npy_intp first, second;
            float kldiv_pair;
            // The reads run from left to right and stop at the first that fails. first and second
            // are set only after both column calls succeed, and nothing is written for this pair
            // until all three reads have.
            if (!typed.column(idx_dist, idx_pair, 0, &first) || !typed.column(idx_dist, idx_pair, 1, &second) ||
                !typed.pair_target(idx_dist, idx_pair, &kldiv_pair)) {
                // The waiting pairs are earlier than this one, so they are written before the
                // generic loop takes over. Written afterwards they would overwrite newer values in
                // a shared column. The generic loop repeats this pair from its first read, since
                // none of it has been solved.
                pending.flush(typed, max_iter, eps);
                return apply_pairs(generic, idx_dist, idx_pair, pm_dist_count, pair_count, max_iter, eps);
            }
            float p1 = typed.probability(idx_dist, first);
            float p2 = typed.probability(idx_dist, second);
            // Only groupable pairs may be delayed. They are solved at the next flush, which comes
            // when the group is full, when a pair has to be handled alone or through the generic
            // access, or at the end of the loop.
            if (massdrift_kernels::groupable(p1, p2)) {
                pending.add(idx_dist, first, second, p1, p2, kldiv_pair);
                // Flushing right after the add that fills the group keeps count_ below capacity
                // whenever add is entered.
                if (pending.full())
                    pending.flush(typed, max_iter, eps);
                continue;
            }
            // Alone, in order. A zero probability is reported to the
            // unraisable hook, which may run Python code: the pairs before it
            // are written first, and the arrays are read again after it.
            pending.flush(typed, max_iter, eps);
            PairUpdate update = massdrift_kernels::solve_pair(p1, p2, kldiv_pair, max_iter, eps);
            // Only a zero probability triggers the second look, and the comparison also holds for
            // -0.0. refresh() comes first so that the columns are looked up in the arrays as they
            // are now. The probabilities are not read again, because update has already been
            // computed from the values before the report.
            if ((p1 == 0.0f || p2 == 0.0f) &&
                (!typed.refresh() || !typed.column(idx_dist, idx_pair, 0, &first) ||
                 !typed.column(idx_dist, idx_pair, 1, &second))) {
                // The update is stored through the generic access and the pair is not solved
                // again, which would report the zero a second time. The loop then resumes at
                // idx_pair + 1, which may equal pair_count; apply_pairs then moves straight on to
                // the next row.
                if (int failed_line = store_pair(generic, idx_dist, idx_pair, update))
                    return failed_line;
                return apply_pairs(generic, idx_dist, idx_pair + 1, pm_dist_count, pair_count, max_iter, eps);
            }
            // Reached by pairs without a zero, whose columns are still those read above, and by
            // pairs with a zero whose columns were looked up again.
            typed.store(idx_dist, first, update.first);
            typed.store(idx_dist, second, update.second);
        }
    }
    // Writes the last, partly filled group. With 600 groupable pairs in a row, two full groups of
    // 256 are flushed inside the loop and the remaining 88 here.
    pending.flush(typed, max_iter, eps);
    return 0;
}

// Extent of `axis` as a C int; the array must have that axis.
bool read_extent(PyArrayObject *array, const char *name, int axis, const char *what, int *extent) {
    PyObject *object = reinterpret_cast<PyObject *>(array);
    // Reachable only through the export table of a module whose initialisation has not finished.
    if (refuse_uninitialised())
        return false;
    // The C-level functions can be called with any pointer, so null, None and objects of other
    // types are turned into a TypeError before the array macros read the struct. The message
    // adapts to the axis: axis 0 asks for at least 1 dimension, axis 1 for at least 2 dimensions.
    if (!object || !PyObject_TypeCheck(object, ndarray_type())) {
        PyErr_Format(PyExc_TypeError, "%s must be a %.200s with at least %d dimension%s, not %.200s", name,
                     ndarray_type()->tp_name, axis + 1, axis == 0 ? "" : "s",
                     object ? Py_TYPE(object)->tp_name : "NULL");
        return false;
    }
    // PyArray_DIM does not check its axis, so the number of dimensions must be known to exceed
    // axis before the extent is read.
    int ndim = PyArray_NDIM(array);
    if (ndim <= axis) {
        PyErr_Format(PyExc_ValueError, "%s must have at least %d dimension%s, got %d", name, axis + 1,
                     axis == 0 ? "" : "s", ndim);
        return false;
    }
    npy_intp size = PyArray_DIM(array, axis);
    // The loops count with int, so 2147483647 is accepted and 2147483648 raises OverflowError.
    // Without the test the cast below would change the value.
    if (size > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s has %zd %s, more than a C int can hold", name,
                     static_cast<Py_ssize_t>(size), what);
        return false;
    }
    *extent = static_cast<int>(size);
    return true;
}

// Expects the exception to be set already; it adds the traceback entry and gives the null that the
// caller returns.
PyObject *builder_failed(int failed_line) {
    add_traceback_entry(builder_name, failed_line, source_file);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// C-level functions of the export table.

namespace massdrift_capi {

PyArrayObject *_klmassdrift(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect, PyArrayObject *kldiv_vect_split,
                            PyArrayObject *pair_array, int max_iter, float eps) noexcept {
    // The function is noexcept, so a C++ exception that left it would end the process; the whole
    // body therefore runs inside the barrier.
    PyObject *result = massdrift_common::exception_barrier([&]() -> PyObject * {
        int pm_dist_count, pair_count;
        // The number of rows comes from prob_matrix and the number of pairs from axis 1 of
        // pair_array. The extents of the other arrays are not compared here: an index they do not
        // have is met during the element reads.
        if (!read_extent(prob_matrix, "prob_matrix", 0, "rows", &pm_dist_count) ||
            !read_extent(pair_array, "pair_array", 1, "pairs per row", &pair_count))
            return builder_failed(line::builder_arguments);

        Ref pert_prob_matrix;
        {
            // The copy is made by looking up and calling the object's own copy attribute, so an
            // ndarray subclass that overrides it is respected. The inner braces release the bound
            // method before the result is examined.
            Ref copy_method = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(prob_matrix), name_copy));
            if (!copy_method)
                return builder_failed(line::builder_copy);
            pert_prob_matrix = Ref::steal(PyObject_Call(copy_method.get(), module_state().empty_tuple.get(), nullptr));
        }
        if (!pert_prob_matrix)
            return builder_failed(line::builder_copy);
        // An overridden copy method may return anything, so the type is checked before the result
        // is used as an array. None passes this test, and the first attempt to store a pair in it
        // then raises TypeError.
        if (pert_prob_matrix.get() != Py_None && !PyObject_TypeCheck(pert_prob_matrix.get(), ndarray_type())) {
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(pert_prob_matrix.get())->tp_name,
                         ndarray_type()->tp_name);
            return builder_failed(line::builder_copy);
        }

        GenericAccess access(reinterpret_cast<PyObject *>(prob_matrix), reinterpret_cast<PyObject *>(kldiv_vect),
                             reinterpret_cast<PyObject *>(kldiv_vect_split), reinterpret_cast<PyObject *>(pair_array),
                             pert_prob_matrix.get());
        TypedAccess typed(reinterpret_cast<PyObject *>(prob_matrix), reinterpret_cast<PyObject *>(kldiv_vect),
                          reinterpret_cast<PyObject *>(kldiv_vect_split), reinterpret_cast<PyObject *>(pair_array),
                          pert_prob_matrix.get());
        // Both access objects cover the same five arrays. When refresh() succeeds the typed loop
        // starts and may hand over to the generic one part way; when it does not, the generic loop
        // does the whole work from pair (0, 0).
        int failed_line = typed.refresh()
                              ? apply_pairs_typed(typed, access, pm_dist_count, pair_count, max_iter, eps)
                              : apply_pairs(access, 0, 0, pm_dist_count, pair_count, max_iter, eps);
        if (failed_line != 0)
            return builder_failed(failed_line);
        // release() hands the reference to the caller. On the failure returns above the Ref still
        // owns the copy, so a partly updated matrix is dropped and not returned.
        return pert_prob_matrix.release();
    });
    return reinterpret_cast<PyArrayObject *>(result);
}

PyArrayObject *KLMassDriftConstruct(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect,
                                    PyArrayObject *kldiv_vect_split, PyArrayObject *pair_array, int max_iter, float eps,
                                    int /* skip_dispatch */) noexcept {
    // The exception and the builder's own traceback entry are already in place when this returns
    // null, so only the entry for the calling statement is added.
    PyArrayObject *result = _klmassdrift(prob_matrix, kldiv_vect, kldiv_vect_split, pair_array, max_iter, eps);
    if (!result)
        add_traceback_entry(construct_name, line::construct_call, source_file);
    return result;
}

}  // namespace massdrift_capi

namespace {

// ---------------------------------------------------------------------------
// The method-driven entry.

// Raises Exception(message), or Exception() for a null message.
void raise_validation_error(PyObject *message) {
    // The exception object is created first and then raised under its own type. If creating it
    // fails, the error from that failure stays set, so the caller finds an exception in either
    // case.
    Ref exception = Ref::steal(message ? PyObject_CallOneArg(PyExc_Exception, message)
                                       : PyObject_CallNoArgs(PyExc_Exception));
    if (exception)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.get())), exception.get());
}

// Exception(message) unless `array` is an ndarray with at least `ndim` axes
// (exactly `ndim` when `exact`).
bool has_shape(PyArrayObject *array, int ndim, bool exact, PyObject *message) {
    PyObject *object = reinterpret_cast<PyObject *>(array);
    // The type test must come first, because PyArray_NDIM reads the array struct. The exact form
    // accepts only ndim axes, as for the matrix; the other form lets kldiv_vect have further axes
    // after its first.
    if (object && PyObject_TypeCheck(object, ndarray_type()) &&
        (exact ? PyArray_NDIM(array) == ndim : PyArray_NDIM(array) >= ndim))
        return true;
    raise_validation_error(message);
    return false;
}

// 1 when `value` is in the container bound at `slot`, 0 when not, -1 on error.
int is_member(PyObject *value, PyObject **slot) {
    // The slot is read at each call, so a container replaced by its owner takes effect at the next
    // check. PySequence_Contains may run Python comparison code and can therefore fail.
    Ref container = Ref::borrow(*slot);
    return PySequence_Contains(container.get(), value);
}

// Python's == with the caller's value on the left; -1 on error.
int equals(PyObject *value, PyObject **slot) {
    Ref identifier = Ref::borrow(*slot);
    // PyObject_RichCompareBool treats the same object as equal without calling its comparison
    // method; otherwise the == of the operands decides.
    return PyObject_RichCompareBool(value, identifier.get(), Py_EQ);
}

struct Dispatch {
    PyObject **identifier;
    sibling::ArrayFactory **function;
    int test_line;  // the call reports the next line
};

// Calls the function of the first identifier equal to `method`. Null `result`
// with 0 returned: none matched; -1: a test or the call failed at *failed_line.
int dispatch(PyObject *method, const Dispatch (&table)[3], int first, int second, Ref *result, int *failed_line) {
    // The rows are tried in order and the first match ends the search, so two identifiers that
    // compare equal would select the earlier function.
    for (const Dispatch &entry : table) {
        int equal = equals(method, entry.identifier);
        if (equal < 0) {
            *failed_line = entry.test_line;
            return -1;
        }
        if (!equal)
            continue;
        *result = Ref::steal(reinterpret_cast<PyObject *>((*entry.function)(first, second)));
        // A null from the factory is taken as a failure with the exception already set. It must
        // return -1 here, because a null result together with 0 means that no row matched.
        if (!*result) {
            *failed_line = entry.test_line + 1;
            return -1;
        }
        return 0;
    }
    return 0;
}

PyObject *drift_failed(int failed_line) {
    add_traceback_entry(drift_name, failed_line, source_file);
    return nullptr;
}

PyObject *klmassdrift_by_methods(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect, PyObject *splitting_method,
                                 PyObject *partnering_method, int max_iter, float eps) {
    // This guard comes before the sibling messages are read, since
    // *sibling::ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX would dereference a null slot in a module
    // that has not finished its initialisation.
    if (refuse_uninitialised())
        return drift_failed(line::drift_row_count);
    // The shapes are checked first because the PyArray_DIM calls below rely on them: prob_matrix
    // needs axes 0 and 1, kldiv_vect needs axis 0.
    if (!has_shape(prob_matrix, 2, true, *sibling::ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX) ||
        !has_shape(kldiv_vect, 1, false, *sibling::ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT))
        return drift_failed(line::drift_row_count);
    // Each row of the matrix needs its own divergence. A matrix of shape (4, 7) with a kldiv_vect
    // of length 3 ends here with an Exception that carries no message.
    if (PyArray_DIM(prob_matrix, 0) != PyArray_DIM(kldiv_vect, 0)) {
        raise_validation_error(nullptr);
        return drift_failed(line::drift_row_count);
    }
    int pm_dist_count, pm_dist_length;
    if (!read_extent(prob_matrix, "prob_matrix", 0, "rows", &pm_dist_count) ||
        !read_extent(prob_matrix, "prob_matrix", 1, "columns", &pm_dist_length))
        return drift_failed(line::drift_row_count);

    // Both methods are checked before either factory is called, so an unknown partnering method is
    // reported without a split having been made. A result of 0 needs an exception raised here; for
    // -1 the comparison has already set one, which is kept.
    int member = is_member(splitting_method, sibling::APPORTION_METHODS);
    if (member <= 0) {
        if (member == 0)
            raise_validation_error(*sibling::ERR_MSG_UNKOWN_APPORTION_METHOD);
        return drift_failed(member < 0 ? line::drift_apportion_membership : line::drift_apportion_unknown);
    }
    member = is_member(partnering_method, sibling::PARTNERING_METHODS);
    if (member <= 0) {
        if (member == 0)
            raise_validation_error(*sibling::ERR_MSG_UNKOWN_PARTNERING_METHOD);
        return drift_failed(member < 0 ? line::drift_partnering_membership : line::drift_partnering_unknown);
    }
    // Floor division; the row length is never negative.
    int pair_count = pm_dist_length / 2;

    // A function-local static is filled on the first call that reaches this line. By then the
    // guard at the top has passed, so the identifier slots copied into the rows are bound. Filled
    // at load time, the rows would hold null identifiers.
    static const Dispatch apportioning[3] = {
        {sibling::APPORTION_EQUAL, &sibling::_diverg_split_equal, 157},
        {sibling::DIVERG_RANDOM_SPLITTING_UNIFORM, &sibling::_diverg_split_random_uniform, 159},
        {sibling::DIVERG_RANDOM_SPLITTING_DIRICHLET, &sibling::_diverg_split_random_dirichlet, 161},
    };
    static const Dispatch pair_drawing[3] = {
        {sibling::PARTNERING_EQUAL, &sibling::_pair_sample_equal, 165},
        {sibling::PARTNERING_UNIFORM, &sibling::_pair_sample_uniform, 167},
        {sibling::PARTNERING_DIRICHLET, &sibling::_pair_sample_dirichlet, 169},
    };
    // The split is always made before the pairs are drawn.
    Ref kldiv_vect_split, pair_array;
    int failed_line = 0;
    // The factories take different second arguments: the split gets the number of pairs, the
    // drawing gets the row length. For a matrix of shape (4, 7) pair_count is 3, so the calls are
    // (4, 3) and (4, 7). If the first dispatch fails, the || skips the second and failed_line
    // belongs to the split.
    if (dispatch(splitting_method, apportioning, pm_dist_count, pair_count, &kldiv_vect_split, &failed_line) < 0 ||
        dispatch(partnering_method, pair_drawing, pm_dist_count, pm_dist_length, &pair_array, &failed_line) < 0)
        return drift_failed(failed_line);
    if (pair_array.get() == Py_None) {
        PyErr_Format(PyExc_NotImplementedError,
                     "partnering method %R draws no pair array: it is not implemented, use another of %R",
                     partnering_method, *sibling::PARTNERING_METHODS);
        return drift_failed(pair_drawing[2].test_line + 1);
    }
    // Membership and equality are separate tests, so a method can be in the container and still
    // match no row, for example after the container was extended. Its result is then null, and the
    // split is named first if both are missing.
    const char *unbound = !kldiv_vect_split ? "kldiv_vect_split" : !pair_array ? "pair_array" : nullptr;
    if (unbound) {
        PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", unbound);
        return drift_failed(line::drift_final_call);
    }
    // The builder borrows the split and the pair array; the two Refs own them until this function
    // returns. The result is a new reference that passes on to the caller.
    PyArrayObject *result = massdrift_capi::_klmassdrift(
        prob_matrix, kldiv_vect, reinterpret_cast<PyArrayObject *>(kldiv_vect_split.get()),
        reinterpret_cast<PyArrayObject *>(pair_array.get()), max_iter, eps);
    if (!result)
        return drift_failed(line::drift_final_call);
    return reinterpret_cast<PyObject *>(result);
}

}  // namespace

namespace massdrift_capi {

// The parameter dictionaries are accepted for callers' sake and never read.
PyArrayObject *KLMassDrift(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect, PyObject *kldiv_splitting_method,
                           PyObject * /* kldiv_splitting_method_params */, PyObject *partnering_method,
                           PyObject * /* partnering_method_params */, int max_iter, float eps,
                           int /* skip_dispatch */) noexcept {
    return reinterpret_cast<PyArrayObject *>(massdrift_common::exception_barrier([&]() -> PyObject * {
        return klmassdrift_by_methods(prob_matrix, kldiv_vect, kldiv_splitting_method, partnering_method, max_iter,
                                      eps);
    }));
}

}  // namespace massdrift_capi

namespace {

// ---------------------------------------------------------------------------
// Python entry points.

constexpr const char *construct_doc =
    "\n"
    "  Function for running the Mass Drift on the input probability\n"
    "  matrix.\n"
    "  \n"
    "  Inputs:\n"
    "          prob_matrix       -  matrix of probability vectors, each vector is a discrete\n"
    "                               probability distribution\n"
    "  \n"
    "          kldiv_vect        -  array of KL-divergence values for each corresponding\n"
    "                               probability distribution from probmatrix\n"
    "  \n"
    "          kldiv_vect_split  -  shares of the KL-divergence of each probability distribution\n"
    "                               assigned to its probability pairs\n"
    "  \n"
    "          pair_array        -  3D array containing indices of probability pairs\n"
    "                               for each distribution\n"
    "  \n"
    "          maxiter           -  maximal number of iterations in the rootfinder algorithm.\n"
    "  \n"
    "          eps               -  error threshold in the rootfinder algorithm.\n"
    "  ";

constexpr const char *drift_doc =
    "\n"
    "  Mass Drift Function for running the Mass Drift on the input probability\n"
    "  matrix.\n"
    "  \n"
    "  Inputs:\n"
    "          prob_matrix                     -  matrix of probability vectors, each vector is a discrete\n"
    "                                             probability distribution\n"
    "  \n"
    "          kldiv_vect                      -  array of KL-divergence values for each corresponding\n"
    "                                             probability distribution from probmatrix\n"
    "  \n"
    "          kldiv_splitting_method          -  identifier of the KL-divergence splitting method\n"
    "  \n"
    "          kldiv_splitting_method_params   -  dictionary of parameters for the KL-div splitting method\n"
    "  \n"
    "          partnering_method               -  identifier of the method that draws the probability pairs\n"
    "  \n"
    "          pair_sample_method_params       -  dictionary of parameters for the partnering method\n"
    "  \n"
    "          maxiter                         -  maximal number of iterations in the rootfinder algorithm.\n"
    "  \n"
    "          eps                             -  error threshold in the rootfinder algorithm.\n"
    "  ";

PyObject *py_klmassdrift_construct(PyObject *, PyObject *args, PyObject *kwds) {
    return massdrift_common::exception_barrier([&]() -> PyObject * {
        // The order of the names fixes the positions in values: 0 to 3 are the arrays, 4 is
        // max_iter and 5 is eps. A new parameter shifts the indices used below.
        PyObject *const names[6] = {name_prob_matrix, name_kldiv_vect, name_kldiv_vect_split,
                                    name_pair_array,  name_max_iter,   name_eps};
        const ParameterList parameters{"KLMassDriftConstruct", names, 6};
        PyObject *values[6];
        int max_iter;
        float eps;
        // The two numbers are converted before the arrays are checked, so a call with both a bad
        // max_iter and a wrong prob_matrix reports max_iter. values, max_iter and eps are valid
        // only once this whole condition is false.
        if (refuse_uninitialised() || massdrift_common::collect_arguments(parameters, args, kwds, values) < 0 ||
            massdrift_common::convert_to_c_int(values[4], &max_iter) < 0 ||
            massdrift_common::convert_to_c_float(values[5], &eps) < 0) {
            add_traceback_entry(construct_name, line::construct_entry, source_file);
            return nullptr;
        }
        static constexpr const char *array_names[4] = {"prob_matrix", "kldiv_vect", "kldiv_vect_split",
                                                        "pair_array"};
        for (int i = 0; i < 4; ++i)
            if (!massdrift_common::argument_has_type(values[i], ndarray_type(), array_names[i], false))
                return nullptr;
        PyArrayObject *arrays[4];
        for (int i = 0; i < 4; ++i)
            arrays[i] = reinterpret_cast<PyArrayObject *>(values[i]);
        PyArrayObject *result =
            massdrift_capi::KLMassDriftConstruct(arrays[0], arrays[1], arrays[2], arrays[3], max_iter, eps, 0);
        if (!result) {
            add_traceback_entry(construct_name, line::construct_entry, source_file);
            return nullptr;
        }
        return reinterpret_cast<PyObject *>(result);
    });
}

PyObject *py_klmassdrift(PyObject *, PyObject *args, PyObject *kwds) {
    return massdrift_common::exception_barrier([&]() -> PyObject * {
        PyObject *const names[8] = {name_prob_matrix,       name_kldiv_vect,
                                    name_kldiv_splitting_method, name_kldiv_splitting_method_params,
                                    name_partnering_method, name_partnering_method_params,
                                    name_max_iter,          name_eps};
        const ParameterList parameters{"KLMassDrift", names, 8};
        PyObject *values[8];
        int max_iter;
        float eps;
        if (refuse_uninitialised() || massdrift_common::collect_arguments(parameters, args, kwds, values) < 0 ||
            massdrift_common::convert_to_c_int(values[6], &max_iter) < 0 ||
            massdrift_common::convert_to_c_float(values[7], &eps) < 0) {
            add_traceback_entry(drift_name, line::drift_entry, source_file);
            return nullptr;
        }
        struct Check {
            PyTypeObject *type;
            const char *name;
            bool exact;
        };
        // The rows stand in the order of values[0] to values[5], and the loop relies on that.
        // Arrays are checked with exact false, the method names and parameter dictionaries with
        // exact true.
        const Check checks[6] = {
            {ndarray_type(), "prob_matrix", false},
            {ndarray_type(), "kldiv_vect", false},
            {&PyUnicode_Type, "kldiv_splitting_method", true},
            {&PyDict_Type, "kldiv_splitting_method_params", true},
            {&PyUnicode_Type, "partnering_method", true},
            {&PyDict_Type, "partnering_method_params", true},
        };
        for (int i = 0; i < 6; ++i)
            if (!massdrift_common::argument_has_type(values[i], checks[i].type, checks[i].name, checks[i].exact))
                return nullptr;
        PyArrayObject *result = massdrift_capi::KLMassDrift(
            reinterpret_cast<PyArrayObject *>(values[0]), reinterpret_cast<PyArrayObject *>(values[1]), values[2],
            values[3], values[4], values[5], max_iter, eps, 0);
        if (!result) {
            add_traceback_entry(drift_name, line::drift_entry, source_file);
            return nullptr;
        }
        return reinterpret_cast<PyObject *>(result);
    });
}

// METH_KEYWORDS makes the interpreter call these functions with a third argument, so their type
// differs from PyCFunction. The step through void (*)() keeps compilers from warning about the
// cast. The row of nulls ends the table.
PyMethodDef massdrift_methods[] = {
    {"KLMassDriftConstruct", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_klmassdrift_construct)),
     METH_VARARGS | METH_KEYWORDS, construct_doc},
    {"KLMassDrift", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_klmassdrift)),
     METH_VARARGS | METH_KEYWORDS, drift_doc},
    {nullptr, nullptr, 0, nullptr}};

// The size of -1 tells Python that the module keeps its state in global variables, as the names,
// slots and flag above do, and so cannot be set up again for a sub-interpreter.
PyModuleDef massdrift_module = {
    PyModuleDef_HEAD_INIT, "massdrift", nullptr, -1, massdrift_methods, nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Initialisation.

struct ExportEntry {
    const char *name;
    void *address;
    const char *signature;
};

template <class Function>
ExportEntry exported(const char *name, Function *address, const char *signature) {
    // The cast to void * drops the function's type. The signature text is then the only record of
    // it, and it has to be changed by hand together with the function.
    return ExportEntry{name, reinterpret_cast<void *>(address), signature};
}

bool export_functions(PyObject *module) {
    using namespace massdrift_kernels;
    using namespace massdrift_capi;
    const ExportEntry entries[] = {
        exported("_f", &_f, "float (float, float, float, float)"),
        exported("_df", &_df, "float (float, float, float)"),
        exported("_delta_lower_bound", &_delta_lower_bound, "float (float, float, float)"),
        exported("_rootfinder", &_rootfinder, "float (float, float, float, int, float)"),
        exported("_klmassdrift", &_klmassdrift,
                 "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyArrayObject *, PyArrayObject *, int, float)"),
        exported("KLMassDriftConstruct", &KLMassDriftConstruct,
                 "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyArrayObject *, PyArrayObject *, int, float, "
                 "int __pyx_skip_dispatch)"),
        exported("KLMassDrift", &KLMassDrift,
                 "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyObject *, PyObject *, PyObject *, PyObject *, "
                 "int, float, int __pyx_skip_dispatch)"),
    };
    // Entries are published one at a time and a failure stops the loop, leaving the earlier ones
    // on the module. The caller treats that as a failed initialisation.
    for (const ExportEntry &entry : entries)
        if (massdrift_common::capi_export_pointer(module, entry.name, entry.address, entry.signature) < 0)
            return false;
    return true;
}

bool bind_constants(PyObject *module) {
    using massdrift_common::capi_import_variable;
    using namespace sibling;
    // The && chain stops at the first name that cannot be bound, so the slots after it stay null.
    // That is one reason why the entry points test initialised before they follow a slot.
    return capi_import_variable(module, "DELTA_LB", "float", &DELTA_LB) == 0 &&
           capi_import_variable(module, "MAX_SPLIT_ATTEMPTS", "int", &MAX_SPLIT_ATTEMPTS) == 0 &&
           capi_import_variable(module, "PARTNERING_EQUAL", "PyObject *", &PARTNERING_EQUAL) == 0 &&
           capi_import_variable(module, "PARTNERING_UNIFORM", "PyObject *", &PARTNERING_UNIFORM) == 0 &&
           capi_import_variable(module, "PARTNERING_DIRICHLET", "PyObject *", &PARTNERING_DIRICHLET) == 0 &&
           capi_import_variable(module, "PARTNERING_METHODS", "PyObject *", &PARTNERING_METHODS) == 0 &&
           capi_import_variable(module, "APPORTION_EQUAL", "PyObject *", &APPORTION_EQUAL) == 0 &&
           capi_import_variable(module, "DIVERG_RANDOM_SPLITTING_UNIFORM", "PyObject *",
                                &DIVERG_RANDOM_SPLITTING_UNIFORM) == 0 &&
           capi_import_variable(module, "DIVERG_RANDOM_SPLITTING_DIRICHLET", "PyObject *",
                                &DIVERG_RANDOM_SPLITTING_DIRICHLET) == 0 &&
           capi_import_variable(module, "APPORTION_METHODS", "PyObject *", &APPORTION_METHODS) == 0;
}

bool bind_errors(PyObject *module) {
    using massdrift_common::capi_import_variable;
    using namespace sibling;
    return capi_import_variable(module, "ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT", "PyObject *",
                                &ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT) == 0 &&
           capi_import_variable(module, "ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT", "PyObject *",
                                &ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT) == 0 &&
           capi_import_variable(module, "ERR_MSG_UNKOWN_APPORTION_METHOD", "PyObject *",
                                &ERR_MSG_UNKOWN_APPORTION_METHOD) == 0 &&
           capi_import_variable(module, "ERR_MSG_UNKOWN_PARTNERING_METHOD", "PyObject *",
                                &ERR_MSG_UNKOWN_PARTNERING_METHOD) == 0 &&
           capi_import_variable(module, "ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX", "PyObject *",
                                &ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX) == 0 &&
           capi_import_variable(module, "ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT", "PyObject *",
                                &ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT) == 0;
}

// Must describe the same type as sibling::ArrayFactory. The six factories of apportion and
// partnering are bound with this one text.
constexpr const char *array_factory_signature = "PyArrayObject *(int, int)";

bool bind_apportion(PyObject *module) {
    using massdrift_common::capi_import_function;
    using namespace sibling;
    return capi_import_function(module, "_diverg_split_equal", array_factory_signature, &_diverg_split_equal) == 0 &&
           capi_import_function(module, "_diverg_split_random_uniform", array_factory_signature,
                                &_diverg_split_random_uniform) == 0 &&
           capi_import_function(module, "_diverg_split_random_dirichlet", array_factory_signature,
                                &_diverg_split_random_dirichlet) == 0;
}

bool bind_partnering(PyObject *module) {
    using massdrift_common::capi_import_function;
    using namespace sibling;
    return capi_import_function(module, "_pair_sample_equal", array_factory_signature, &_pair_sample_equal) == 0 &&
           capi_import_function(module, "_pair_sample_uniform", array_factory_signature, &_pair_sample_uniform) ==
               0 &&
           capi_import_function(module, "_pair_sample_dirichlet", array_factory_signature,
                                &_pair_sample_dirichlet) == 0;
}

// Each module is imported by absolute name and released once its rows are bound.
bool bind_siblings() {
    // The function pointer lets modules with different kinds of bindings go through the same loop.
    // The rows are worked off in this order.
    const struct {
        const char *name;
        bool (*bind)(PyObject *);
    } siblings[] = {
        {"constants", bind_constants},
        {"errors", bind_errors},
        {"apportion", bind_apportion},
        {"partnering", bind_partnering},
    };
    for (const auto &entry : siblings) {
        // The reference is held for one pass of the loop, which covers the binding call, and is
        // dropped whether that call succeeds or not.
        Ref module = Ref::steal(massdrift_common::capi_import_module(entry.name));
        if (!module || !entry.bind(module.get()))
            return false;
    }
    return true;
}

bool create_integers() {
    // Both integers are set before either is tested. If one cannot be created its get() is null,
    // the function returns false and the initialisation fails, so pair_column is not reached with
    // a null index.
    int_zero.set(Ref::steal(PyLong_FromLong(0)));
    int_one.set(Ref::steal(PyLong_FromLong(1)));
    return int_zero.get() && int_one.get();
}

}  // namespace

// Set by an embedding host that runs this module as its main module.
extern "C" {
__attribute__((visibility("default"))) int massdrift_module_is_main = 0;
}

PyMODINIT_FUNC PyInit_massdrift(void) {
    return massdrift_common::exception_barrier([]() -> PyObject * {
        ModuleInit init(&massdrift_module, source_file);
        // The steps run from left to right and the first false one skips the rest. The exports are
        // published before the siblings are bound, so another module can obtain an address during
        // that time; read_extent and klmassdrift_by_methods refuse such a call through the flag
        // set below.
        if (!init.check_version() || !init.create_module() ||
            !init.intern_names(interned_names, sizeof(interned_names) / sizeof(interned_names[0])) ||
            !create_integers() || !init.apply_main_flag(massdrift_module_is_main) || !init.register_module() ||
            !init.look_up_builtins() || !export_functions(init.module()) || !init.check_types() || !bind_siblings() ||
            !init.set_test_dict())
            return init.fail();
        // Set only after the last step has succeeded. Moving it up would let the entry points
        // follow sibling slots that are still null.
        initialised = true;
        return init.finish();
    });
}
