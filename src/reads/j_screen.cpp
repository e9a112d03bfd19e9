/*
 * Indexes the 7-mers of all J groups once, then uses the index to pick the groups worth a full
 * alignment on one read. The constructor builds a table in which a k-mer's number leads to a range
 * of (group, position) entries. candidates turns shared k-mers into diagonal votes per group, has
 * ungapped_score rank them, and keeps the groups near the top score. Entries hold indexes into the
 * constructor's vector, so candidates must be given the same groups in the same order.
 */
#include "reads/j_screen.hpp"

#include <algorithm>
#include <array>

#include "reads/diagonals.hpp"
#include "reads/read_aligner.hpp"

namespace markup::reads {

namespace {

constexpr int kLength = 7;                       // k-mer length: a J is some 40-60 bases
constexpr int kMargin = 15;                      // ungapped score below the best still aligned
constexpr int kWeak = 3 * Scoring::j_min_score;  // below this best, every group is aligned
constexpr std::uint32_t kKeys = 1U << (2 * kLength);

constexpr std::uint8_t kNotBase = 4;

constexpr std::array<std::uint8_t, 256> base_codes() {
    std::array<std::uint8_t, 256> codes{};
    for (auto& code : codes)
        code = kNotBase;
    codes['A'] = 0;
    codes['C'] = 1;
    codes['G'] = 2;
    codes['T'] = 3;
    return codes;
}
constexpr std::array<std::uint8_t, 256> kBases = base_codes();

// Calls f(position, key) for every k-mer of seq of A, C, G and T only.
template <typename F>
void each_kmer(std::string_view seq, F&& f) {
    std::uint32_t key = 0;
    int valid = 0;  // bases of A C G T ending here
    for (std::size_t p = 0; p < seq.size(); ++p) {
        const std::uint8_t code = kBases[static_cast<unsigned char>(seq[p])];
        valid = code == kNotBase ? 0 : valid + 1;
        // The mask drops the base that falls out of the window. A non-base enters as 0 bits, but
        // valid restarts at 0, so no key is reported until seven real bases have pushed it out.
        key = ((key << 2U) | (code & 3U)) & (kKeys - 1);
        if (valid >= kLength) f(static_cast<int>(p) + 1 - kLength, key);
    }
}

}  // namespace

// The extra element gives the last key an end to its range.
JScreen::JScreen(const std::vector<GroupSeq>& j) : first_(std::size_t{kKeys} + 1, 0) {
    std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::int32_t>>> all;
    for (std::size_t g = 0; g < j.size(); ++g)
        each_kmer(j[g].sequence, [&](int p, std::uint32_t key) {
            all.push_back({key, {static_cast<std::uint32_t>(g), p}});
        });
    std::sort(all.begin(), all.end());
    for (const auto& [key, at] : all) {
        // Counting one place higher lets the running sum below turn counts into starts: two
        // entries for key 0 and three for key 1 give 0, 2, 5.
        ++first_[std::size_t{key} + 1];
        entries_.push_back(at);
    }
    for (std::size_t key = 0; key < kKeys; ++key)
        first_[key + 1] += first_[key];
}

std::vector<std::uint32_t> JScreen::candidates(std::string_view rest,
                                               const std::vector<std::uint32_t>& groups,
                                               const std::vector<GroupSeq>& j) const {
    if (groups.empty()) return groups;
    const std::uint32_t locus = j[groups.front()].locus;
    // each group's place in groups, for the groups of this locus
    std::vector<std::int32_t> slot(j.size(), -1);
    // Groups left at -1 are skipped when votes are collected.
    for (std::size_t i = 0; i < groups.size(); ++i)
        slot[groups[i]] = static_cast<std::int32_t>(i);
    std::vector<std::vector<int>> diagonals(groups.size());
    each_kmer(rest, [&](int p, std::uint32_t key) {
        // A k-mer at read position 20 and J position 5 votes for diagonal 15.
        for (std::uint32_t e = first_[key]; e < first_[key + 1]; ++e)
            if (const auto [g, at] = entries_[e]; j[g].locus == locus && slot[g] >= 0)
                diagonals[static_cast<std::size_t>(slot[g])].push_back(p - at);
    });
    DiagonalScratch scratch;
    std::vector<int> score(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        score[i] = ungapped_score(rest, j[groups[i]].sequence, diagonals[i], scratch).score;
    const int top = *std::max_element(score.begin(), score.end());
    // This also covers reads sharing no k-mer with the groups, where every score is 0.
    if (top < kWeak) return groups;
    std::vector<std::uint32_t> kept;
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (score[i] >= top - kMargin) kept.push_back(groups[i]);
    return kept;
}

}  // namespace markup::reads
