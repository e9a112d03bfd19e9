// Per-segment AIRR CIGARs and substitution lists of one query-to-scaffold alignment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace markup::align {

/// CIGARs of the V, J and C segments that hold a query residue, and the V and J
/// substitution lists, keyed by their AIRR field names in ascending key order.
std::map<std::string, std::string> segment_cigars(std::string_view qaln, std::string_view taln,
                                                  std::int32_t qstart, std::int32_t tstart,
                                                  std::int32_t qlen, std::int32_t t_vend,
                                                  std::int32_t t_jstart, std::int32_t t_vjend);

}  // namespace markup::align
