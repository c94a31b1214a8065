// The zero-divisor hook of the pair kernels: one per program that links the
// library, set by whoever owns the program's error reporting.
#include "solver/pair_equation.hpp"

namespace massdrift::solver {

namespace {
ZeroDivisionHook zero_division_hook = nullptr;
}  // namespace

void set_zero_division_hook(ZeroDivisionHook hook) noexcept { zero_division_hook = hook; }

void report_zero_division(const char *kernel) noexcept {
    if (ZeroDivisionHook hook = zero_division_hook)
        hook(kernel);
}

}  // namespace massdrift::solver
