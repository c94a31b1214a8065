// The pair solve on one lane, for any CPU: the vector widths' kernels on
// one-element vectors, so that a result's bits do not depend on the lanes
// the machine has.
#include "solver/pair_newton_simd.hpp"
