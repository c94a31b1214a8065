// The method table of the massdrift module: its two Python entry points.
#pragma once

#include "common/owned_ref.hpp"

namespace massdrift::module {
extern PyMethodDef methods[];
}  // namespace massdrift::module
