/*
 * Lays each candidate germline along the read without gaps, scores it at the offsets that overlap
 * enough, and returns the leading placement as a Hit. placed_j ranks groups by the score of their
 * whole overlap, then run_of trims only the first top group's placement to its best stretch.
 * Throughout, read position i faces germline position i - offset.
 */
#include "reads/j_placed.hpp"

#include <algorithm>
#include <string>

namespace markup::reads {

namespace {

int size_of(std::string_view s) {
    return static_cast<int>(s.size());
}

int letter_score(char read, char germline) {
    const bool base = read == 'A' || read == 'C' || read == 'G' || read == 'T';
    // Equality alone is not enough: an N facing an N would count as a match without the base test.
    return base && read == germline ? Scoring::match : Scoring::mismatch;
}

// The germline's first base sits at read position `offset` (negative: before the read).
struct Overlap {
    int lo = 0, hi = 0;
};

Overlap overlap(std::string_view rest, std::string_view g, int offset) {
    // The range is in read positions with hi exclusive: 30 read bases, 40 germline bases and
    // offset -5 give 0 to 30.
    return {std::max(0, offset), std::min(size_of(rest), offset + size_of(g))};
}

int placement_score(std::string_view rest, std::string_view g, int offset) {
    const Overlap o = overlap(rest, g, offset);
    int score = 0;
    for (int i = o.lo; i < o.hi; ++i)
        score += letter_score(rest[static_cast<std::size_t>(i)],
                              g[static_cast<std::size_t>(i - offset)]);
    return score;
}

struct Placed {
    int score = 0, offset = 0;
};

// The group's best placement, the lowest offset among equals; nullopt where the group
// cannot overlap enough bases.
std::optional<Placed> best_placement(std::string_view rest, std::string_view g) {
    const int need = Scoring::j_placed_overlap;
    if (size_of(g) < need || size_of(rest) < need) return std::nullopt;
    std::optional<Placed> top;
    // At the lowest offset the germline's last `need` bases lie on the read's first ones, at the
    // highest its first on the read's last. The length check above is what guarantees that
    // overlap.
    for (int offset = need - size_of(g); offset <= size_of(rest) - need; ++offset) {
        const int score = placement_score(rest, g, offset);
        if (!top || score > top->score) top = Placed{score, offset};
    }
    return top;
}

// The placement's best-scoring run of bases (the first among equals) as a gapless hit.
Hit run_of(std::string_view rest, std::string_view g, int offset) {
    const Overlap o = overlap(rest, g, offset);
    // Starting best_lo and best_hi at the same place gives an empty hit when no base matches.
    int run = 0, start = o.lo, best = 0, best_lo = o.lo, best_hi = o.lo;
    for (int i = o.lo; i < o.hi; ++i) {
        run += letter_score(rest[static_cast<std::size_t>(i)],
                            g[static_cast<std::size_t>(i - offset)]);
        // A prefix summing to zero or less cannot improve a later run, so the next run starts
        // after this base.
        if (run <= 0) {
            run = 0;
            start = i + 1;
        } else if (run > best) {
            best = run;
            best_lo = start;
            best_hi = i + 1;
        }
    }
    Hit hit;
    hit.score = best;
    hit.qbeg = best_lo;
    hit.qend = best_hi;
    // With offset 12, a run over read positions 15 to 40 covers germline positions 3 to 28.
    hit.tbeg = best_lo - offset;
    hit.tend = best_hi - offset;
    const auto n = static_cast<std::size_t>(best_hi - best_lo);
    hit.qrow = std::string(rest.substr(static_cast<std::size_t>(hit.qbeg), n));
    hit.trow = std::string(g.substr(static_cast<std::size_t>(hit.tbeg), n));
    return hit;
}

}  // namespace

std::optional<Hit> placed_j(std::string_view rest, const std::vector<std::uint32_t>& candidates,
                            const std::vector<GroupSeq>& groups) {
    std::vector<std::uint32_t> top;
    Placed first;
    int top_score = Scoring::j_placed_min_score - 1;
    for (std::uint32_t g : candidates) {
        const std::optional<Placed> p = best_placement(rest, groups[g].sequence);
        if (!p || p->score < top_score) continue;
        if (p->score > top_score) {
            top.clear();
            top_score = p->score;
            first = *p;
        }
        top.push_back(g);
    }
    if (top.empty()) return std::nullopt;
    Hit hit = run_of(rest, groups[top[0]].sequence, first.offset);
    // The list is moved only after top[0] has been used to build the hit.
    hit.groups = std::move(top);
    return hit;
}

}  // namespace markup::reads
