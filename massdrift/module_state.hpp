// What every job of the massdrift module reads: its names, the interned
// strings, the slots bound from the siblings and whether initialisation has
// finished. Written only while the module initialises.
#pragma once

#include "common/owned_ref.hpp"
#include "common/module_init.hpp"

#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>

namespace massdrift::module {

// The file name that every traceback entry of the module shows.
inline constexpr const char source_file[] = "massdrift/massdrift";
inline constexpr const char builder_name[] = "massdrift._klmassdrift";
inline constexpr const char construct_name[] = "massdrift.KLMassDriftConstruct";
inline constexpr const char drift_name[] = "massdrift.KLMassDrift";

// Interned at initialisation; never released.
extern PyObject *name_prob_matrix, *name_kldiv_vect, *name_kldiv_vect_split, *name_pair_array, *name_max_iter,
    *name_eps, *name_kldiv_splitting_method, *name_kldiv_splitting_method_params, *name_partnering_method,
    *name_partnering_method_params, *name_copy;
extern const common::InternedName interned_names[];
extern const size_t interned_name_count;

// The last index of a pair entry: [row, pair, 0] and [row, pair, 1].
extern common::GlobalRef int_zero, int_one;

// Set once the initialisation has bound everything. A failed one leaves it
// unset, and whoever took the module out of sys.modules meanwhile must not
// call through the slots it left empty.
extern bool initialised;

// True, with ImportError set, when the module is not initialised.
bool refuse_uninitialised();

using ArrayFactory = PyArrayObject *(int, int);

// Bound from the siblings at initialisation. Variables are read through their
// address at every use, so their owner's current value is what counts.
struct SiblingSlots {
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
};
extern SiblingSlots sibling;

}  // namespace massdrift::module
