// The method table of the massdrift module: its two Python entry points.
#pragma once

#include "common/owned_ref.hpp"

namespace massdrift_entries {
extern PyMethodDef methods[];
}  // namespace massdrift_entries
