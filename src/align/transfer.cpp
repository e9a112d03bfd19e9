// Interval projection and identity: one left-to-right pass over the columns.
#include "align/transfer.hpp"
#include "align/columns.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace markup::align {
Interval project_region(std::string_view qaln, std::string_view taln,
                        std::int32_t ref_aln_offset, std::int32_t qry_aln_offset,
                        std::int32_t ref_start, std::int32_t ref_end) noexcept {
    const std::size_t n = std::min(qaln.size(), taln.size());
    const std::int64_t lo = ref_start;
    const std::int64_t hi = ref_end;
    const std::int64_t stop = hi + 1;
    std::int64_t tpos = ref_aln_offset;
    std::int64_t qpos = qry_aln_offset;
    std::int64_t start = -1;
    std::int64_t end = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const bool t_res = taln[i] != kGap;
        const bool q_res = qaln[i] != kGap;
        if (t_res && q_res && lo <= tpos && tpos <= hi) {
            end = qpos;
            if (start < 0) start = qpos;
        }
        tpos += t_res;
        qpos += q_res;
        if (tpos > stop) break;
    }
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
    std::vector<std::int64_t> lo(nreg), hi(nreg), first(nreg, -1), last(nreg, -1);
    std::int64_t limit = -1;
    for (std::size_t k = 0; k < nreg; ++k) {
        lo[k] = std::int64_t{region_starts[k]} - 1;
        hi[k] = std::int64_t{region_ends[k]} - 1;
        limit = std::max(limit, hi[k]);
    }

    std::vector<Interval> result;
    result.reserve(nreg);
    if (nreg != 0) {
        std::int64_t tpos = std::int64_t{t_start} - 1;
        std::int64_t qpos = std::int64_t{q_start} - 1;
        const std::size_t m = std::min(qaln.size(), taln.size());
        for (std::size_t i = 0; i < m; ++i) {
            const bool q_res = qaln[i] != kGap;
            if (taln[i] != kGap) {
                if (q_res) {
                    for (std::size_t k = 0; k < nreg; ++k) {
                        if (lo[k] <= tpos && tpos <= hi[k]) {
                            last[k] = qpos;
                            if (first[k] < 0) first[k] = qpos;
                        }
                    }
                }
                ++tpos;
            }
            qpos += q_res;
            if (tpos > limit + 1) break;
        }
    }
    for (std::size_t k = 0; k < nreg; ++k)
        result.emplace_back(first[k] >= 0 ? Interval{first[k] + 1, last[k] + 1} : Interval{-1, -1});
    return result;
}

double aln_identity(std::string_view qaln, std::string_view taln, std::int32_t tstart,
                    std::int32_t t_lo, std::int32_t t_hi) noexcept {
    const std::size_t n = std::min(qaln.size(), taln.size());
    const std::int64_t lo = t_lo;
    const std::int64_t hi = t_hi;
    std::int64_t tpos = tstart;
    std::int64_t covered = 0;
    std::int64_t same = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char t = taln[i];
        if (t == kGap) continue;
        if (lo <= tpos && tpos <= hi) {
            ++covered;
            const char q = qaln[i];
            same += (q != kGap && upper(q) == upper(t));
        }
        ++tpos;
    }
    if (covered == 0) return -1.0;
    return static_cast<double>(same) / static_cast<double>(covered);
}

}  // namespace markup::align
