/*
 * Holds the state that the massdrift module fills while initialising and reads afterwards;
 * refuse_uninitialised is the gate that KLMassDrift passes before it reads a slot through sibling,
 * since those pointers start out null.
 */
#include "massdrift/module_state.hpp"

#include <iterator>

namespace massdrift::module {

PyObject *name_prob_matrix, *name_kldiv_vect, *name_kldiv_vect_split, *name_pair_array, *name_max_iter, *name_eps,
    *name_kldiv_splitting_method, *name_kldiv_splitting_method_params, *name_partnering_method,
    *name_partnering_method_params, *name_copy;

const common::InternedName interned_names[] = {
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
// Counted here because the header declares the table without a length, so std::size works only
// where the initialiser is visible.
const size_t interned_name_count = std::size(interned_names);

common::GlobalRef int_zero, int_one;

bool initialised = false;

bool refuse_uninitialised() {
    if (initialised)
        return false;
    PyErr_SetString(PyExc_ImportError, "massdrift is not initialised");
    return true;
}

SiblingSlots sibling;

}  // namespace massdrift::module

