// The scaffold a read is aligned to, named after what builds it: its V to germline
// position v_end, a D region of np N bases, its J from germline position j_start (or a
// one-base stand-in without a J), and its C; N bases before the V set the scaffold's
// frame to the V's codon phase. Its regions: the V's IMGT regions the scaffold holds,
// and the junction (the V's Cys codon to the J's W/F codon), CDR3 and FWR4. No Python
// in here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "annotate/row.hpp"

namespace markup::reads {

/// What rows and scaffolds need of each group of a segment.
struct GroupInfo {
    std::string sequence;
    std::string call;          ///< the group's allele names, comma-separated
    std::string locus;         ///< the locus of its alleles
    std::int32_t anchor = -1;  ///< V: the Cys codon's start; J: the W/F codon's; -1: none
    std::int32_t phase = 0;    ///< V: codon position (0, 1, 2) of its first base
    bool gapped = false;       ///< V: given with IMGT gaps, so its regions are known
    std::vector<annotate::Region> regions;  ///< V: FWR1 to FWR3, 1-based ungapped

    /// Throws std::invalid_argument for values no germline set gives: an empty or
    /// longer than 2^31 - 1 sequence, an anchor codon outside it, a phase outside 0 to 2,
    /// a region outside it.
    void check() const;
};

/// A scaffold and what completing a row against it needs.
struct BuiltScaffold {
    annotate::Scaffold scaffold;
    std::uint32_t v = 0;        ///< the V group
    std::int32_t j_offset = 0;  ///< germline bases of the J before the scaffold's J
    std::int32_t v_pad = 0;     ///< N bases before the V
    std::int32_t v_end = 0;     ///< the V's last germline base in the scaffold
};

/// What names a scaffold: groups by index, positions as the name gives them.
struct ScaffoldParts {
    std::string name, v_call, j_call, c_call;
    std::uint32_t v = 0;
    std::int64_t v_end = 0, np = 0, j_start = 1;
    std::optional<std::uint32_t> j, c;
    /// The C's first germline base in the scaffold: 1, or 2 where its first base is the
    /// J's last (the base the split codon shares at the splice), which then counts as the C's.
    std::int64_t c_start = 1;
};

/// The scaffold of parts, or nothing where they do not make one (a position outside
/// its allele, a D region beyond 10,000 bases, a group index past the set, a V phase
/// outside 0 to 2, a C start other than 1, or 2 with a J and a C whose first base is
/// the J's last).
std::optional<BuiltScaffold> build_scaffold(const ScaffoldParts& parts,
                                            const std::vector<GroupInfo>& v,
                                            const std::vector<GroupInfo>& j,
                                            const std::vector<GroupInfo>& c);

}  // namespace markup::reads
