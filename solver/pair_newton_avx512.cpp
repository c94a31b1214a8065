// The pair solve on eight lanes of AVX-512.
#define MASSDRIFT_NEWTON_AVX512
#include "solver/pair_newton_simd.hpp"
