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

// One read: its rows, walked over their common length, where its first query and
// target letters sit, and the contig position of its read position 0.
struct Read {
    std::string_view q, t;
    std::size_t cols;
    std::int64_t qstart, tstart, offset;
};

// The per-read lists, each at least `n` entries long once check_lists has passed.
struct Reads {
    const std::vector<std::string>& qalns;
    const std::vector<std::string>& talns;
    const std::vector<std::int32_t>& qstarts;
    const std::vector<std::int32_t>& tstarts;
    const std::vector<std::int32_t>& offsets;
    std::size_t n;

    Read operator[](std::size_t i) const noexcept {
        const std::string_view q = qalns[i], t = talns[i];
        return {q, t, std::min(q.size(), t.size()), qstarts[i], tstarts[i], offsets[i]};
    }
};

// The reads and the contig: every list as long as qalns, and the contig's positions
// 32-bit numbers. Returns the contig's length.
std::int64_t check_lists(const Reads& reads, std::string_view contig) {
    const std::size_t n = reads.n;
    if (n == 0) fail("no reads");
    if (reads.talns.size() < n) fail("talns has fewer entries than qalns");
    if (reads.qstarts.size() < n) fail("qstarts has fewer entries than qalns");
    if (reads.tstarts.size() < n) fail("tstarts has fewer entries than qalns");
    if (reads.offsets.size() < n) fail("offsets has fewer entries than qalns");
    if (static_cast<std::uint64_t>(contig.size()) > static_cast<std::uint64_t>(kInt32Max))
        fail("contig is longer than 2147483647 bytes");
    return static_cast<std::int64_t>(contig.size());
}

// The scaffold positions lo..hi of every target letter of every read, walked or not,
// and how many of them the reads walk at most.
struct Window {
    std::int64_t lo, hi, walked_total;
    std::int64_t width() const noexcept { return hi - lo + 1; }
};

Window find_window(const Reads& reads) {
    Window win{kInt32Max, kInt32Min, 0};
    for (std::size_t i = 0; i < reads.n; ++i) {
        win.lo = std::min<std::int64_t>(win.lo, reads.tstarts[i]);
        win.hi = std::max(win.hi, std::int64_t{reads.tstarts[i]} + letters(reads.talns[i]) - 1);
        win.walked_total += walked_letters(reads.qalns[i], reads.talns[i]);
    }
    if (win.hi > kInt32Max || win.hi < kInt32Min) fail("scaffold window leaves the 32-bit range");
    return win;
}

// The walk of a window that has a coverage gap, without the column table: every read
// claims its whole walked stretch, so an entry is unclaimed exactly when no earlier
// read's stretch holds it. Raises the offset failure where the full walk would.
void check_offsets(const Reads& reads, std::int64_t contig_len) {
    ClaimedStretches claimed;
    for (std::size_t i = 0; i < reads.n; ++i) {
        const Read rd = reads[i];
        std::int64_t r = rd.qstart;
        std::int64_t s = rd.tstart;
        for (std::size_t k = 0; k < rd.cols; ++k) {
            const bool q_res = rd.q[k] != kGap;
            const bool t_res = rd.t[k] != kGap;
            if (q_res && t_res && !claimed.contains(s)) {
                const std::int64_t p = rd.offset + r;
                if (p < 1 || p > contig_len) fail("read offset outside contig");
            }
            r += q_res;
            s += t_res;
        }
        const std::int64_t walked = walked_letters(rd.q, rd.t);
        if (walked > 0) claimed.add(rd.tstart, rd.tstart + walked - 1);
    }
}

// An insertion run is consecutive read positions, so its letters are one stretch of
// the contig: kept as contig positions [from, to], placed before scaffold position s.
struct Insertion {
    std::int64_t s, from, to;
};

// The window's scaffold columns, each claimed by the first read that walks it. The
// contig position doubles as the claim mark (0: unclaimed, kDeletion: a deletion), so
// any byte of the contig, NUL included, is a letter.
struct ColumnTable {
    static constexpr std::int32_t kDeletion = -1;

    ColumnTable(const Window& win, std::string_view whole_contig)
        : lo(win.lo),
          contig(whole_contig),
          contig_len(static_cast<std::int64_t>(whole_contig.size())),
          qletter(static_cast<std::size_t>(win.width())),
          tletter(qletter.size()),
          cpos(qletter.size(), 0),
          claimed(qletter.size(), 0) {}

    // Claim column c (scaffold position lo + c) for a read: its target letter tc, and
    // the contig letter at position p, or a deletion when the query row has a gap.
    void claim(std::size_t c, char qc, char tc, std::int64_t p) {
        if (qc == kGap) {
            qletter[c] = kGap;
            cpos[c] = kDeletion;
        } else {
            if (p < 1 || p > contig_len) fail("read offset outside contig");
            qletter[c] = contig[static_cast<std::size_t>(p - 1)];
            cpos[c] = static_cast<std::int32_t>(p);
        }
        claimed[c] = 1;
        tletter[c] = tc;
    }

    // A run of `len` read letters from contig position p on, before scaffold position
    // s; its letters outside the contig drop out.
    void insert(std::int64_t s, std::int64_t p, std::int64_t len) {
        const std::int64_t from_p = std::max<std::int64_t>(p, 1);
        const std::int64_t to_p = std::min(p + len - 1, contig_len);
        if (from_p <= to_p) insertions.push_back({s, from_p, to_p});
    }

    std::int64_t lo;
    std::string_view contig;
    std::int64_t contig_len;
    std::vector<char> qletter, tletter;
    std::vector<std::int32_t> cpos;
    // The claim mark again, one byte a column, for memchr to find unclaimed columns.
    std::vector<char> claimed;
    std::vector<Insertion> insertions;
};

// Where the column-by-column walk of a read stands on reaching a target letter: its
// column, the read position of its next query letter, and the insertion run just
// before that column.
struct WalkState {
    std::size_t k;
    std::int64_t r;
    std::int64_t run_len;  // insertion columns in the run before column k
    std::int64_t run_p;    // contig position of the run's first letter
};

// The walk's state at scaffold position s, a position of the read's walked stretch,
// from residue ranks and counts instead of a walk up to it.
WalkState resume_at(const Read& rd, std::int64_t s, const kernels::Table& kern) {
    const auto* qb = reinterpret_cast<const unsigned char*>(rd.q.data());
    const auto* tb = reinterpret_cast<const unsigned char*>(rd.t.data());
    const std::size_t k0 = kern.nth_residue(tb, rd.cols, static_cast<std::uint64_t>(s - rd.tstart));
    const std::int64_t r = rd.qstart + static_cast<std::int64_t>(kern.count_residues(qb, k0));
    std::int64_t run_len = 0;
    for (std::size_t k = k0; k > 0 && rd.t[k - 1] == kGap; --k)
        run_len += rd.q[k - 1] != kGap;
    return {k0, r, run_len, rd.offset + r - run_len};
}

// Walk a read's columns from `st`, at scaffold position s, and claim them until the
// columns run out or a position an earlier read claimed; returns the position reached.
std::int64_t claim_unclaimed_run(const Read& rd, WalkState st, std::int64_t s, ColumnTable& table) {
    for (std::size_t k = st.k; k < rd.cols; ++k) {
        const char qc = rd.q[k];
        const char tc = rd.t[k];
        if (tc == kGap) {
            if (qc == kGap) continue;  // empty column: nothing moves, the run goes on
            if (st.run_len++ == 0) st.run_p = rd.offset + st.r;
            ++st.r;
            continue;
        }
        const auto c = static_cast<std::size_t>(s - table.lo);
        if (table.claimed[c] != 0) break;  // an earlier read's stretch: jump past it
        table.claim(c, qc, tc, rd.offset + st.r);
        // The run belongs to the column that follows it, deletion or aligned.
        if (st.run_len > 0) table.insert(s, st.run_p, st.run_len);
        st.run_len = 0;
        st.r += (qc != kGap);
        ++s;
    }
    return s;
}

// A read claims the whole stretch of scaffold positions that its walked target
// letters cover, and a claimed position ignores every later read: so only the
// positions of a read's stretch left unclaimed by earlier reads need walking. The
// walk jumps to the first of them, with the read position and the insertion run
// the column-by-column walk would have there, and goes on until a claimed position.
void claim_read(const Read& rd, ColumnTable& table, const kernels::Table& kern) {
    const auto* tb = reinterpret_cast<const unsigned char*>(rd.t.data());
    const auto walked = static_cast<std::int64_t>(kern.count_residues(tb, rd.cols));
    const std::int64_t last = rd.tstart + walked - 1;
    std::int64_t s = rd.tstart;
    while (s <= last) {
        const char* from = table.claimed.data() + (s - table.lo);
        const void* hit = std::memchr(from, 0, static_cast<std::size_t>(last - s + 1));
        if (hit == nullptr) break;
        s += static_cast<const char*>(hit) - from;
        s = claim_unclaimed_run(rd, resume_at(rd, s, kern), s, table);
        if (s <= last && table.claimed[static_cast<std::size_t>(s - table.lo)] == 0)
            break;  // columns ran out
    }
}

ColumnTable claim_columns(const Reads& reads, const Window& win, std::string_view contig) {
    ColumnTable table(win, contig);
    const kernels::Table& kern = kernels::active();
    for (std::size_t i = 0; i < reads.n; ++i)
        claim_read(reads[i], table, kern);
    return table;
}

// The stitched rows: each column's letters, with the insertion runs placed before
// their columns; fails at the first column no read claimed.
Stitched assemble_rows(ColumnTable& table, const Window& win) {
    // Each scaffold position is claimed once, so it holds at most one insertion.
    std::vector<Insertion>& insertions = table.insertions;
    std::sort(insertions.begin(), insertions.end(),
              [](const Insertion& a, const Insertion& b) { return a.s < b.s; });
    const std::size_t w = table.cpos.size();
    std::size_t total = w;
    for (const Insertion& ins : insertions)
        total += static_cast<std::size_t>(ins.to - ins.from + 1);
    std::string qout(total, kGap), tout(total, kGap);
    std::size_t o = 0;
    std::int32_t qstart = -1;
    std::int32_t qend = -1;
    auto ins = insertions.begin();
    for (std::size_t c = 0; c < w; ++c) {
        if (ins != insertions.end() && ins->s == win.lo + static_cast<std::int64_t>(c)) {
            const auto len = static_cast<std::size_t>(ins->to - ins->from + 1);
            table.contig.copy(qout.data() + o, len, static_cast<std::size_t>(ins->from - 1));
            o += len;  // the target row keeps its gaps there
            ++ins;
        }
        if (table.cpos[c] == 0) fail("uncovered scaffold column (coverage gap)");
        qout[o] = table.qletter[c];
        tout[o] = table.tletter[c];
        ++o;
        if (table.qletter[c] != kGap) {
            if (qstart < 0) qstart = table.cpos[c];
            qend = table.cpos[c];
        }
    }
    return {std::move(qout),
            std::move(tout),
            qstart,
            qend,
            static_cast<std::int32_t>(win.lo),
            static_cast<std::int32_t>(win.hi)};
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
    const Reads reads{qalns, talns, qstarts, tstarts, offsets, qalns.size()};
    const std::int64_t contig_len = check_lists(reads, contig);
    const Window win = find_window(reads);
    // The reads claim at most their walked target letters, so a wider window has a gap
    // whatever they hold; finding the error that comes first without the column table
    // keeps a wide, sparsely covered window from allocating memory for its whole width.
    if (win.width() > win.walked_total) {
        check_offsets(reads, contig_len);
        fail("uncovered scaffold column (coverage gap)");
    }
    ColumnTable table = claim_columns(reads, win, contig);
    return assemble_rows(table, win);
}

}  // namespace markup::align
