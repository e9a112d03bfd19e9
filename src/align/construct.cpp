// Alignment construction: per-diagonal maximum-subarray search for D germlines,
// and first-read-wins stitching of a contig alignment from its reads.
#include "align/construct.hpp"
#include "align/columns.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace markup::align {
namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void fail(const char* what) {
    throw std::invalid_argument(std::string("merge_alignment: ") + what);
}

// One read's alignment as the stitcher sees it.
struct Read {
    std::string_view q, t;
    std::size_t columns;           // columns walked: the common length of the rows
    std::int64_t walked_letters;   // target letters among those columns
    std::int64_t r0, s0, offset;   // first read position, first scaffold position, contig offset
};

// Disjoint, merged scaffold stretches already claimed by earlier reads.
class ClaimedStretches {
public:
    bool contains(std::int64_t s) const {
        auto it = spans_.upper_bound(s);
        if (it == spans_.begin()) return false;
        return std::prev(it)->second >= s;
    }
    void add(std::int64_t a, std::int64_t b) {
        auto it = spans_.upper_bound(a);
        if (it != spans_.begin()) {
            auto prev = std::prev(it);
            if (prev->second >= a - 1) {
                a = prev->first;
                b = std::max(b, prev->second);
                it = spans_.erase(prev);
            }
        }
        while (it != spans_.end() && it->first <= b + 1) {
            b = std::max(b, it->second);
            it = spans_.erase(it);
        }
        spans_.emplace(a, b);
    }

private:
    std::map<std::int64_t, std::int64_t> spans_;
};

// Does the union of the reads' walked stretches cover every position of [lo, hi]?
bool window_covered(const std::vector<Read>& reads, std::int64_t lo, std::int64_t hi) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    spans.reserve(reads.size());
    for (const Read& rd : reads)
        if (rd.walked_letters > 0) spans.emplace_back(rd.s0, rd.s0 + rd.walked_letters - 1);
    std::sort(spans.begin(), spans.end());
    std::int64_t reach = lo - 1;
    for (const auto& [a, b] : spans) {
        if (a > reach + 1) return false;
        reach = std::max(reach, b);
    }
    return reach >= hi;
}

// The walk of a window that has a coverage gap, without the column table: every read
// claims its whole walked stretch, so an entry is unclaimed exactly when no earlier
// read's stretch holds it. Raises the offset failure where the full walk would.
void check_offsets(const std::vector<Read>& reads, std::int64_t contig_len) {
    ClaimedStretches claimed;
    for (const Read& rd : reads) {
        std::int64_t r = rd.r0;
        std::int64_t s = rd.s0;
        for (std::size_t k = 0; k < rd.columns; ++k) {
            const bool q_res = rd.q[k] != kGap;
            const bool t_res = rd.t[k] != kGap;
            if (q_res && t_res && !claimed.contains(s)) {
                const std::int64_t p = rd.offset + r;
                if (p < 1 || p > contig_len) fail("read offset outside contig");
            }
            r += q_res;
            s += t_res;
        }
        if (rd.walked_letters > 0) claimed.add(rd.s0, rd.s0 + rd.walked_letters - 1);
    }
}

}  // namespace

namespace {

// The per-diagonal maximum-subarray search; in(j) and dg(j) give folded bytes.
template <class In, class Dg>
DHit best_diagonal_run(In in, std::int64_t li, Dg dg, std::int64_t ld) noexcept {
    std::int64_t best = 0, best_start = -1, best_end = -1, best_k = 0;
    for (std::int64_t k = 1 - ld; k <= li - 1; ++k) {
        const std::int64_t j0 = std::max<std::int64_t>(k, 0);
        const std::int64_t j1 = std::min(k + ld - 1, li - 1);
        std::int64_t run = 0;
        std::int64_t run_start = j0;
        for (std::int64_t j = j0; j <= j1; ++j) {
            // Match or mismatch is data, not control: masks instead of branches, which
            // the processor cannot predict on sequence data.
            const std::int64_t s = 2 * static_cast<std::int64_t>(in(j) == dg(j - k)) - 1;
            const std::int64_t keep = -static_cast<std::int64_t>(run > 0);  // all ones: extend
            run = s + (run & keep);
            run_start = (run_start & keep) | (j & ~keep);
            if (run > best) {
                best = run;
                best_start = run_start;
                best_end = j;
                best_k = k;
            }
        }
    }
    if (best_start == -1) return {0, -1, -1, -1, -1};
    return {best, best_start, best_end, best_start - best_k, best_end - best_k};
}

}  // namespace

DHit d_local_align(std::string_view interior, std::string_view d) noexcept {
    const auto li = static_cast<std::int64_t>(interior.size());
    const auto ld = static_cast<std::int64_t>(d.size());
    // D germlines and their search windows are short: fold both once, on the stack.
    constexpr std::size_t kShort = 512;
    if (interior.size() <= kShort && d.size() <= kShort) {
        unsigned char in[kShort], dg[kShort];
        for (std::size_t i = 0; i < interior.size(); ++i) in[i] = static_cast<unsigned char>(fold(interior[i]));
        for (std::size_t i = 0; i < d.size(); ++i) dg[i] = static_cast<unsigned char>(fold(d[i]));
        return best_diagonal_run([&](std::int64_t j) { return in[j]; }, li,
                                 [&](std::int64_t j) { return dg[j]; }, ld);
    }
    return best_diagonal_run(
        [&](std::int64_t j) { return fold(interior[static_cast<std::size_t>(j)]); }, li,
        [&](std::int64_t j) { return fold(d[static_cast<std::size_t>(j)]); }, ld);
}

Stitched merge_alignment(const std::vector<std::string>& qalns,
                         const std::vector<std::string>& talns,
                         const std::vector<std::int32_t>& qstarts,
                         const std::vector<std::int32_t>& tstarts,
                         const std::vector<std::int32_t>& offsets, std::string_view contig) {
    const std::size_t n = qalns.size();
    if (n == 0) fail("no reads");
    if (talns.size() < n) fail("talns has fewer entries than qalns");
    if (qstarts.size() < n) fail("qstarts has fewer entries than qalns");
    if (tstarts.size() < n) fail("tstarts has fewer entries than qalns");
    if (offsets.size() < n) fail("offsets has fewer entries than qalns");
    if (static_cast<std::uint64_t>(contig.size()) > static_cast<std::uint64_t>(kInt32Max))
        fail("contig is longer than 2147483647 bytes");
    const auto contig_len = static_cast<std::int64_t>(contig.size());

    // Window over every target letter of every read, walked or not.
    std::vector<Read> reads;
    reads.reserve(n);
    std::int64_t lo = kInt32Max;
    std::int64_t hi = kInt32Min;
    for (std::size_t i = 0; i < n; ++i) {
        Read rd{qalns[i], talns[i], std::min(qalns[i].size(), talns[i].size()), 0,
                qstarts[i], tstarts[i], offsets[i]};
        rd.walked_letters = static_cast<std::int64_t>(
            rd.columns - static_cast<std::size_t>(std::count(rd.t.begin(), rd.t.begin() + static_cast<std::ptrdiff_t>(rd.columns), kGap)));
        const std::int64_t tail_letters = static_cast<std::int64_t>(
            (rd.t.size() - rd.columns) -
            static_cast<std::size_t>(std::count(rd.t.begin() + static_cast<std::ptrdiff_t>(rd.columns), rd.t.end(), kGap)));
        lo = std::min(lo, rd.s0);
        hi = std::max(hi, rd.s0 + rd.walked_letters + tail_letters - 1);
        reads.push_back(rd);
    }
    if (hi > kInt32Max || hi < kInt32Min) fail("scaffold window leaves the 32-bit range");

    // An uncovered window fails either way; finding out without the column table keeps a
    // wide, sparsely covered window from allocating memory for its whole width.
    if (!window_covered(reads, lo, hi)) {
        check_offsets(reads, contig_len);
        fail("uncovered scaffold column (coverage gap)");
    }

    // Column table. The contig position doubles as the claim mark (0: unclaimed,
    // kDeletion: a deletion), so any byte of the contig, NUL included, is a letter.
    constexpr std::int32_t kDeletion = -1;
    const auto width = static_cast<std::size_t>(hi - lo + 1);
    std::vector<char> qletter(width), tletter(width);
    std::vector<std::int32_t> cpos(width, 0);
    std::map<std::int64_t, std::string> insertions;
    std::string run;

    for (const Read& rd : reads) {
        std::int64_t r = rd.r0;
        std::int64_t s = rd.s0;
        run.clear();
        for (std::size_t k = 0; k < rd.columns; ++k) {
            const char q = rd.q[k];
            const char t = rd.t[k];
            if (t == kGap) {
                if (q == kGap) continue;  // empty column: nothing moves, the run goes on
                const std::int64_t p = rd.offset + r;
                if (p >= 1 && p <= contig_len) run += contig[static_cast<std::size_t>(p - 1)];
                ++r;
                continue;
            }
            const auto c = static_cast<std::size_t>(s - lo);
            if (cpos[c] == 0) {
                if (q == kGap) {
                    qletter[c] = kGap;
                    cpos[c] = kDeletion;
                } else {
                    const std::int64_t p = rd.offset + r;
                    if (p < 1 || p > contig_len) fail("read offset outside contig");
                    qletter[c] = contig[static_cast<std::size_t>(p - 1)];
                    cpos[c] = static_cast<std::int32_t>(p);
                }
                tletter[c] = t;
                // The run belongs to the column that follows it, deletion or aligned.
                if (!run.empty()) insertions[s] = run;
            }
            run.clear();
            r += (q != kGap);
            ++s;
        }
    }

    std::string qout, tout;
    qout.reserve(width + 8);
    tout.reserve(width + 8);
    std::int32_t qstart = -1;
    std::int32_t qend = -1;
    auto ins = insertions.begin();
    for (std::size_t c = 0; c < width; ++c) {
        const std::int64_t s = lo + static_cast<std::int64_t>(c);
        if (ins != insertions.end() && ins->first == s) {
            qout += ins->second;
            tout.append(ins->second.size(), kGap);
            ++ins;
        }
        if (cpos[c] == 0) fail("uncovered scaffold column (coverage gap)");
        qout += qletter[c];
        tout += tletter[c];
        if (qletter[c] != kGap) {
            if (qstart < 0) qstart = cpos[c];
            qend = cpos[c];
        }
    }
    return {std::move(qout), std::move(tout), qstart, qend, static_cast<std::int32_t>(lo),
            static_cast<std::int32_t>(hi)};
}

}  // namespace markup::align
