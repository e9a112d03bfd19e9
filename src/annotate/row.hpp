// The annotate job's row: one query table line in, one AIRR TSV row or one reject
// out. The one implementation of a record's annotation; the package words the
// rejects. No Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace markup::annotate {

/// The computed output columns, in order; passed-through input fields follow them.
std::vector<std::string> column_names();

/// A named stretch of a scaffold (FWRs, CDRs, the junction), 1-based closed positions.
struct Region {
    std::string name;
    std::int32_t start = 0, end = 0;
};

/// A scaffold's regions, checked, and where each one's values go in the row.
class RegionLayout {
  public:
    RegionLayout() = default;
    /// Throws std::invalid_argument for a region with start < 1 or end < start.
    explicit RegionLayout(std::vector<Region> regions);

    const std::vector<Region>& regions() const noexcept { return regions_; }
    const std::vector<std::int32_t>& starts() const noexcept { return starts_; }
    const std::vector<std::int32_t>& ends() const noexcept { return ends_; }
    /// First output column of region k (sequence, translation, start, end), or -1
    /// for a region the output has no columns for.
    int column(std::size_t k) const noexcept { return columns_[k]; }
    bool is_junction(std::size_t k) const noexcept { return junction_[k]; }

  private:
    std::vector<Region> regions_;
    std::vector<std::int32_t> starts_, ends_;
    std::vector<int> columns_;
    std::vector<bool> junction_;
};

/// One germline sequence: V gene at 1..v_end, a D stretch, J at j_start..j_end, then C.
struct Scaffold {
    std::string name, locus, v_call, j_call, c_call;
    std::int32_t v_end = 0, j_start = 0, j_end = 0;
    std::string sequence;
    RegionLayout layout;

    /// Throws std::invalid_argument unless the sequence is ASCII, at most 2^31 - 1
    /// bytes, and 0 < v_end < j_start <= j_end <= its length.
    void check() const;
};

/// A passed-through column whose AIRR type must read back.
enum class Kind : std::uint8_t { integer, number, boolean };

/// Where the query table's columns are in a line, and which fields pass through.
struct Fields {
    std::size_t sequence_id = 0, sequence = 0, rev_comp = 0, scaffold = 0;
    std::size_t qstart = 0, tstart = 0, qaln = 0, taln = 0;
    std::size_t count = 0;  ///< fields in a line
    std::vector<std::size_t> through;
    std::vector<std::pair<std::size_t, Kind>> checks;

    /// Throws std::invalid_argument for an index outside a line.
    void check() const;
};

/// Everything the rows need that does not change from line to line.
struct Config {
    Fields fields;
    std::map<std::string, Scaffold, std::less<>> scaffolds;
    std::vector<std::pair<std::string, std::string>> d_genes;  ///< (name, sequence)
    std::int64_t d_min_score = 0;
    /// d_call lists every D gene with the best score (in d_genes order), not the first.
    bool d_ties = false;
};

/// Why a line is not annotated. The values each reason carries are in Reject.
enum class Reason : std::uint8_t {
    field_count,         ///< first: fields in the line, second: fields in the header
    carriage_return,     ///< a field holds a CR
    unknown_scaffold,    ///< text: the scaffold field
    rev_comp,            ///< text: the rev_comp field
    qstart_not_integer,  ///< text: the field
    tstart_not_integer,
    qstart_out_of_range,  ///< text: the field (ASCII digits)
    tstart_out_of_range,
    not_ascii,         ///< sequence or an alignment row holds a non-ASCII byte
    row_lengths,       ///< first, second: the two rows' lengths
    no_residues,       ///< a row holds gaps only
    query_departs,     ///< first: the first query position the row does not spell
    target_departs,    ///< first: the first scaffold position the row does not spell
    too_long,          ///< a sequence or row beyond 2^31 - 1 bytes
    passthrough_type,  ///< first: the field index, text: the field
    not_text           ///< the line is not valid text (found by the caller, never here)
};

struct Reject {
    Reason reason = Reason::field_count;
    std::string_view sequence_id;  ///< empty when the line has no such field
    std::string_view text;
    std::int64_t first = 0, second = 0;
};

enum class Status : std::uint8_t { row, blank, reject };

/// Annotate one line: append its TSV row (LF-terminated) to `out` and return row;
/// return blank for an empty or all-blank line; or fill `reject` and return reject.
/// `scaffold`, when given, is used whatever the line's scaffold field says. Views in
/// `reject` point into `line`.
Status annotate_line(std::string_view line, const Config& cf, const Scaffold* scaffold,
                     std::string& out, Reject& reject);

/// A query as values rather than a line: what the reads path hands over.
struct QueryValues {
    std::string_view sequence_id, sequence;
    bool rev_comp = false;
    std::int64_t qstart = 0, tstart = 0;  ///< 1-based
    std::string_view qaln, taln;
};

/// A query's own fields as a table holds them, before they are read.
struct QueryText {
    std::string_view sequence_id, sequence, rev_comp, qstart, tstart, qaln, taln;
};

/// The checks annotate_line makes of a query's rev_comp and positions, the values read
/// into `values` and row; else `reject` filled (views into `text`) and reject.
Status read_values(const QueryText& text, QueryValues& values, Reject& reject);

/// Whether a passed-through field reads back as its AIRR type (an empty one does).
bool reads_as(std::string_view text, Kind kind);

/// Annotate one query against `scaffold`: its row's cells (column_names() order) in
/// `cells` and row; or fill `reject` (the alignment's checks of annotate_line, and
/// a position outside 1 .. 2^31 - 1 as out of range, with no text) and return reject.
Status annotate_query(const QueryValues& query, const Config& cf, const Scaffold& scaffold,
                      std::vector<std::string>& cells, Reject& reject);

}  // namespace markup::annotate
