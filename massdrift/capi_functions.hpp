// The C-level functions that the massdrift module publishes in its export
// table besides the pair kernels, and the extent reader they share.
#pragma once

#include "common/owned_ref.hpp"

#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>

namespace massdrift::module {

// The builder: a perturbed copy of prob_matrix, or null with an exception set.
PyArrayObject *_klmassdrift(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect, PyArrayObject *kldiv_vect_split,
                            PyArrayObject *pair_array, int max_iter, float eps) noexcept;

PyArrayObject *KLMassDriftConstruct(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect,
                                    PyArrayObject *kldiv_vect_split, PyArrayObject *pair_array, int max_iter, float eps,
                                    int skip_dispatch) noexcept;

PyArrayObject *KLMassDrift(PyArrayObject *prob_matrix, PyArrayObject *kldiv_vect, PyObject *kldiv_splitting_method,
                           PyObject *kldiv_splitting_method_params, PyObject *partnering_method,
                           PyObject *partnering_method_params, int max_iter, float eps, int skip_dispatch) noexcept;


// Extent of `axis` as a C int; the array must be an ndarray with that axis.
// Also refuses calls into a module whose initialisation has not finished.
bool read_extent(PyArrayObject *array, const char *name, int axis, const char *what, int *extent);

}  // namespace massdrift::module
