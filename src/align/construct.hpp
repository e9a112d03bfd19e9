// Alignment construction: a gapless local alignment of a D germline, and a
// contig's scaffold alignment stitched from the alignments of its reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace markup::align {

/// (score, i_start, i_end, d_start, d_end), 0-based inclusive; (0, -1, -1, -1, -1) if none.
using DHit = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

/// Best gapless local alignment (match +1, mismatch -1, ASCII case folded) of `d` in `interior`.
DHit d_local_align(std::string_view interior, std::string_view d) noexcept;

/// (qaln, taln, qstart, qend, tstart, tend) of a stitched contig alignment.
using Stitched =
    std::tuple<std::string, std::string, std::int32_t, std::int32_t, std::int32_t, std::int32_t>;

/// Stitch a contig's scaffold alignment from its reads' alignments; the first read in
/// list order decides each scaffold column. Throws std::invalid_argument with a message
/// that begins "merge_alignment: " on no reads, short lists, coordinates outside the
/// 32-bit range, an aligned column outside the contig, or a coverage gap.
Stitched merge_alignment(const std::vector<std::string>& qalns,
                         const std::vector<std::string>& talns,
                         const std::vector<std::int32_t>& qstarts,
                         const std::vector<std::int32_t>& tstarts,
                         const std::vector<std::int32_t>& offsets, std::string_view contig);

}  // namespace markup::align
