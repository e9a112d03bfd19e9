// A scaffold's name read back into what builds it: `V:v_end+np`, then `+J:j_start`,
// then `+C` (or `+C:2` for a C whose first base is the J's last), each call one or more
// allele names of one group's segment, the group that of its first allele. This is how
// a QUERIES table written by `align` is annotated again from the germline set. No
// Python in here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "reads/germline_set.hpp"
#include "reads/scaffold.hpp"

namespace markup::reads {

class ScaffoldNames {
  public:
    explicit ScaffoldNames(const GermlineSet& set);

    /// What a name says, groups by index; nothing for a name of too few or too many
    /// parts, a position that is not a decimal number of 64 bits, a call with an allele
    /// outside the set or of another segment, or a C start other than 1 or 2. The
    /// positions' bounds are build_scaffold's to check.
    std::optional<ScaffoldParts> parts(std::string_view name) const;

  private:
    enum class Segment : std::uint8_t { v, j, c };
    std::optional<std::uint32_t> group(std::string_view calls, Segment segment) const;
    /// Each V, J and C allele's segment and group.
    std::map<std::string, std::pair<Segment, std::uint32_t>, std::less<>> alleles_;
};

}  // namespace markup::reads
