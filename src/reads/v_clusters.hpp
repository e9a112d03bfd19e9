// V groups gathered around representatives, each member with a bound that holds for any
// read: a member's local score on a read exceeds its representative's by at most
// `bound`. Scoring every representative of a locus, then only the members whose bound
// can reach the best score so far, finds the best V groups of the locus with every tie,
// as a scan over all of them would, at a fraction of the alignments.
//
// The bound comes from an ungapped comparison at the offset the two share most k-mers
// on: the member's best alignment with a read, carried over to the representative, loses
// at most match - mismatch at each position where the two differ, and at most match at
// each of the member's bases beyond the representative's ends (the alignment is cut
// there). Members that would need a gap against every representative are their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace markup::reads {

class VClusters {
  public:
    struct Member {
        std::uint32_t group = 0;
        int bound = 0;  // its score on any read is at most its representative's + bound
    };
    struct Cluster {
        std::uint32_t rep = 0;
        std::vector<Member> members;  // the representative not among them
    };

    /// sequences[i] and loci[i] of V group i. A member joins a representative of its own
    /// locus only within radius.
    VClusters(const std::vector<std::string>& sequences, const std::vector<std::uint32_t>& loci,
              int radius);

    /// The clusters of a locus (none for a locus without V groups).
    const std::vector<Cluster>& of_locus(std::uint32_t locus) const;
    /// The cluster a group belongs to (as representative or member), by locus and index.
    std::pair<std::uint32_t, std::uint32_t> where(std::uint32_t group) const {
        return where_[group];
    }

    /// The bound of member against rep, or -1 where no ungapped comparison holds (no
    /// shared k-mer). Exposed for tests.
    static int ungapped_bound(const std::string& member, const std::string& rep);

  private:
    std::vector<std::vector<Cluster>> by_locus_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> where_;  // (locus, cluster index)
};

}  // namespace markup::reads
