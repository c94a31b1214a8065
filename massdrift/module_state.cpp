#include "massdrift/module_state.hpp"

#include <iterator>

namespace massdrift_state {

PyObject *name_prob_matrix, *name_kldiv_vect, *name_kldiv_vect_split, *name_pair_array, *name_max_iter, *name_eps,
    *name_kldiv_splitting_method, *name_kldiv_splitting_method_params, *name_partnering_method,
    *name_partnering_method_params, *name_copy;

const massdrift_common::InternedName interned_names[] = {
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
const size_t interned_name_count = std::size(interned_names);

massdrift_common::GlobalRef int_zero, int_one;

bool initialised = false;

bool refuse_uninitialised() {
    if (initialised)
        return false;
    PyErr_SetString(PyExc_ImportError, "massdrift is not initialised");
    return true;
}

}  // namespace massdrift_state

namespace sibling {
float *DELTA_LB;
int *MAX_SPLIT_ATTEMPTS;
PyObject **PARTNERING_EQUAL, **PARTNERING_UNIFORM, **PARTNERING_DIRICHLET, **PARTNERING_METHODS;
PyObject **APPORTION_EQUAL, **DIVERG_RANDOM_SPLITTING_UNIFORM, **DIVERG_RANDOM_SPLITTING_DIRICHLET,
    **APPORTION_METHODS;
PyObject **ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT, **ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT,
    **ERR_MSG_UNKOWN_APPORTION_METHOD, **ERR_MSG_UNKOWN_PARTNERING_METHOD, **ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX,
    **ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT;
ArrayFactory *_diverg_split_equal, *_diverg_split_random_uniform, *_diverg_split_random_dirichlet;
ArrayFactory *_pair_sample_equal, *_pair_sample_uniform, *_pair_sample_dirichlet;
}  // namespace sibling
