// The byte kernels of a module: each extension holds its own copy of them, on the plain
// ones until chosen, so each chooses at import, the same way.
#pragma once

#include <cstdlib>
#include <cstring>

#include "seq/kernels.hpp"

namespace markup::module {

// MARKUP_SCALAR set and neither empty nor "0": the plain kernels, whatever the
// processor offers.
inline bool scalar_requested() {
    const char* v = std::getenv("MARKUP_SCALAR");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Chooses the kernels for the life of the process; the name of the set chosen.
inline const char* choose_kernels() {
    markup::kernels::select(scalar_requested());
    return markup::kernels::active().name;
}

}  // namespace markup::module
