// Conventions shared by the walks over a gapped alignment pair, and the stretch
// walker they run on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace markup::align {

/// The only gap byte; every other byte of a row is a residue.
inline constexpr char kGap = '-';

/// ASCII upper-casing by arithmetic, with no locale and no branch: a-z lose 32, every
/// other byte (128 and above included) stays.
constexpr unsigned fold(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u - (static_cast<unsigned>(static_cast<unsigned char>(u - 'a') < 26u) << 5);
}

/// Index of the first gap of `row` at or after `from`, or `n` when there is none before n.
inline std::size_t next_gap(std::string_view row, std::size_t from, std::size_t n) noexcept {
    if (from >= n) return n;
    const void* hit = std::memchr(row.data() + from, kGap, n - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - row.data()) : n;
}

/// Walk the common length of two rows in column order as maximal stretches of aligned
/// columns (a residue in both rows), located with memchr, and the single columns between
/// them that hold a gap. In a stretch both positions advance together, so a walk can
/// settle the whole stretch at once. `on_stretch(i, len)` and `on_gap(i, q_res, t_res)`
/// return false to stop the walk.
template <class OnStretch, class OnGap>
void for_each_stretch(std::string_view q, std::string_view t, OnStretch&& on_stretch,
                      OnGap&& on_gap) {
    const std::size_t n = std::min(q.size(), t.size());
    std::size_t gq = next_gap(q, 0, n);
    std::size_t gt = next_gap(t, 0, n);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t e = std::min(gq, gt);
        if (e > i) {
            if (!on_stretch(i, e - i)) return;
            i = e;
            if (i == n) return;
        }
        if (!on_gap(i, q[i] != kGap, t[i] != kGap)) return;
        ++i;
        if (gq < i) gq = next_gap(q, i, n);
        if (gt < i) gt = next_gap(t, i, n);
    }
}

}  // namespace markup::align
