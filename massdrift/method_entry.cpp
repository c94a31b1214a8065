// KLMassDrift: the method-driven entry. Validates the method identifiers,
// asks apportion for the split matrix and partnering for the pair array, and
// hands both to the builder.
#include "common/barrier.hpp"
#include "common/module_init.hpp"
#include "massdrift/capi_functions.hpp"
#include "massdrift/module_state.hpp"
#include "massdrift/traceback_lines.hpp"

namespace massdrift::module {
namespace {

using common::ndarray_type;
using common::Ref;

// Raises Exception(message), or Exception() for a null message.
void raise_validation_error(PyObject *message) {
    Ref exception = Ref::steal(message ? PyObject_CallOneArg(PyExc_Exception, message)
                                       : PyObject_CallNoArgs(PyExc_Exception));
    if (exception)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.get())), exception.get());
}

// Exception(message) unless `array` is an ndarray with at least `ndim` axes
// (exactly `ndim` when `exact`).
bool has_shape(PyArrayObject *array, int ndim, bool exact, PyObject *message) {
    PyObject *object = reinterpret_cast<PyObject *>(array);
    if (object && PyObject_TypeCheck(object, ndarray_type()) &&
        (exact ? PyArray_NDIM(array) == ndim : PyArray_NDIM(array) >= ndim))
        return true;
    raise_validation_error(message);
    return false;
}

// 1 when `value` is in the container bound at `slot`, 0 when not, -1 on error.
int is_member(PyObject *value, PyObject **slot) {
    Ref container = Ref::borrow(*slot);
    return PySequence_Contains(container.get(), value);
}

// Python's == with the caller's value on the left; -1 on error.
int equals(PyObject *value, PyObject **slot) {
    Ref identifier = Ref::borrow(*slot);
    return PyObject_RichCompareBool(value, identifier.get(), Py_EQ);
}

struct Dispatch {
    PyObject **identifier;
    ArrayFactory **function;
    int test_line;  // the call reports call_after(test_line)
};

// Calls the function of the first identifier equal to `method`. Null `result`
// with 0 returned: none matched; -1: a test or the call failed at *failed_line.
int dispatch(PyObject *method, const Dispatch (&table)[3], int first, int second, Ref *result, int *failed_line) {
    for (const Dispatch &entry : table) {
        int equal = equals(method, entry.identifier);
        if (equal < 0) {
            *failed_line = entry.test_line;
            return -1;
        }
        if (!equal)
            continue;
        *result = Ref::steal(reinterpret_cast<PyObject *>((*entry.function)(first, second)));
        if (!*result) {
            *failed_line = call_after(entry.test_line);
            return -1;
        }
        return 0;
    }
    return 0;
}

PyObject *drift_failed(int failed_line) {
    common::add_traceback_entry(drift_name, failed_line, source_file);
    return nullptr;
}

PyObject *klmassdrift_by_methods(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect, PyObject *splitting_method,
                                 PyObject *partnering_method, int max_iter, float eps) {
    if (refuse_uninitialised())
        return drift_failed(drift_row_count);
    if (!has_shape(prob_matrix, 2, true, *sibling.ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX) ||
        !has_shape(kldiv_vect, 1, false, *sibling.ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT))
        return drift_failed(drift_row_count);
    if (PyArray_DIM(prob_matrix, 0) != PyArray_DIM(kldiv_vect, 0)) {
        raise_validation_error(nullptr);
        return drift_failed(drift_row_count);
    }
    int pm_dist_count, pm_dist_length;
    if (!read_extent(prob_matrix, "prob_matrix", 0, "rows", &pm_dist_count) ||
        !read_extent(prob_matrix, "prob_matrix", 1, "columns", &pm_dist_length))
        return drift_failed(drift_row_count);

    int member = is_member(splitting_method, sibling.APPORTION_METHODS);
    if (member <= 0) {
        if (member == 0)
            raise_validation_error(*sibling.ERR_MSG_UNKOWN_APPORTION_METHOD);
        return drift_failed(member < 0 ? drift_apportion_membership : drift_apportion_unknown);
    }
    member = is_member(partnering_method, sibling.PARTNERING_METHODS);
    if (member <= 0) {
        if (member == 0)
            raise_validation_error(*sibling.ERR_MSG_UNKOWN_PARTNERING_METHOD);
        return drift_failed(member < 0 ? drift_partnering_membership : drift_partnering_unknown);
    }
    // Floor division; the row length is never negative.
    int pair_count = pm_dist_length / 2;

    static const Dispatch apportioning[3] = {
        {sibling.APPORTION_EQUAL, &sibling._diverg_split_equal, drift_split_equal_test},
        {sibling.DIVERG_RANDOM_SPLITTING_UNIFORM, &sibling._diverg_split_random_uniform, drift_split_uniform_test},
        {sibling.DIVERG_RANDOM_SPLITTING_DIRICHLET, &sibling._diverg_split_random_dirichlet,
         drift_split_dirichlet_test},
    };
    static const Dispatch pair_drawing[3] = {
        {sibling.PARTNERING_EQUAL, &sibling._pair_sample_equal, drift_pairs_equal_test},
        {sibling.PARTNERING_UNIFORM, &sibling._pair_sample_uniform, drift_pairs_uniform_test},
        {sibling.PARTNERING_DIRICHLET, &sibling._pair_sample_dirichlet, drift_pairs_dirichlet_test},
    };
    // The split is always made before the pairs are drawn.
    Ref kldiv_vect_split, pair_array;
    int failed_line = 0;
    if (dispatch(splitting_method, apportioning, pm_dist_count, pair_count, &kldiv_vect_split, &failed_line) < 0 ||
        dispatch(partnering_method, pair_drawing, pm_dist_count, pm_dist_length, &pair_array, &failed_line) < 0)
        return drift_failed(failed_line);
    if (pair_array.get() == Py_None) {
        PyErr_Format(PyExc_NotImplementedError,
                     "partnering method %R draws no pair array: it is not implemented, use another of %R",
                     partnering_method, *sibling.PARTNERING_METHODS);
        return drift_failed(call_after(drift_pairs_dirichlet_test));
    }
    const char *unbound = !kldiv_vect_split ? "kldiv_vect_split" : !pair_array ? "pair_array" : nullptr;
    if (unbound) {
        PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", unbound);
        return drift_failed(drift_final_call);
    }
    PyArrayObject *result = _klmassdrift(
        prob_matrix, kldiv_vect, reinterpret_cast<PyArrayObject *>(kldiv_vect_split.get()),
        reinterpret_cast<PyArrayObject *>(pair_array.get()), max_iter, eps);
    if (!result)
        return drift_failed(drift_final_call);
    return reinterpret_cast<PyObject *>(result);
}

}  // namespace

// The parameter dictionaries are accepted for callers' sake and never read.
PyArrayObject *KLMassDrift(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect, PyObject *kldiv_splitting_method,
                           PyObject * /* kldiv_splitting_method_params */, PyObject *partnering_method,
                           PyObject * /* partnering_method_params */, int max_iter, float eps,
                           int /* skip_dispatch */) noexcept {
    return reinterpret_cast<PyArrayObject *>(common::exception_barrier([&]() -> PyObject * {
        return klmassdrift_by_methods(prob_matrix, kldiv_vect, kldiv_splitting_method, partnering_method, max_iter,
                                      eps);
    }));
}

}  // namespace massdrift::module
