// Per-segment AIRR CIGARs and substitution lists of one query-to-scaffold alignment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace markup::align {

/// AIRR field names of the CIGARs and substitution lists, in ascending order.
inline constexpr const char* kSegmentFields[5] = {"c_cigar", "j_cigar", "j_mutations", "v_cigar",
                                                  "v_mutations"};

/// The fields that segment_cigars gives, by their index in kSegmentFields: every value
/// is ASCII text.
struct SegmentFields {
    std::string value[5];
    bool present[5] = {false, false, false, false, false};
};

/// CIGARs of the V, J and C segments that hold a query residue, and the V and J
/// substitution lists.
SegmentFields segment_fields(std::string_view qaln, std::string_view taln, std::int32_t qstart,
                             std::int32_t tstart, std::int32_t qlen, std::int32_t t_vend,
                             std::int32_t t_jstart, std::int32_t t_vjend);

/// segment_fields keyed by their AIRR field names.
std::map<std::string, std::string> segment_cigars(std::string_view qaln, std::string_view taln,
                                                  std::int32_t qstart, std::int32_t tstart,
                                                  std::int32_t qlen, std::int32_t t_vend,
                                                  std::int32_t t_jstart, std::int32_t t_vjend);

}  // namespace markup::align
