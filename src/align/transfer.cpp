// Interval projection and identity: one left-to-right pass over the columns, taken a
// gap-free stretch at a time.
#include "align/transfer.hpp"
#include "align/columns.hpp"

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
inline void take(std::int64_t f, std::int64_t l, std::int64_t& start, std::int64_t& end) noexcept {
    end = l;
    if (start < 0) start = f >= 0 ? f : std::min<std::int64_t>(0, l);
}

}  // namespace

Interval project_region(std::string_view qaln, std::string_view taln,
                        std::int32_t ref_aln_offset, std::int32_t qry_aln_offset,
                        std::int32_t ref_start, std::int32_t ref_end) noexcept {
    const std::int64_t lo = ref_start;
    const std::int64_t hi = ref_end;
    std::int64_t tpos = ref_aln_offset;
    std::int64_t qpos = qry_aln_offset;
    std::int64_t start = -1;
    std::int64_t end = -1;
    // Once the target position passes hi + 1 no later column can count.
    for_each_stretch(
        qaln, taln,
        [&](std::size_t, std::size_t n) {
            const auto len = static_cast<std::int64_t>(n);
            const Overlap o = overlap(tpos, len, lo, hi);
            if (!o.empty()) take(qpos + (o.first - tpos), qpos + (o.last - tpos), start, end);
            tpos += len;
            qpos += len;
            return tpos <= hi + 1;
        },
        [&](std::size_t, bool q_res, bool t_res) {
            tpos += t_res;
            qpos += q_res;
            return tpos <= hi + 1;
        });
    return {start, end};
}

std::vector<Interval> transfer_regions(std::string_view qaln, std::string_view taln,
                                       std::int32_t q_start, std::int32_t t_start,
                                       const std::vector<std::int32_t>& region_starts,
                                       const std::vector<std::int32_t>& region_ends) {
    const std::size_t nreg = region_starts.size();
    if (region_ends.size() < nreg)
        throw std::invalid_argument(
            "transfer_regions: region_ends has fewer entries than region_starts");

    // 0-based bounds and findings, one slot per region.
    struct Region {
        std::int64_t lo, hi, first, last;
    };
    std::vector<Region> regions(nreg);
    std::int64_t limit = -1;
    for (std::size_t k = 0; k < nreg; ++k) {
        regions[k] = {std::int64_t{region_starts[k]} - 1, std::int64_t{region_ends[k]} - 1, -1, -1};
        limit = std::max(limit, regions[k].hi);
    }

    if (nreg != 0) {
        std::int64_t tpos = std::int64_t{t_start} - 1;
        std::int64_t qpos = std::int64_t{q_start} - 1;
        for_each_stretch(
            qaln, taln,
            [&](std::size_t, std::size_t n) {
                const auto len = static_cast<std::int64_t>(n);
                for (Region& rg : regions) {
                    const Overlap o = overlap(tpos, len, rg.lo, rg.hi);
                    if (!o.empty())
                        take(qpos + (o.first - tpos), qpos + (o.last - tpos), rg.first, rg.last);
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

    std::vector<Interval> result;
    result.reserve(nreg);
    for (const Region& rg : regions)
        result.emplace_back(rg.first >= 0 ? Interval{rg.first + 1, rg.last + 1} : Interval{-1, -1});
    return result;
}

double aln_identity(std::string_view qaln, std::string_view taln, std::int32_t tstart,
                    std::int32_t t_lo, std::int32_t t_hi) noexcept {
    const std::int64_t lo = t_lo;
    const std::int64_t hi = t_hi;
    std::int64_t tpos = tstart;
    std::int64_t covered = 0;
    std::int64_t same = 0;
    for_each_stretch(
        qaln, taln,
        [&](std::size_t i, std::size_t n) {
            const auto len = static_cast<std::int64_t>(n);
            const Overlap o = overlap(tpos, len, lo, hi);
            if (!o.empty()) {
                covered += o.last - o.first + 1;
                const std::size_t a = i + static_cast<std::size_t>(o.first - tpos);
                const std::size_t b = i + static_cast<std::size_t>(o.last - tpos);
                std::int64_t eq = 0;
                for (std::size_t k = a; k <= b; ++k) eq += upper(qaln[k]) == upper(taln[k]);
                same += eq;
            }
            tpos += len;
            return true;
        },
        [&](std::size_t, bool, bool t_res) {
            // A query gap facing a germline residue in range is a difference.
            if (t_res) {
                covered += lo <= tpos && tpos <= hi;
                ++tpos;
            }
            return true;
        });
    if (covered == 0) return -1.0;
    return static_cast<double>(same) / static_cast<double>(covered);
}

}  // namespace markup::align
