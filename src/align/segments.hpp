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

/// Where one segment lies in the alignment, as the walk found it: the numbers its
/// CIGAR spells, so that no caller has to read them back from the text.
struct SegmentSpan {
    bool present = false;  ///< a column of the segment holds a query residue
    std::int64_t query_first = 0, query_last = 0;  ///< 1-based query positions
    /// 1-based positions within the segment's germline of its first and last target
    /// residue; 0 when the segment holds none.
    std::int64_t germline_start = 0, germline_end = 0;
    /// Query and scaffold positions of the segment's first column where both rows hold
    /// a residue, which fixes the reading frame; `anchored` is false when there is none.
    bool anchored = false;
    std::int64_t anchor_query = 0, anchor_scaffold = 0;
};

/// Index of each segment in SegmentFields::spans.
enum SegmentIndex : std::uint8_t { kSegV = 0, kSegJ = 1, kSegC = 2 };

/// The fields that segment_cigars gives, by their index in kSegmentFields: every value
/// is ASCII text; and the V, J and C spans beside them.
struct SegmentFields {
    std::string value[5];
    bool present[5] = {false, false, false, false, false};
    SegmentSpan spans[3];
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
