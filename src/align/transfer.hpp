// Interval projection over a gapped alignment pair, one interval or many in a
// single pass. Positions are carried in 64 bits so that no 32-bit input overflows.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace markup::align {

/// A pair of query positions; (-1, -1) marks an interval that no aligned column reaches.
using Interval = std::pair<std::int64_t, std::int64_t>;

/// Project one 0-based inclusive target interval onto 0-based inclusive query positions.
Interval project_region(std::string_view qaln, std::string_view taln, std::int32_t ref_aln_offset,
                        std::int32_t qry_aln_offset, std::int32_t ref_start,
                        std::int32_t ref_end) noexcept;

/// Project many 1-based closed target intervals in one walk. Throws
/// std::invalid_argument when `region_ends` is shorter than `region_starts`.
std::vector<Interval> transfer_regions(std::string_view qaln, std::string_view taln,
                                       std::int32_t q_start, std::int32_t t_start,
                                       const std::vector<std::int32_t>& region_starts,
                                       const std::vector<std::int32_t>& region_ends);

}  // namespace markup::align
