// A J laid along the read without gaps. Past a much mutated V the J's best local stretch
// is short (a 38-base J at 30 % divergence scores well under the least local J score),
// yet the J as a whole still stands out: over its full length it shares far more letters
// with the read than chance lets any J share with any stretch of a junction. Used only
// when no J scores enough locally.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "reads/read_aligner.hpp"

namespace markup::reads {

/// Every candidate group laid ungapped at every offset where it overlaps `rest` (the
/// read past the V) on at least Scoring::j_placed_overlap bases; a placement scores
/// match or mismatch on each overlapping base (IUPAC codes mismatch). The best placement
/// is called when it scores at least Scoring::j_placed_min_score: its groups are every
/// candidate with that score, the first in candidate order giving the hit, which is the
/// best-scoring run of bases of its first best placement. Positions are those of `rest`.
std::optional<Hit> placed_j(std::string_view rest, const std::vector<std::uint32_t>& candidates,
                            const std::vector<GroupSeq>& groups);

}  // namespace markup::reads
