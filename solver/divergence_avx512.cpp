// The divergences' pair solves on eight lanes of AVX-512.
#define MASSDRIFT_DIVERGENCE_AVX512
#include "solver/divergence_simd.hpp"
