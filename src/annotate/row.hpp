// The annotate job's row, natively: one query table line in, one AIRR TSV row out.
// The Python job (velm_markup/annotate.py) holds the rules and every message; this
// is its fast path for well-formed lines, and declines any line it would not
// annotate, which the Python job then handles. No Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::annotate {

/// Output column of a value, or -1 when the output has no such column.
using Slot = int;

/// A V, J or C segment of a scaffold and the output columns it fills.
struct Segment {
    std::string key;                   ///< the segment_cigars key of its CIGAR
    std::int32_t first = 0, last = 0;  ///< 1-based closed scaffold positions
    std::string call;
    Slot at_call = -1, at_cigar = -1, at_identity = -1;
    Slot at_coords = -1;  ///< sequence_start; sequence_end, germline_start, germline_end follow
};

/// A region of a scaffold: its span and its first output column (sequence, then
/// translation, start, end). `junction` regions fill sequence and translation only.
struct Region {
    std::int32_t start = 0, end = 0;
    Slot at = -1;
    bool junction = false;
};

struct Scaffold {
    std::string locus, sequence;
    std::int32_t v_end = 0, j_start = 0, j_end = 0;
    Segment segments[3];  ///< V, J, C
    std::vector<std::int32_t> region_starts, region_ends;
    std::vector<Region> regions;
};

/// A passed-through column whose AIRR type must be checked.
enum class Kind : std::uint8_t { integer, number, boolean };

/// Everything the rows need that does not change from line to line.
struct Config {
    std::map<std::string, Scaffold, std::less<>> scaffolds;
    std::vector<std::pair<std::string, std::string>> d_genes;  ///< (name, sequence)
    std::int64_t d_min_score = 0;
    /// Input field of sequence_id, sequence, rev_comp, scaffold, qstart, tstart, qaln, taln.
    std::size_t in[8] = {};
    std::size_t nfields = 0;
    std::size_t ncomputed = 0;  ///< computed columns; passed-through fields follow them
    std::vector<std::size_t> through;
    std::vector<std::pair<std::size_t, Kind>> checks;
    Slot at_sequence_id = -1, at_sequence = -1, at_rev_comp = -1, at_productive = -1;
    Slot at_sequence_alignment = -1, at_germline_alignment = -1, at_locus = -1;
    Slot at_sequence_aa = -1, at_stop_codon = -1, at_vj_in_frame = -1;
    Slot at_v_mutations = -1, at_j_mutations = -1, at_junction = -1, at_junction_length = -1;
    Slot at_d_call = -1, at_d_cigar = -1, at_d_score = -1, at_d_identity = -1, at_d_coords = -1;
};

/// Append the TSV row (LF-terminated) of one query table line to `out` and return
/// true; or leave `out` as it was and return false for a line to decline.
bool annotate_line(std::string_view line, const Config& cf, std::string& out);

}  // namespace velm::annotate
