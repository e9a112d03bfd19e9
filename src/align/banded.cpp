#include "align/banded.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace markup::align {

namespace {

// A cell's trace byte: where its H came from, and whether its gaps extend.
constexpr std::uint8_t kStop = 0, kMatch = 1, kQueryGap = 2, kRefGap = 3;
constexpr std::uint8_t kSource = 3, kQueryExtends = 4, kRefExtends = 8;
constexpr int kNone = std::numeric_limits<int>::min() / 2;  // no alignment; sums stay in range

struct Band {
    std::string_view query, ref;
    int lo = 0, width = 0;
    bool low_cut = false, high_cut = false;  // whether the matrix goes on past lo, past hi
    BandScores scores;
    std::vector<std::uint8_t> trace;  // width bytes a reference position
    int score = 0, end_q = -1, end_t = -1;

    int query_at(int t, int k) const { return t + lo + k; }
};

struct Column {  // one column's inputs and outputs; in slot k, query position offset + k
    const char* query;
    int offset;
    char letter;  // the reference's
    const int* h_prev;
    const int* e_prev;
    int* h;
    int* e;
    std::uint8_t* cell;
};

// Slots first to last of one column; the best score there and its first slot. The slot
// before first holds h_above. Everything the loop reads stays in locals or behind restrict
// pointers: a trace byte stored may otherwise alias any of them.
// A query-side gap opened from a cell whose own best is such a gap never beats extending
// that gap (open > extend), so the gap is opened from the cell's best without it: the one
// chain from slot to slot is then the gap itself, two operations long.
std::pair<int, int> column(const Column& c, int first, int last, int h_above, BandScores s) {
    const char* __restrict query = c.query;
    const int* __restrict h_prev = c.h_prev;
    const int* __restrict e_prev = c.e_prev;
    int* __restrict h = c.h;
    int* __restrict e = c.e;
    std::uint8_t* __restrict cell = c.cell;
    int f = kNone, top = 0, top_slot = -1;
    for (int k = first; k < last; ++k) {
        const int diagonal = h_prev[k] + (query[c.offset + k] == c.letter ? s.match : s.mismatch);
        const int e_open = h_prev[k + 1] - s.gap_open, e_ext = e_prev[k + 1] - s.gap_extend;
        const int ek = std::max(e_open, e_ext);
        const int no_f = std::max(std::max(0, diagonal), ek);
        const int f_open = h_above - s.gap_open, f_ext = f - s.gap_extend;
        f = std::max(f_open, f_ext);
        h_above = no_f;
        const int best = std::max(no_f, f);
        int code = best == f ? kQueryGap : kRefGap;
        code = best == diagonal ? kMatch : code;
        code = best == 0 ? kStop : code;
        code |= (f_ext >= f_open ? kQueryExtends : 0) | (e_ext >= e_open ? kRefExtends : 0);
        cell[k] = static_cast<std::uint8_t>(code);
        e[k] = ek;
        h[k] = best;
        if (best > top) {
            top = best;
            top_slot = k;
        }
    }
    return {top, top_slot};
}

// The matrix, a reference position (column) at a time, each over its band of query
// positions in order: the first best cell met has the lowest reference position, then
// the lowest query position. In column t, slot k is query position t + lo + k: the
// diagonal predecessor is slot k of column t - 1, the reference-side gap's (same query
// position) slot k + 1 there, the query-side gap's slot k - 1 of this column.
void fill(Band& b) {
    const auto w = static_cast<std::size_t>(b.width);
    // Slots before query position 0 are the matrix's border (0, where every alignment may
    // start, and no gap), and only ever those of a column's first slots: set once, they
    // stay. Slots past the query are never read; the one past the band is no cell.
    std::vector<int> buffers(4 * (w + 1), kNone);
    int *h_prev = buffers.data(), *e_prev = h_prev + w + 1, *h = e_prev + w + 1, *e = h + w + 1;
    std::fill(h_prev, h_prev + w, 0);
    std::fill(h, h + w, 0);
    b.trace.assign(w * b.ref.size(), kStop);
    const int qlen = static_cast<int>(b.query.size());
    for (int t = 0; t < static_cast<int>(b.ref.size()); ++t) {
        const int first = std::clamp(-(t + b.lo), 0, b.width);
        const int last = std::clamp(qlen - (t + b.lo), first, b.width);
        const Column c{b.query.data(),  // NOLINT(bugprone-suspicious-stringview-data-usage)
                       t + b.lo,
                       b.ref[static_cast<std::size_t>(t)],
                       h_prev,
                       e_prev,
                       h,
                       e,
                       b.trace.data() + static_cast<std::size_t>(t) * w};
        const auto [top, slot] =
            column(c, first, last, first > 0 || t + b.lo == 0 ? 0 : kNone, b.scores);
        if (top > b.score) {
            b.score = top;
            b.end_q = t + b.lo + slot;
            b.end_t = t;
        }
        std::swap(h, h_prev);
        std::swap(e, e_prev);
    }
}

// From the best cell back to where the score was 0; whether it met a band edge that
// cuts the matrix (one of the diagonals lo or hi, where the matrix goes on past it).
void trace_back(const Band& b, BandedAlignment& out) {
    const bool low_cut = b.low_cut, high_cut = b.high_cut;
    int q = b.end_q, t = b.end_t;
    std::uint8_t state = kMatch;
    std::vector<char> cols;
    while (q >= 0 && t >= 0) {
        const int k = q - t - b.lo;
        out.at_edge = out.at_edge || (k == 0 && low_cut) || (k == b.width - 1 && high_cut);
        const std::uint8_t code =
            b.trace[static_cast<std::size_t>(t) * static_cast<std::size_t>(b.width) +
                    static_cast<std::size_t>(k)];
        if (state == kMatch) {
            state = code & kSource;
            if (state == kStop) break;
            if (state != kMatch) continue;
            cols.push_back('M');
            --q;
            --t;
        } else if (state == kQueryGap) {
            cols.push_back('I');
            --q;
            if ((code & kQueryExtends) == 0) state = kMatch;
        } else {
            cols.push_back('D');
            --t;
            if ((code & kRefExtends) == 0) state = kMatch;
        }
    }
    out.qbeg = q + 1;
    out.tbeg = t + 1;
    for (auto it = cols.rbegin(); it != cols.rend(); ++it)
        if (!out.ops.empty() && out.ops.back().first == *it)
            ++out.ops.back().second;
        else
            out.ops.emplace_back(*it, 1);
}

}  // namespace

BandedAlignment banded_local(std::string_view query, std::string_view ref, int lo, int hi,
                             const BandScores& scores) {
    BandedAlignment out;
    constexpr std::size_t longest = std::size_t{1} << 29;  // lengths and diagonals fit an int
    if (query.size() > longest || ref.size() > longest)
        throw std::invalid_argument("a sequence too long for the banded alignment");
    if (query.empty() || ref.empty()) return out;
    // the band inside the matrix's diagonals, -(ref length - 1) to query length - 1
    const auto qlen = static_cast<std::int64_t>(query.size());
    const auto tlen = static_cast<std::int64_t>(ref.size());
    const std::int64_t low = std::max<std::int64_t>(lo, 1 - tlen);
    const std::int64_t high = std::min<std::int64_t>(hi, qlen - 1);
    if (high < low) return out;
    Band b{query,
           ref,
           static_cast<int>(low),
           static_cast<int>(high - low + 1),
           low > 1 - tlen,
           high < qlen - 1,
           scores,
           {},
           0,
           -1,
           -1};
    fill(b);
    if (b.score == 0) return out;
    out.score = b.score;
    out.qend = b.end_q + 1;
    out.tend = b.end_t + 1;
    trace_back(b, out);
    return out;
}

}  // namespace markup::align
