// The germline set as the reads job holds it: the V, J and C groups with what rows and
// scaffolds need of each (sequence, calls, locus, anchor codon, phase, regions), the V's
// IMGT-gapped sequences, and the D groups. The aligner, the QUERIES rows and scaffolds,
// each locus's annotate row and the completion are all built from one. No Python in here.
#pragma once

#include <string>
#include <vector>

#include "reads/scaffold.hpp"

namespace markup::reads {

/// A D gene group of the germline set.
struct DGroup {
    std::string call;      ///< its allele names, comma-separated
    std::string sequence;  ///< upper case
    std::string locus;
    std::vector<std::string> names;
};

/// The germline set, as loaded: the V, J and C groups (in the set's order) and the D.
struct GermlineSet {
    std::vector<GroupInfo> v, j, c;
    std::vector<std::string> v_gapped;  ///< per V group: IMGT-gapped, or empty
    std::vector<DGroup> d;
};

}  // namespace markup::reads
