// Alignment construction: the D germline search (a kernel, seq/kernels.cpp),
// and first-read-wins stitching of a contig alignment from its reads.
#include "align/construct.hpp"
#include "align/columns.hpp"
#include "seq/kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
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

// Letters (non-gap bytes) of a row.
std::int64_t letters(std::string_view row) noexcept {
    return static_cast<std::int64_t>(row.size()) -
           static_cast<std::int64_t>(std::count(row.begin(), row.end(), kGap));
}

// Target letters among the walked columns of a read (its rows' common length).
std::int64_t walked_letters(std::string_view q, std::string_view t) noexcept {
    return letters(t.substr(0, std::min(q.size(), t.size())));
}

// The walk of a window that has a coverage gap, without the column table: every read
// claims its whole walked stretch, so an entry is unclaimed exactly when no earlier
// read's stretch holds it. Raises the offset failure where the full walk would.
void check_offsets(const std::vector<std::string>& qalns, const std::vector<std::string>& talns,
                   const std::vector<std::int32_t>& qstarts, const std::vector<std::int32_t>& tstarts,
                   const std::vector<std::int32_t>& offsets, std::int64_t contig_len) {
    ClaimedStretches claimed;
    for (std::size_t i = 0; i < qalns.size(); ++i) {
        const std::string_view q = qalns[i], t = talns[i];
        const std::size_t cols = std::min(q.size(), t.size());
        std::int64_t r = qstarts[i];
        std::int64_t s = tstarts[i];
        for (std::size_t k = 0; k < cols; ++k) {
            const bool q_res = q[k] != kGap;
            const bool t_res = t[k] != kGap;
            if (q_res && t_res && !claimed.contains(s)) {
                const std::int64_t p = std::int64_t{offsets[i]} + r;
                if (p < 1 || p > contig_len) fail("read offset outside contig");
            }
            r += q_res;
            s += t_res;
        }
        const std::int64_t walked = walked_letters(q, t);
        if (walked > 0) claimed.add(tstarts[i], tstarts[i] + walked - 1);
    }
}

}  // namespace

DHit d_local_align(std::string_view interior, std::string_view d) noexcept {
    const kernels::DHit h = kernels::active().d_search(
        reinterpret_cast<const unsigned char*>(interior.data()), interior.size(),
        reinterpret_cast<const unsigned char*>(d.data()), d.size());
    return {h.score, h.i_start, h.i_end, h.d_start, h.d_end};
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
    std::int64_t lo = kInt32Max;
    std::int64_t hi = kInt32Min;
    std::int64_t walked_total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min<std::int64_t>(lo, tstarts[i]);
        hi = std::max(hi, std::int64_t{tstarts[i]} + letters(talns[i]) - 1);
        walked_total += walked_letters(qalns[i], talns[i]);
    }
    if (hi > kInt32Max || hi < kInt32Min) fail("scaffold window leaves the 32-bit range");
    const std::int64_t width = hi - lo + 1;

    // The reads claim at most their walked target letters, so a wider window has a gap
    // whatever they hold; finding the error that comes first without the column table
    // keeps a wide, sparsely covered window from allocating memory for its whole width.
    if (width > walked_total) {
        check_offsets(qalns, talns, qstarts, tstarts, offsets, contig_len);
        fail("uncovered scaffold column (coverage gap)");
    }

    // Column table. The contig position doubles as the claim mark (0: unclaimed,
    // kDeletion: a deletion), so any byte of the contig, NUL included, is a letter.
    constexpr std::int32_t kDeletion = -1;
    const auto w = static_cast<std::size_t>(width);
    std::vector<char> qletter(w), tletter(w);
    std::vector<std::int32_t> cpos(w, 0);
    // The claim mark again, one byte a column, for memchr to find unclaimed columns.
    std::vector<char> claimed(w, 0);
    const kernels::Table& kern = kernels::active();
    // An insertion run is consecutive read positions, so its letters are one stretch of
    // the contig: kept as contig positions [from, to], placed before scaffold position s.
    struct Insertion {
        std::int64_t s, from, to;
    };
    std::vector<Insertion> insertions;

    // A read claims the whole stretch of scaffold positions that its walked target
    // letters cover, and a claimed position ignores every later read: so only the
    // positions of a read's stretch left unclaimed by earlier reads need walking. The
    // walk jumps to the first of them, with the read position and the insertion run
    // the column-by-column walk would have there, and goes on until a claimed position.
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view q = qalns[i], t = talns[i];
        const std::size_t cols = std::min(q.size(), t.size());
        const auto* qb = reinterpret_cast<const unsigned char*>(q.data());
        const auto* tb = reinterpret_cast<const unsigned char*>(t.data());
        const auto walked = static_cast<std::int64_t>(kern.count_residues(tb, cols));
        const std::int64_t offset = offsets[i];
        const std::int64_t first = tstarts[i];
        const std::int64_t last = first + walked - 1;
        std::int64_t s = first;
        while (s <= last) {
            const char* from = claimed.data() + (s - lo);
            const void* hit = std::memchr(from, 0, static_cast<std::size_t>(last - s + 1));
            if (hit == nullptr) break;
            s += static_cast<const char*>(hit) - from;
            const std::size_t k0 = kern.nth_residue(tb, cols, static_cast<std::uint64_t>(s - first));
            std::int64_t r = qstarts[i] + static_cast<std::int64_t>(kern.count_residues(qb, k0));
            std::int64_t run_len = 0;  // insertion columns in the run before column k0
            for (std::size_t k = k0; k > 0 && t[k - 1] == kGap; --k) run_len += q[k - 1] != kGap;
            std::int64_t run_p = offset + r - run_len;  // contig position of the run's first letter
            for (std::size_t k = k0; k < cols; ++k) {
                const char qc = q[k];
                const char tc = t[k];
                if (tc == kGap) {
                    if (qc == kGap) continue;  // empty column: nothing moves, the run goes on
                    if (run_len++ == 0) run_p = offset + r;
                    ++r;
                    continue;
                }
                const auto c = static_cast<std::size_t>(s - lo);
                if (claimed[c] != 0) break;  // an earlier read's stretch: jump past it
                if (qc == kGap) {
                    qletter[c] = kGap;
                    cpos[c] = kDeletion;
                } else {
                    const std::int64_t p = offset + r;
                    if (p < 1 || p > contig_len) fail("read offset outside contig");
                    qletter[c] = contig[static_cast<std::size_t>(p - 1)];
                    cpos[c] = static_cast<std::int32_t>(p);
                }
                claimed[c] = 1;
                tletter[c] = tc;
                // The run belongs to the column that follows it, deletion or aligned;
                // its letters outside the contig drop out.
                if (run_len > 0) {
                    const std::int64_t from_p = std::max<std::int64_t>(run_p, 1);
                    const std::int64_t to_p = std::min(run_p + run_len - 1, contig_len);
                    if (from_p <= to_p) insertions.push_back({s, from_p, to_p});
                }
                run_len = 0;
                r += (qc != kGap);
                ++s;
            }
            if (s <= last && claimed[static_cast<std::size_t>(s - lo)] == 0) break;  // columns ran out
        }
    }

    // Each scaffold position is claimed once, so it holds at most one insertion.
    std::sort(insertions.begin(), insertions.end(),
              [](const Insertion& a, const Insertion& b) { return a.s < b.s; });
    std::size_t total = w;
    for (const Insertion& ins : insertions) total += static_cast<std::size_t>(ins.to - ins.from + 1);
    std::string qout(total, kGap), tout(total, kGap);
    std::size_t o = 0;
    std::int32_t qstart = -1;
    std::int32_t qend = -1;
    auto ins = insertions.begin();
    for (std::size_t c = 0; c < w; ++c) {
        if (ins != insertions.end() && ins->s == lo + static_cast<std::int64_t>(c)) {
            const auto len = static_cast<std::size_t>(ins->to - ins->from + 1);
            contig.copy(qout.data() + o, len, static_cast<std::size_t>(ins->from - 1));
            o += len;  // the target row keeps its gaps there
            ++ins;
        }
        if (cpos[c] == 0) fail("uncovered scaffold column (coverage gap)");
        qout[o] = qletter[c];
        tout[o] = tletter[c];
        ++o;
        if (qletter[c] != kGap) {
            if (qstart < 0) qstart = cpos[c];
            qend = cpos[c];
        }
    }
    return {std::move(qout), std::move(tout), qstart, qend, static_cast<std::int32_t>(lo),
            static_cast<std::int32_t>(hi)};
}

}  // namespace markup::align
