// The divergences' pair solves on four lanes of AVX2.
#include "solver/divergence_simd.hpp"
