// The Python entry points KLMassDriftConstruct and KLMassDrift: argument
// collection, conversion and type checks, then the C-level functions.
#include "common/arguments.hpp"
#include "common/barrier.hpp"
#include "common/module_init.hpp"
#include "massdrift/capi_functions.hpp"
#include "massdrift/module_state.hpp"
#include "massdrift/python_entries.hpp"
#include "massdrift/traceback_lines.hpp"

namespace massdrift::module {
namespace {

using common::ndarray_type;
using common::ParameterList;

// Each doc opens with a signature line for inspect, which CPython strips
// (with the "--" line after it) from __doc__.
constexpr const char *construct_doc =
    "KLMassDriftConstruct(prob_matrix, kldiv_vect, kldiv_vect_split, pair_array, max_iter, eps)\n--\n\n"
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

// inspect shows this signature line instead of looking at the function, so its parameter order has
// to match the names array in py_klmassdrift.
constexpr const char *drift_doc =
    "KLMassDrift(prob_matrix, kldiv_vect, kldiv_splitting_method, kldiv_splitting_method_params, "
    "partnering_method, partnering_method_params, max_iter, eps)\n--\n\n"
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

// Collects six arguments, converts the two numbers, checks the four arrays and passes them all to
// KLMassDriftConstruct. The result is a new array, or null for a failed call.
PyObject *py_klmassdrift_construct(PyObject *, PyObject *args, PyObject *kwds) {
    // The body runs inside the barrier because a C++ exception must not unwind through the
    // interpreter's C frames. The lambda spells out its return type since nullptr and PyObject *
    // would not deduce to one type.
    return common::exception_barrier([&]() -> PyObject * {
        // The order here fixes the meaning of each index into values: 0 to 3 are the arrays, 4 is
        // max_iter and 5 is eps.
        PyObject *const names[6] = {name_prob_matrix, name_kldiv_vect, name_kldiv_vect_split,
                                    name_pair_array,  name_max_iter,   name_eps};
        const ParameterList parameters{"KLMassDriftConstruct", names, 6};
        // Uninitialised until collect_arguments succeeds, so nothing may read an entry before
        // that.
        PyObject *values[6];
        int max_iter;
        float eps;
        // The || chain stops at the first failure, and each conversion relies on values having
        // been filled. Because the numbers are converted before the arrays are checked, a call
        // with both a bad max_iter and a bad prob_matrix reports max_iter.
        if (refuse_uninitialised() || common::collect_arguments(parameters, args, kwds, values) < 0 ||
            common::convert_to_c_int(values[4], &max_iter) < 0 ||
            common::convert_to_c_float(values[5], &eps) < 0) {
            common::add_traceback_entry(construct_name, construct_entry, source_file);
            return nullptr;
        }
        static constexpr const char *array_names[4] = {"prob_matrix", "kldiv_vect", "kldiv_vect_split",
                                                        "pair_array"};
        // A failed type check returns without adding a traceback entry, unlike the other failures
        // in this function.
        for (int i = 0; i < 4; ++i)
            if (!common::argument_has_type(values[i], ndarray_type(), array_names[i], false))
                return nullptr;
        PyArrayObject *arrays[4];
        // These casts are valid only because the loop above has returned on any argument that
        // failed the ndarray check.
        for (int i = 0; i < 4; ++i)
            arrays[i] = reinterpret_cast<PyArrayObject *>(values[i]);
        PyArrayObject *result =
            KLMassDriftConstruct(arrays[0], arrays[1], arrays[2], arrays[3], max_iter, eps, 0);
        if (!result) {
            common::add_traceback_entry(construct_name, construct_entry, source_file);
            return nullptr;
        }
        // The reference passes to the interpreter, so it must not be released here.
        return reinterpret_cast<PyObject *>(result);
    });
}

// Follows the same path as py_klmassdrift_construct with eight parameters. The splitting and
// partnering methods each arrive as a string and a dictionary in place of ready-made arrays.
PyObject *py_klmassdrift(PyObject *, PyObject *args, PyObject *kwds) {
    return common::exception_barrier([&]() -> PyObject * {
        PyObject *const names[8] = {name_prob_matrix,       name_kldiv_vect,
                                    name_kldiv_splitting_method, name_kldiv_splitting_method_params,
                                    name_partnering_method, name_partnering_method_params,
                                    name_max_iter,          name_eps};
        const ParameterList parameters{"KLMassDrift", names, 8};
        PyObject *values[8];
        int max_iter;
        float eps;
        // Here the numbers sit at indices 6 and 7. Both max_iter and eps are set once this whole
        // condition is false, and no failing path reads them.
        if (refuse_uninitialised() || common::collect_arguments(parameters, args, kwds, values) < 0 ||
            common::convert_to_c_int(values[6], &max_iter) < 0 ||
            common::convert_to_c_float(values[7], &eps) < 0) {
            common::add_traceback_entry(drift_name, drift_entry, source_file);
            return nullptr;
        }
        struct Check {
            PyTypeObject *type;
            const char *name;
            bool exact;
        };
        // Row i describes values[i], so the rows must stay in the order of names. For example, row
        // 3 requires values[3], kldiv_splitting_method_params, to be a dict. The two numbers need
        // no row, having been converted already.
        const Check checks[6] = {
            {ndarray_type(), "prob_matrix", false},
            {ndarray_type(), "kldiv_vect", false},
            {&PyUnicode_Type, "kldiv_splitting_method", true},
            {&PyDict_Type, "kldiv_splitting_method_params", true},
            {&PyUnicode_Type, "partnering_method", true},
            {&PyDict_Type, "partnering_method_params", true},
        };
        // Arguments are checked in order, so the first mismatch decides which error the caller
        // sees.
        for (int i = 0; i < 6; ++i)
            if (!common::argument_has_type(values[i], checks[i].type, checks[i].name, checks[i].exact))
                return nullptr;
        // Only the two arrays are cast; the strings and dictionaries go on as plain objects,
        // already checked above.
        PyArrayObject *result = KLMassDrift(
            reinterpret_cast<PyArrayObject *>(values[0]), reinterpret_cast<PyArrayObject *>(values[1]), values[2],
            values[3], values[4], values[5], max_iter, eps, 0);
        if (!result) {
            common::add_traceback_entry(drift_name, drift_entry, source_file);
            return nullptr;
        }
        return reinterpret_cast<PyObject *>(result);
    });
}

}  // namespace

// METH_KEYWORDS makes CPython call each entry with three arguments, so the flags must match the
// functions' real signatures, which the casts hide from the compiler. The step through void (*)()
// avoids a warning about mismatched function types. The null row ends the table.
PyMethodDef methods[] = {
    {"KLMassDriftConstruct", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_klmassdrift_construct)),
     METH_VARARGS | METH_KEYWORDS, construct_doc},
    {"KLMassDrift", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_klmassdrift)),
     METH_VARARGS | METH_KEYWORDS, drift_doc},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace massdrift::module
