// A read's AIRR row finished: the annotate row knows the read's scaffold, not the
// alleles it was built from. Completing moves the J's and V's positions onto each
// allele's own (the scaffold's J starts at the J's first aligned base, its V after a
// few N bases that set the codon phase), writes the called D's letters into
// germline_alignment, fills np1 and np2, FWR4 where the J's alignment stops short of
// the allele's end, and puts the V's IMGT gaps into the alignment rows. No Python in
// here.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace markup::reads {

/// What completing one row needs to know of its read and its scaffold.
struct RowContext {
    std::string_view sequence;  ///< the read as given
    bool rev_comp = false;      ///< the read was aligned reverse-complemented
    std::int32_t tstart = 0;    ///< the query row's first scaffold position, 1-based
    std::string_view taln;      ///< the query row's scaffold side
    std::int32_t j_offset = 0;  ///< germline bases of the J before the scaffold's J
    std::int32_t v_pad = 0;     ///< N bases before the V on the scaffold
    std::int32_t v_end = 0;     ///< the V's last germline base on the scaffold
    std::string_view gapped;    ///< the V's IMGT-gapped sequence; empty when ungapped

    /// Throws std::invalid_argument for values no scaffold gives (checked before any
    /// arithmetic on them): tstart or v_end below 1, v_pad outside 0 to 2, j_offset below 0.
    void check() const;
};

/// A row the completion cannot read: not what the annotate row writes.
struct RowError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

/// A completed row's cells: views into the annotate row's fields and the read, or into
/// the texts completing wrote, which it keeps.
class CompletedRow {
  public:
    std::vector<std::string_view> at;
    std::string_view operator[](std::size_t i) const { return at[i]; }
    void set(std::size_t i, std::string text) { at[i] = keep(std::move(text)); }
    std::string_view keep(std::string text) {
        owned_.push_back(std::move(text));  // a deque's elements stay where they are
        return owned_.back();
    }

  private:
    std::deque<std::string> owned_;
};

class RowCompleter {
  public:
    /// columns: the completed row's columns (passed-through ones may follow); filled:
    /// those the annotate row does not write, adjacent in columns, inserted empty before
    /// completing; d_alleles: every D allele's sequence by name. Throws
    /// std::invalid_argument when a column completing sets is missing.
    RowCompleter(const std::vector<std::string>& columns, const std::vector<std::string>& filled,
                 std::map<std::string, std::string, std::less<>> d_alleles);

    /// The annotate row's fields (views that outlive the call) completed, the cells left
    /// in f (views into fields' texts, the read's sequence and f's own); RowError when
    /// the fields are not what the annotate row writes.
    void complete(std::vector<std::string_view> fields, const RowContext& cx,
                  CompletedRow& f) const;

  private:
    using Fields = CompletedRow;
    struct Segment {
        std::size_t cigar, germline_start, germline_end, mutations;
    };
    void shift(Fields& f, const Segment& s, std::int64_t offset) const;
    void place_d_letters(Fields& f, const RowContext& cx) const;
    void place_np(Fields& f, std::string_view seq) const;
    void place_fwr4(Fields& f, std::string_view seq) const;
    void place_cdr3(Fields& f, std::string_view seq) const;
    void place_imgt_gaps(Fields& f, const RowContext& cx) const;
    std::size_t filled_at_ = 0, filled_ = 0, minimum_ = 0;
    Segment v_{}, j_{};
    std::size_t d_call_ = 0, v_sequence_start_ = 0, v_sequence_end_ = 0, d_sequence_start_ = 0,
                d_sequence_end_ = 0;
    std::size_t d_germline_start_ = 0, d_germline_end_ = 0, j_sequence_start_ = 0;
    std::size_t j_sequence_end_ = 0, sequence_alignment_ = 0, germline_alignment_ = 0;
    std::size_t np1_ = 0, np1_length_ = 0, np2_ = 0, np2_length_ = 0, cdr3_end_ = 0;
    std::size_t fwr4_ = 0, fwr4_aa_ = 0, fwr4_start_ = 0, fwr4_end_ = 0;
    std::size_t cdr3_ = 0, cdr3_aa_ = 0, cdr3_start_ = 0;
    std::map<std::string, std::string, std::less<>> d_alleles_;
};

}  // namespace markup::reads
