// Identity over a germline range: residue ranks find the range's columns, and one
// counting kernel compares them.
#include "align/identity.hpp"

#include <algorithm>
#include <cstddef>

#include "seq/kernels.hpp"

namespace markup::align {
namespace {

// Column of target residue number `rank` (0-based) counted from column `from`, or n when
// the row has fewer.
std::size_t nth_residue(std::string_view t, std::size_t from, std::size_t n,
                        std::int64_t rank) noexcept {
    if (from >= n) return n;
    return from +
           kernels::active().nth_residue(reinterpret_cast<const unsigned char*>(t.data()) + from,
                                         n - from, static_cast<std::uint64_t>(rank));
}

}  // namespace

double aln_identity(std::string_view qaln, std::string_view taln, std::int32_t tstart,
                    std::int32_t t_lo, std::int32_t t_hi) noexcept {
    const std::size_t n = std::min(qaln.size(), taln.size());
    // The range as ranks of target residues: the first counted one, and the last.
    const std::int64_t first = std::max<std::int64_t>(std::int64_t{t_lo} - tstart, 0);
    const std::int64_t last = std::int64_t{t_hi} - tstart;
    if (last < first) return -1.0;
    const std::size_t c0 = nth_residue(taln, 0, n, first);
    if (c0 == n) return -1.0;
    std::size_t c1 = nth_residue(taln, c0, n, last - first);
    if (c1 == n) c1 = n - 1;
    // Columns c0..c1 hold exactly the counted residues and the insertions between them.
    std::int64_t covered = 0;
    std::int64_t same = 0;
    kernels::active().identity_counts(reinterpret_cast<const unsigned char*>(qaln.data()) + c0,
                                      reinterpret_cast<const unsigned char*>(taln.data()) + c0,
                                      c1 - c0 + 1, covered, same);
    return static_cast<double>(same) / static_cast<double>(covered);
}

}  // namespace markup::align
