// Which J groups of a locus to align on the read past its V. Every group's ungapped
// score on the diagonals its shared k-mers vote for is a lower bound of its local
// alignment score, so the best J scores at least the best of them; a group far below
// it could come out best only through gaps worth more than the margin. Those within the
// margin are aligned; when no group reaches a clear ungapped score (a hypermutated or
// short J) the ranking says little and every group is.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace markup::reads {

struct GroupSeq;

class JScreen {
  public:
    explicit JScreen(const std::vector<GroupSeq>& j);

    /// Of groups (one locus's, ascending), those worth aligning on rest, in their order.
    std::vector<std::uint32_t> candidates(std::string_view rest,
                                          const std::vector<std::uint32_t>& groups,
                                          const std::vector<GroupSeq>& j) const;

  private:
    // k-mer (2 bits a base, A C G T only) -> its places in the groups, as a range of entries_
    std::vector<std::uint32_t> first_;
    std::vector<std::pair<std::uint32_t, std::int32_t>> entries_;  // (group, position)
};

}  // namespace markup::reads
