// Interval projection: one interval from residue ranks and counts, many in one
// left-to-right pass over the columns, taken a gap-free stretch at a time.
#include "align/transfer.hpp"
#include "align/columns.hpp"
#include "seq/kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace markup::align {
namespace {

// The target positions [tpos, tpos + len) of a stretch that lie in [lo, hi], as the
// first and last of them; empty when first > last.
struct Overlap {
    std::int64_t first, last;
    bool empty() const noexcept { return first > last; }
};
inline Overlap overlap(std::int64_t tpos, std::int64_t len, std::int64_t lo,
                       std::int64_t hi) noexcept {
    return {std::max(lo, tpos), std::min(hi, tpos + len - 1)};
}

// Fold the counted query positions f..l (ascending) into a running (start, end): end
// takes the last; a negative start is replaced at every counted column, so it settles
// on the first non-negative position, or on the last one when all are negative.
inline void fold_counted(std::int64_t f, std::int64_t l, std::int64_t& start,
                         std::int64_t& end) noexcept {
    end = l;
    if (start < 0) start = f >= 0 ? f : std::min<std::int64_t>(0, l);
}

// A target interval [lo, hi] and the query positions of the first and last aligned
// column inside it (-1 while none has counted).
struct Region {
    std::int64_t lo, hi, first = -1, last = -1;
};

// One walk for any number of regions, from the positions of the first residues. Once
// the target position passes limit + 1 (the largest hi + 1) no later column can count.
void walk_regions(std::string_view qaln, std::string_view taln, std::int64_t tpos,
                  std::int64_t qpos, Region* regions, std::size_t count,
                  std::int64_t limit) noexcept {
    for_each_stretch(
        qaln, taln,
        [&](std::size_t, std::size_t n) {
            const auto len = static_cast<std::int64_t>(n);
            for (Region* rg = regions; rg != regions + count; ++rg) {
                const Overlap o = overlap(tpos, len, rg->lo, rg->hi);
                if (!o.empty())
                    fold_counted(qpos + (o.first - tpos), qpos + (o.last - tpos), rg->first,
                                 rg->last);
            }
            tpos += len;
            qpos += len;
            return tpos <= limit + 1;
        },
        [&](std::size_t, bool q_res, bool t_res) {
            tpos += t_res;
            qpos += q_res;
            return tpos <= limit + 1;
        });
}

}  // namespace

// One interval needs no walk: the columns of its first and last target residue come
// from residue ranks, the query positions from residue counts (kernels that take a
// vector of columns at a time), and what the walk would fold (see fold_counted)
// follows from the positions of the first and last counted column.
Interval project_region(std::string_view qaln, std::string_view taln, std::int32_t ref_aln_offset,
                        std::int32_t qry_aln_offset, std::int32_t ref_start,
                        std::int32_t ref_end) noexcept {
    constexpr Interval kNone{-1, -1};
    const std::size_t n = std::min(qaln.size(), taln.size());
    const auto* q = reinterpret_cast<const unsigned char*>(qaln.data());
    const auto* t = reinterpret_cast<const unsigned char*>(taln.data());
    const kernels::Table& k = kernels::active();
    // Target residue number r (0-based) sits at target position ref_aln_offset + r.
    const std::int64_t r_lo = std::max<std::int64_t>(std::int64_t{ref_start} - ref_aln_offset, 0);
    const std::int64_t r_hi = std::int64_t{ref_end} - ref_aln_offset;
    if (r_hi < r_lo) return kNone;
    const std::size_t c_lo = k.nth_residue(t, n, static_cast<std::uint64_t>(r_lo));
    if (c_lo == n) return kNone;
    // Columns [c_lo, c_end) hold target residues r_lo..r_hi and the gaps among them.
    const std::size_t c_end =
        c_lo + k.nth_residue(t + c_lo, n - c_lo, static_cast<std::uint64_t>(r_hi - r_lo + 1));
    // Counted columns: a residue in both rows.
    const auto counted = [&](std::size_t c) { return q[c] != kGap && t[c] != kGap; };
    std::size_t first = c_lo;
    while (first < c_end && !counted(first))
        ++first;
    if (first == c_end) return kNone;
    std::size_t last = c_end - 1;
    while (!counted(last))
        --last;
    // Query position of a column: the offset plus the query residues before it.
    const auto qpos = [&](std::size_t c) {
        return std::int64_t{qry_aln_offset} + static_cast<std::int64_t>(k.count_residues(q, c));
    };
    const std::int64_t q_first = qpos(first);
    const std::int64_t q_last =
        q_first + static_cast<std::int64_t>(k.count_residues(q + first, last - first));
    // The start is the first counted position that is not negative, else the last one.
    if (q_first >= 0 || q_last < 0) return {q_first >= 0 ? q_first : q_last, q_last};
    // Query residue number -qry_aln_offset is at position 0; the first counted column
    // from its column on holds the first non-negative position.
    std::size_t c =
        first + k.nth_residue(q + first, last + 1 - first, static_cast<std::uint64_t>(-q_first));
    while (!counted(c))
        ++c;
    return {q_first + static_cast<std::int64_t>(k.count_residues(q + first, c - first)), q_last};
}

std::vector<Interval> transfer_regions(std::string_view qaln, std::string_view taln,
                                       std::int32_t q_start, std::int32_t t_start,
                                       const std::vector<std::int32_t>& region_starts,
                                       const std::vector<std::int32_t>& region_ends) {
    const std::size_t nreg = region_starts.size();
    if (region_ends.size() < nreg)
        throw std::invalid_argument(
            "transfer_regions: region_ends has fewer entries than region_starts");

    // 0-based bounds from here on.
    std::vector<Region> regions(nreg);
    std::int64_t limit = -1;
    for (std::size_t k = 0; k < nreg; ++k) {
        regions[k] = {std::int64_t{region_starts[k]} - 1, std::int64_t{region_ends[k]} - 1};
        limit = std::max(limit, regions[k].hi);
    }
    if (nreg != 0)
        walk_regions(qaln, taln, std::int64_t{t_start} - 1, std::int64_t{q_start} - 1,
                     regions.data(), nreg, limit);

    std::vector<Interval> result;
    result.reserve(nreg);
    for (const Region& rg : regions)
        result.emplace_back(rg.first >= 0 ? Interval{rg.first + 1, rg.last + 1} : Interval{-1, -1});
    return result;
}

}  // namespace markup::align
