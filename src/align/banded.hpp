// Smith-Waterman local alignment with affine gaps inside a band of diagonals, with its
// traceback. Equal scores are resolved as the aligner library's full-matrix kernels
// resolve them (the end with the lowest reference position, then the lowest query
// position; a match before a query-side gap before a reference-side gap; a gap extended
// before one opened), so that when the full alignment lies inside the band the two agree
// to the column. An alignment that touches the band's edge may be cut by it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace markup::align {

struct BandScores {
    int match = 2, mismatch = -3, gap_open = 12, gap_extend = 2;  // a gap of n: open + (n-1) extend
};

struct BandedAlignment {
    int score = 0;
    int qbeg = 0, qend = 0, tbeg = 0, tend = 0;  // 0-based, half-open
    std::vector<std::pair<char, int>> ops;       // M, I (a query base), D (a reference base)
    bool at_edge = false;  // the traceback reached a diagonal the band cuts off beyond
};

/// The best local alignment of query on ref among those on diagonals (query position -
/// reference position) lo to hi, both included (those of the matrix among them). Identical
/// letters match, any others mismatch. Takes a byte a cell of the band. Score 0 and no ops
/// when nothing aligns; std::invalid_argument on a sequence of 2^29 letters or more.
BandedAlignment banded_local(std::string_view query, std::string_view ref, int lo, int hi,
                             const BandScores& scores = {});

}  // namespace markup::align
