// Identity of a gapped alignment pair over a range of germline positions.
#pragma once

#include <cstdint>
#include <string_view>

namespace markup::align {

/// Identity over the germline positions in [t_lo, t_hi]; -1.0 when there are none.
double aln_identity(std::string_view qaln, std::string_view taln, std::int32_t tstart,
                    std::int32_t t_lo, std::int32_t t_hi) noexcept;

}  // namespace markup::align
