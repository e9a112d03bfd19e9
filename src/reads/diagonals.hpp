// Ungapped scores of an allele on a read along the diagonals (read position - allele
// position) its shared k-mers vote for: a cheap ranking before any alignment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace markup::reads {

struct DiagonalScratch {  // buffers one read's rankings share
    std::vector<std::pair<int, int>> votes;
    std::array<std::vector<int>, 2> end, start;
    std::vector<std::int8_t> column;
};

struct Ungapped {
    int score = 0;          // the best ungapped stretch, or two of them joined by one gap
    int low = 0, high = 0;  // the lowest and highest diagonal ranked
    // those of the best score: one diagonal's, or both where the join scores better
    int best_low = 0, best_high = 0;
    bool voted = false;  // whether any diagonal had a vote
};

/// On one diagonal, the best ungapped stretch ending before (end) and starting at (start)
/// each germline position; 0 where the diagonal leaves the read. Returns the best of them.
int diagonal_runs(std::string_view seq, const std::string& ref, int diagonal,
                  std::vector<std::int8_t>& column, std::vector<int>& end, std::vector<int>& start);

/// The allele's best ungapped score on the read from the diagonals voted for: the most
/// voted one, the most voted of those an indel would leave beside it, and the two joined
/// by one gap. diagonals is sorted in place.
Ungapped ungapped_score(std::string_view seq, const std::string& ref, std::vector<int>& diagonals,
                        DiagonalScratch& scratch);

}  // namespace markup::reads
