#include "reads/reads_job.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "annotate/columns.hpp"

namespace markup::reads {
namespace {

constexpr std::int64_t kMaxPosition = 2147483647;  // the annotate row's, 2^31 - 1

// Loci numbered in order of first appearance over the V, J and C groups: the
// aligner's locus of a J or C is that of the V it follows.
std::map<std::string, std::uint32_t, std::less<>> loci_of(const GermlineSet& set) {
    std::map<std::string, std::uint32_t, std::less<>> loci;
    for (const auto* groups : {&set.v, &set.j, &set.c})
        for (const GroupInfo& g : *groups)
            loci.emplace(g.locus, static_cast<std::uint32_t>(loci.size()));
    return loci;
}

std::vector<GroupSeq> aligned(const std::vector<GroupInfo>& groups,
                              const std::map<std::string, std::uint32_t, std::less<>>& loci) {
    std::vector<GroupSeq> out;
    out.reserve(groups.size());
    for (const GroupInfo& g : groups)
        out.push_back(GroupSeq{g.sequence, loci.find(g.locus)->second});
    return out;
}

std::unique_ptr<ReadAligner> make_aligner(const ParasailApi& api, const GermlineSet& set) {
    const auto loci = loci_of(set);
    return std::make_unique<ReadAligner>(api, aligned(set.v, loci), aligned(set.j, loci),
                                         aligned(set.c, loci));
}

std::map<std::string, std::string, std::less<>> d_alleles(const GermlineSet& set) {
    std::map<std::string, std::string, std::less<>> out;
    for (const DGroup& d : set.d)
        for (const std::string& name : d.names)
            out.emplace(name, d.sequence);
    return out;
}

// A locus's annotate row: its D genes, every one of the best score called.
annotate::Config make_config(std::vector<std::pair<std::string, std::string>> d_genes,
                             std::int64_t d_min_score) {
    return annotate::Config{{}, {}, std::move(d_genes), d_min_score, true};
}

void check_columns(const std::vector<std::string>& columns) {
    bool ok = columns.size() >= annotate::col::count + 2U;
    for (std::size_t i = 0; ok && i < annotate::col::count; ++i)
        ok = columns[i] == annotate::col::kNames[i];
    if (!ok || columns[annotate::col::count] != "v_score" ||
        columns[annotate::col::count + 1] != "j_score")
        throw std::invalid_argument(
            "ReadsJob: the columns are not the annotate row's, then v_score and j_score");
}

// The reason of the exception being handled, in rj; one that is no std::exception goes on.
void refusal(ReadReject& rj) {
    try {
        throw;
    } catch (const RowError& e) {
        rj.reason = ReadReason::unexpected_row;
        rj.text = e.what();
    } catch (const TraceTooLarge& e) {
        rj.reason = ReadReason::refused;
        rj.text = e.what();
    } catch (const std::exception& e) {
        rj.reason = ReadReason::unexpected;
        rj.text = e.what();
        rj.kind = dynamic_cast<const TraceMismatch*>(&e) != nullptr           ? "TraceMismatch"
                  : dynamic_cast<const std::out_of_range*>(&e) != nullptr     ? "IndexError"
                  : dynamic_cast<const std::invalid_argument*>(&e) != nullptr ? "ValueError"
                                                                              : "RuntimeError";
    }
}

bool nucleotides(std::string_view seq, ReadReject& rj) {
    if (!seq.empty() && seq.find_first_not_of(kAlphabet) == std::string_view::npos) return true;
    rj.reason = seq.empty() ? ReadReason::empty : ReadReason::not_nucleotide;
    return false;
}

void check_set(const GermlineSet& set) {
    if (set.v_gapped.size() != set.v.size())
        throw std::invalid_argument("ReadsJob: one gapped sequence (or none) per V group");
}

}  // namespace

ReadsJob::ReadsJob(const ParasailApi& api, GermlineSet set, const std::vector<std::string>& columns,
                   const std::vector<std::string>& filled, std::int64_t d_min_score,
                   std::size_t through)
    : set_((check_set(set), check_columns(columns), std::move(set))),
      aligner_(make_aligner(api, set_)),
      rows_(set_.v, set_.j, set_.c),
      names_of_(set_),
      completer_(columns, filled, d_alleles(set_)),
      no_d_(make_config({}, d_min_score)),
      names_(columns),
      through_(through) {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> by_locus;
    for (const DGroup& d : set_.d)
        by_locus[d.locus].emplace_back(d.call, d.sequence);
    for (auto& [locus, genes] : by_locus)
        configs_.emplace(locus, make_config(std::move(genes), d_min_score));
}

const annotate::Config& ReadsJob::config(const std::string& locus) const {
    const auto found = configs_.find(locus);
    return found == configs_.end() ? no_d_ : found->second;
}

ReadsOutcome ReadsJob::process(const std::vector<std::string_view>& ids,
                               const std::vector<std::string_view>& reads,
                               const std::vector<std::string_view>& tails) const {
    if (ids.size() != reads.size() || tails.size() != reads.size())
        throw std::invalid_argument("ReadsJob.process: one id and one tail per read");
    ReadsOutcome out;
    std::string_view tail;
    const RowSink sink = [&out, &tail](const std::vector<std::string_view>& cells) {
        // No reserve: out is the whole chunk's text, and an exact reserve per row (as some
        // standard libraries make it) would copy that text again for every row.
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i != 0) out.text += '\t';
            out.text += cells[i];
        }
        out.text.append(tail).append(1, '\n');
    };
    for (std::size_t i = 0; i < reads.size(); ++i) {
        tail = tails[i];
        ReadReject rj;
        rj.index = i;
        if (!read(ids[i], reads[i], tail, rj, sink)) out.rejects.push_back(std::move(rj));
    }
    return out;
}

ReadsCells ReadsJob::cells(const std::vector<std::string_view>& reads,
                           const std::vector<std::size_t>& picks) const {
    if (through_ != 0)
        throw std::invalid_argument("ReadsJob.cells: the job's rows take passed-through fields");
    for (std::size_t at : picks)
        if (at >= names_.size())
            throw std::out_of_range("ReadsJob.cells: column " + std::to_string(at) + " of " +
                                    std::to_string(names_.size()));
    ReadsCells out;
    out.rows.resize(reads.size());
    std::vector<std::string>* row = nullptr;
    const RowSink sink = [&row, &picks](const std::vector<std::string_view>& cells) {
        row->reserve(picks.size());
        for (std::size_t at : picks)
            row->emplace_back(cells[at]);
    };
    for (std::size_t i = 0; i < reads.size(); ++i) {
        row = &out.rows[i];
        ReadReject rj;
        rj.index = i;
        if (!read({}, reads[i], {}, rj, sink)) out.rejects.push_back(std::move(rj));
    }
    return out;
}

// What the annotate row checks of a line's fields, on those the read brings: as many
// fields as the columns (a TAB in the id or a passed-through value would move the
// others), and no line break inside one.
bool ReadsJob::fields_fit(std::string_view id, std::string_view tail, ReadReject& rj) const {
    auto count = [](std::string_view s, char c) {
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
    };
    const std::size_t fields = 10 + count(id, '\t') + count(tail, '\t');
    const std::size_t expected = 10 + through_;
    rj.reason = ReadReason::annotate;
    if (fields != expected) {
        rj.row = annotate::Reason::field_count;
        rj.first = static_cast<std::int64_t>(fields);
        rj.second = static_cast<std::int64_t>(expected);
        return false;
    }
    const auto breaks = [](std::string_view s) {
        return s.find_first_of("\r\n") != std::string_view::npos;
    };
    if (breaks(id) || breaks(tail)) {
        rj.row = annotate::Reason::carriage_return;
        return false;
    }
    return true;
}

// The row of a read without a V: what is known, productive, complete_vdj and the frame
// calls F (for want of a junction).
void ReadsJob::bare_row(std::string_view id, std::string_view seq, std::string_view rev_comp,
                        std::string_view locus, std::string_view v_score, std::string_view j_score,
                        const RowSink& sink) const {
    std::vector<std::string_view> cells(names_.size());
    cells[annotate::col::sequence_id] = id;
    cells[annotate::col::sequence] = seq;
    cells[annotate::col::rev_comp] = rev_comp;
    for (std::size_t at : {annotate::col::productive, annotate::col::vj_in_frame,
                           annotate::col::stop_codon, annotate::col::complete_vdj})
        cells[at] = "F";
    cells[annotate::col::productive_reason] = "no_junction";
    cells[annotate::col::locus] = locus;
    // check_columns puts the scores right after the annotate row's columns.
    cells[annotate::col::count] = v_score;
    cells[annotate::col::count + 1] = j_score;
    sink(cells);
}

// The read's row given to sink, true; else false, with the reason in rj.
bool ReadsJob::read(std::string_view id, std::string_view seq, std::string_view tail,
                    ReadReject& rj, const RowSink& sink) const {
    if (!nucleotides(seq, rj)) return false;
    try {
        const QueryRow q = rows_.row(aligner_->align(seq));
        if (!q.scaffold.empty() && !q.built) {
            rj.reason = ReadReason::unknown_scaffold;
            rj.text = q.scaffold;
        } else if (fields_fit(id, tail, rj)) {
            // No V: the row of what is known; else the annotate row, unless it refuses.
            if (!q.built) {
                bare_row(id, seq, q.rev_comp, q.locus, q.v_score, q.j_score, sink);
                return true;
            }
            return annotated(id, seq, q, *q.built, rj, sink);
        }
    } catch (...) {
        refusal(rj);
    }
    return false;
}

ReadsQueries ReadsJob::queries(const std::vector<std::string_view>& reads) const {
    ReadsQueries out;
    out.rows.resize(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        ReadReject rj;
        rj.index = i;
        if (nucleotides(reads[i], rj)) {
            try {
                out.rows[i] = rows_.row(aligner_->align(reads[i]));
                continue;
            } catch (...) {
                refusal(rj);
            }
        }
        out.rejects.push_back(std::move(rj));
    }
    return out;
}

// The read's annotate row against its scaffold, completed, given to sink; false (and
// the annotate row's reason in rj) where the row refuses it.
bool ReadsJob::annotated(std::string_view id, std::string_view seq, const QueryRow& q,
                         const BuiltScaffold& b, ReadReject& rj, const RowSink& sink) const {
    // The query row against the scaffold, whose positions start v_pad N bases earlier.
    const annotate::QueryValues values{
        id, seq, q.rev_comp == "T", q.first_query, q.first_target + b.v_pad, q.qaln, q.taln};
    std::vector<std::string> cells;
    if (!annotate_row(values, b, cells, rj)) return false;
    complete_row(cells, values, q.v_score, q.j_score, b, sink);
    return true;
}

// The annotate row of values (tstart on the scaffold) against b's scaffold, in cells;
// false, with its reason in rj, where it refuses them.
bool ReadsJob::annotate_row(const annotate::QueryValues& values, const BuiltScaffold& b,
                            std::vector<std::string>& cells, ReadReject& rj) const {
    annotate::Reject ar;
    if (annotate::annotate_query(values, config(set_.v[b.v].locus), b.scaffold, cells, ar) ==
        annotate::Status::row)
        return true;
    rj = ReadReject{rj.index, ReadReason::annotate, ar.reason, std::string(ar.text), {}, ar.first,
                    ar.second};
    return false;
}

// The annotate row's cells, with the scores, completed and given to sink.
void ReadsJob::complete_row(const std::vector<std::string>& cells,
                            const annotate::QueryValues& values, std::string_view v_score,
                            std::string_view j_score, const BuiltScaffold& b,
                            const RowSink& sink) const {
    std::vector<std::string_view> fields(cells.begin(), cells.end());
    fields.emplace_back(v_score);
    fields.emplace_back(j_score);
    // annotate_row has kept tstart within 32 bits.
    const RowContext cx{
        values.sequence, values.rev_comp,   static_cast<std::int32_t>(values.tstart - b.v_pad),
        values.taln,     b.j_offset,        b.v_pad,
        b.v_end,         set_.v_gapped[b.v]};
    CompletedRow done;
    completer_.complete(std::move(fields), cx, done);
    sink(done.at);
}

ReadsOutcome ReadsJob::annotate_queries(const std::vector<QueryFields>& rows,
                                        const std::vector<ThroughCheck>& checks) const {
    ReadsOutcome out;
    const std::vector<std::string_view>* through = nullptr;
    const RowSink sink = [&out, &through](const std::vector<std::string_view>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i != 0) out.text += '\t';
            out.text += cells[i];
        }
        for (std::string_view field : *through)
            out.text.append(1, '\t').append(field);
        out.text += '\n';
    };
    // A chunk's rows name few scaffolds: each is built once a chunk.
    std::map<std::string_view, std::optional<BuiltScaffold>, std::less<>> built;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QueryFields& f = rows[i];
        through = &f.through;
        ReadReject rj;
        rj.index = i;
        try {
            if (f.scaffold.empty()) {
                bare_row(f.sequence_id, f.sequence, f.rev_comp, f.locus, f.v_score, f.j_score,
                         sink);
                continue;
            }
            auto found = built.find(f.scaffold);
            if (found == built.end()) {
                const auto parts = names_of_.parts(f.scaffold);
                found =
                    built.emplace(f.scaffold, parts ? rows_.scaffold(*parts) : std::nullopt).first;
            }
            if (found->second) {
                if (annotated(f, *found->second, checks, rj, sink)) continue;
            } else {
                rj.reason = ReadReason::unknown_scaffold;
                rj.text = std::string(f.scaffold);
            }
        } catch (...) {
            refusal(rj);
        }
        out.rejects.push_back(std::move(rj));
    }
    return out;
}

namespace {

// The annotate row's reason for a row's fields, as a line of them would give it: a CR in
// a field, then the query's own fields, then (typed_field) the typed ones.
bool carriage_return(const QueryFields& f) {
    const std::string_view own[] = {f.sequence_id, f.sequence, f.rev_comp, f.scaffold, f.qstart,
                                    f.tstart,      f.qaln,     f.taln,     f.v_score,  f.j_score};
    const auto cr = [](std::string_view s) { return s.find('\r') != std::string_view::npos; };
    return std::any_of(std::begin(own), std::end(own), cr) ||
           std::any_of(f.through.begin(), f.through.end(), cr);
}

// The first typed field that does not read back as its type: its index in a line of
// QUERIES columns, the scores and the passed-through fields; nothing when all do.
std::optional<std::pair<std::size_t, std::string_view>> typed_field(
    const QueryFields& f, const std::vector<ThroughCheck>& checks) {
    constexpr std::size_t scores = 8;  // the QUERIES columns before them
    if (!annotate::reads_as(f.v_score, annotate::Kind::number))
        return std::make_pair(scores, f.v_score);
    if (!annotate::reads_as(f.j_score, annotate::Kind::number))
        return std::make_pair(scores + 1, f.j_score);
    for (const auto& [at, kind] : checks)
        if (!annotate::reads_as(f.through.at(at), kind))
            return std::make_pair(scores + 2 + at, f.through[at]);
    return std::nullopt;
}

}  // namespace

// A QUERIES row's annotate row against its scaffold, completed, given to sink; false (and
// the annotate row's reason in rj) where the row refuses it.
bool ReadsJob::annotated(const QueryFields& f, const BuiltScaffold& b,
                         const std::vector<ThroughCheck>& checks, ReadReject& rj,
                         const RowSink& sink) const {
    const auto refuse = [&rj](annotate::Reason reason, std::string_view text, std::int64_t first) {
        rj.reason = ReadReason::annotate;
        rj.row = reason;
        rj.text = std::string(text);
        rj.first = first;
        return false;
    };
    if (carriage_return(f)) return refuse(annotate::Reason::carriage_return, {}, 0);
    annotate::QueryValues values;
    annotate::Reject ar;
    const annotate::QueryText text{f.sequence_id, f.sequence, f.rev_comp, f.qstart,
                                   f.tstart,      f.qaln,     f.taln};
    if (annotate::read_values(text, values, ar) == annotate::Status::reject)
        return refuse(ar.reason, ar.text, ar.first);
    values.tstart += b.v_pad;  // onto the scaffold, whose positions start v_pad N bases earlier
    if (values.tstart > kMaxPosition)
        return refuse(annotate::Reason::tstart_out_of_range, f.tstart, 0);
    std::vector<std::string> cells;
    if (!annotate_row(values, b, cells, rj)) return false;
    if (const auto bad = typed_field(f, checks))
        return refuse(annotate::Reason::passthrough_type, bad->second,
                      static_cast<std::int64_t>(bad->first));
    complete_row(cells, values, f.v_score, f.j_score, b, sink);
    return true;
}

}  // namespace markup::reads
