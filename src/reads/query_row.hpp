// A read's QUERIES row from its hits: the V and J alignments carried over their
// anchor codons (the V's Cys, the J's W/F), a gap moved out of either codon, and the
// alignment against a scaffold named after what builds it (the V to its last aligned
// base, a D region as long as the bases between V and J, in the V's frame, the J from
// its first aligned base, and the C when the read runs into it). No Python in here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reads/read_aligner.hpp"
#include "reads/scaffold.hpp"

namespace markup::reads {

/// The QUERIES fields of a read after its id and sequence, as the table writes them,
/// and the scaffold they name (none without a V, or where the name makes none).
struct QueryRow {
    std::string rev_comp, scaffold, qstart, tstart, qaln, taln, locus, v_score, j_score;
    std::int64_t first_query = 0, first_target = 0;  ///< qstart and tstart, as numbers
    std::optional<BuiltScaffold> built;
};

class QueryRows {
  public:
    QueryRows(std::vector<GroupInfo> v, std::vector<GroupInfo> j, std::vector<GroupInfo> c);

    /// The row of a read's hits (group indices into this set's groups); std::out_of_range
    /// for a group index past them.
    QueryRow row(const ReadHits& hits) const;

    /// The scaffold of a name's parts, as build_scaffold makes it from this set.
    std::optional<BuiltScaffold> scaffold(const ScaffoldParts& parts) const {
        return build_scaffold(parts, v_, j_, c_);
    }

    /// Bases at most between the J's last aligned base and the C's first, on the read.
    static constexpr std::int64_t kMaxJoin = 8;

  private:
    std::string call(const Hit& hit, const std::vector<GroupInfo>& groups) const;
    // The C joined to the row and scaffold when it follows the J's end; else nothing.
    void join_c(std::string_view seq, const Hit& j, const GroupInfo& jg, const Hit& c,
                ScaffoldParts& parts, QueryRow& out) const;
    std::vector<GroupInfo> v_, j_, c_;
};

}  // namespace markup::reads
