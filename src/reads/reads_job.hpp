// The reads job: a chunk of reads in, their AIRR rows or the reason each is refused
// out. It holds one germline set, from which the aligner, the QUERIES rows and
// scaffolds, each locus's annotate row and the completion are all built: a read goes
// through the four without leaving C++. No Python in here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/row.hpp"
#include "reads/complete.hpp"
#include "reads/germline_set.hpp"
#include "reads/parasail_api.hpp"
#include "reads/query_row.hpp"
#include "reads/read_aligner.hpp"
#include "reads/scaffold_names.hpp"

namespace markup::reads {

/// Why a read gives no row; the values a reason carries are in ReadReject.
enum class ReadReason : std::uint8_t {
    empty,             ///< the read holds no letter
    not_nucleotide,    ///< a letter outside kAlphabet
    unknown_scaffold,  ///< text: the name of a scaffold its alignment makes none of
    annotate,          ///< the annotate row refused it: row holds its reason and values
    unexpected_row,    ///< text: what completing could not read in the annotate row
    refused,           ///< text: why the aligner refuses the read (TraceTooLarge)
    unexpected         ///< text: the error, kind: its kind (a fault of ours)
};

struct ReadReject {
    std::size_t index = 0;  ///< the read's index in the chunk
    ReadReason reason = ReadReason::empty;
    annotate::Reason row = annotate::Reason::field_count;
    std::string text, kind;
    std::int64_t first = 0, second = 0;
};

/// A chunk's rows (LF-terminated, in read order) and its refused reads.
struct ReadsOutcome {
    std::string text;
    std::vector<ReadReject> rejects;
};

/// A chunk's reads as the cells of the columns asked for (a refused read's row holds
/// none), and its refused reads.
struct ReadsCells {
    std::vector<std::vector<std::string>> rows;
    std::vector<ReadReject> rejects;
};

/// A chunk's reads as QUERIES rows (none for a refused read), and its refused reads.
struct ReadsQueries {
    std::vector<std::optional<QueryRow>> rows;
    std::vector<ReadReject> rejects;
};

/// A QUERIES row as `align` writes it, its fields as text, and the fields it passes through.
struct QueryFields {
    std::string_view sequence_id, sequence, rev_comp, scaffold, qstart, tstart, qaln, taln;
    std::string_view locus, v_score, j_score;
    std::vector<std::string_view> through;
};

/// A passed-through field's AIRR type, by its index among a row's passed-through fields.
using ThroughCheck = std::pair<std::size_t, annotate::Kind>;

class ReadsJob {
  public:
    /// columns: the output's, the annotate row's first, then v_score and j_score, then
    /// `filled` (those completing sets). Throws std::invalid_argument for a set or
    /// columns no germline set and row give.
    /// through: how many passed-through fields follow each row (the reads' tails).
    ReadsJob(const ParasailApi& api, GermlineSet set, const std::vector<std::string>& columns,
             const std::vector<std::string>& filled, std::int64_t d_min_score,
             std::size_t through = 0);

    /// Every read (upper case) of the chunk, each row followed by its tail (its
    /// passed-through fields, each after a TAB); thread-safe.
    ReadsOutcome process(const std::vector<std::string_view>& ids,
                         const std::vector<std::string_view>& reads,
                         const std::vector<std::string_view>& tails) const;

    /// Every read (upper case) of the chunk as the cells of the columns at `picks`
    /// (indices into the columns), by the same steps as process, for a job that passes
    /// no field through (std::invalid_argument else); thread-safe. std::out_of_range for
    /// an index past the columns.
    ReadsCells cells(const std::vector<std::string_view>& reads,
                     const std::vector<std::size_t>& picks) const;

    /// Every read (upper case) of the chunk as its QUERIES row, as `align` writes it: the
    /// first of process's steps alone; thread-safe.
    ReadsQueries queries(const std::vector<std::string_view>& reads) const;

    /// Every QUERIES row of the chunk annotated against the scaffold its name makes, by the
    /// steps of process after the alignment, each row followed by its passed-through
    /// fields; thread-safe. A refusal of the annotate row counts fields as a line of
    /// QUERIES columns, v_score, j_score and the passed-through ones would (its typed
    /// fields: the scores, numbers, and those of `checks`).
    ReadsOutcome annotate_queries(const std::vector<QueryFields>& rows,
                                  const std::vector<ThroughCheck>& checks) const;

    /// The output's columns, as given.
    const std::vector<std::string>& columns() const noexcept { return names_; }
    const ReadAligner& aligner() const noexcept { return *aligner_; }

  private:
    /// Where a read's row goes: its cells (views that live until the call returns).
    using RowSink = std::function<void(const std::vector<std::string_view>&)>;
    bool read(std::string_view id, std::string_view seq, std::string_view tail, ReadReject& rj,
              const RowSink& sink) const;
    bool fields_fit(std::string_view id, std::string_view tail, ReadReject& rj) const;
    bool annotated(std::string_view id, std::string_view seq, const QueryRow& q,
                   const BuiltScaffold& b, ReadReject& rj, const RowSink& sink) const;
    bool annotated(const QueryFields& f, const BuiltScaffold& b,
                   const std::vector<ThroughCheck>& checks, ReadReject& rj,
                   const RowSink& sink) const;
    bool annotate_row(const annotate::QueryValues& values, const BuiltScaffold& b,
                      std::vector<std::string>& cells, ReadReject& rj) const;
    void complete_row(const std::vector<std::string>& cells, const annotate::QueryValues& values,
                      std::string_view v_score, std::string_view j_score, const BuiltScaffold& b,
                      const RowSink& sink) const;
    void bare_row(std::string_view id, std::string_view seq, std::string_view rev_comp,
                  std::string_view locus, std::string_view v_score, std::string_view j_score,
                  const RowSink& sink) const;
    const annotate::Config& config(const std::string& locus) const;

    GermlineSet set_;
    std::unique_ptr<ReadAligner> aligner_;
    QueryRows rows_;
    ScaffoldNames names_of_;
    RowCompleter completer_;
    std::map<std::string, annotate::Config, std::less<>> configs_;  ///< by locus
    annotate::Config no_d_;                                         ///< a locus without D genes
    std::vector<std::string> names_;
    std::size_t through_ = 0;
};

}  // namespace markup::reads
