#include "reads/diagonals.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "reads/read_aligner.hpp"

namespace markup::reads {

namespace {

int length(std::string_view s) {
    return static_cast<int>(s.size());
}

const char* chars(std::string_view s) {
    return s.data();  // NOLINT(bugprone-suspicious-stringview-data-usage)
}

using Votes = std::vector<std::pair<int, int>>;  // (diagonal, votes)

// The diagonals worth chaining, first in votes; how many (0, 1 or 2). n: the allele's length.
std::size_t top_diagonals(std::vector<int>& diagonals, int n, Votes& votes) {
    std::sort(diagonals.begin(), diagonals.end());
    votes.clear();
    for (int d : diagonals)
        if (!votes.empty() && votes.back().first == d)
            ++votes.back().second;
        else
            votes.emplace_back(d, 1);
    if (votes.empty()) return 0;
    // The most voted, ties to the lower diagonal; and the most voted of those within half
    // the allele's length of it, as an indel would leave it (a chance hit elsewhere on a
    // long read would only widen the stretch aligned).
    std::sort(votes.begin(), votes.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    auto near = std::find_if(votes.begin() + 1, votes.end(), [&](const auto& v) {
        return std::abs(v.first - votes[0].first) <= n / 2;
    });
    if (near != votes.end()) std::iter_swap(votes.begin() + 1, near);
    return near != votes.end() ? 2 : 1;
}

// One diagonal, then a gap, then the other: the best score of an indel the read holds.
int indel_score(const Votes& votes, int n, const std::array<std::vector<int>, 2>& end,
                const std::array<std::vector<int>, 2>& start) {
    int best = 0;
    for (std::size_t a = 0; a < 2; ++a) {
        const std::size_t b = 1 - a;
        const int delta = votes[b].first - votes[a].first;
        const int gap = Scoring::gap_open + (std::abs(delta) - 1) * Scoring::gap_extend;
        const auto skip = static_cast<std::size_t>(std::max(0, -delta));
        for (std::size_t q = 0; q + skip <= static_cast<std::size_t>(n); ++q)
            best = std::max(best, end[a][q] + start[b][q + skip] - gap);
    }
    return best;
}

}  // namespace

// On one diagonal, the best ungapped stretch ending before (end) and starting at (start)
// each germline position; 0 where the diagonal leaves the read. Returns the best of them.
int diagonal_runs(std::string_view seq, const std::string& ref, int diagonal,
                  std::vector<std::int8_t>& column, std::vector<int>& end,
                  std::vector<int>& start) {
    const int n = length(ref), len = length(seq);
    const int q0 = std::max(0, -diagonal), q1 = std::min(n, len - diagonal);
    column.resize(static_cast<std::size_t>(n));
    {
        // through plain pointers: stores of one byte may alias any load
        const char* read_at = chars(seq);
        const char* ref_at = ref.data();
        std::int8_t* out_at = column.data();
        for (int q = q0; q < q1; ++q)
            out_at[q] = read_at[q + diagonal] == ref_at[q] ? Scoring::match : Scoring::mismatch;
    }
    end.assign(static_cast<std::size_t>(n) + 1, 0);
    start.assign(static_cast<std::size_t>(n) + 1, 0);
    int run = 0, best = 0;
    for (int q = q0; q < q1; ++q) {
        run = std::max(0, run + column[static_cast<std::size_t>(q)]);
        end[static_cast<std::size_t>(q) + 1] = run;
        best = std::max(best, run);
    }
    run = 0;
    for (int q = q1 - 1; q >= q0; --q) {
        run = std::max(0, run + column[static_cast<std::size_t>(q)]);
        start[static_cast<std::size_t>(q)] = run;
    }
    return best;
}

Ungapped ungapped_score(std::string_view seq, const std::string& ref, std::vector<int>& diagonals,
                        DiagonalScratch& scratch) {
    const int n = length(ref);
    const auto& votes = scratch.votes;
    const std::size_t used = top_diagonals(diagonals, n, scratch.votes);
    Ungapped out;
    if (used == 0) return out;
    out.voted = true;
    for (std::size_t d = 0; d < used; ++d)
        if (const int run = diagonal_runs(seq, ref, votes[d].first, scratch.column, scratch.end[d],
                                          scratch.start[d]);
            run > out.score || d == 0) {
            out.score = run;
            out.best_low = out.best_high = votes[d].first;
        }
    std::tie(out.low, out.high) = std::minmax(votes[0].first, votes[used - 1].first);
    if (used == 2)
        if (const int joined = indel_score(votes, n, scratch.end, scratch.start);
            joined > out.score) {
            out.score = joined;
            out.best_low = out.low;
            out.best_high = out.high;
        }
    return out;
}

}  // namespace markup::reads
