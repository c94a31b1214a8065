// The pair solve on four lanes of AVX2.
#define MASSDRIFT_NEWTON_AVX2
#include "solver/pair_newton_simd.hpp"
