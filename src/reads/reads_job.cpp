#include "reads/reads_job.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "annotate/columns.hpp"

namespace markup::reads {
namespace {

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
void ReadsJob::bare_row(std::string_view id, std::string_view seq, const QueryRow& q,
                        const RowSink& sink) const {
    std::vector<std::string_view> cells(names_.size());
    cells[annotate::col::sequence_id] = id;
    cells[annotate::col::sequence] = seq;
    cells[annotate::col::rev_comp] = q.rev_comp;
    for (std::size_t at : {annotate::col::productive, annotate::col::vj_in_frame,
                           annotate::col::stop_codon, annotate::col::complete_vdj})
        cells[at] = "F";
    cells[annotate::col::productive_reason] = "no_junction";
    cells[annotate::col::locus] = q.locus;
    // check_columns puts the scores right after the annotate row's columns.
    cells[annotate::col::count] = q.v_score;
    cells[annotate::col::count + 1] = q.j_score;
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
                bare_row(id, seq, q, sink);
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
    annotate::Reject ar;
    if (annotate::annotate_query(values, config(set_.v[b.v].locus), b.scaffold, cells, ar) !=
        annotate::Status::row) {
        rj = ReadReject{
            rj.index, ReadReason::annotate, ar.reason, std::string(ar.text), {}, ar.first,
            ar.second};
        return false;
    }
    std::vector<std::string_view> fields(cells.begin(), cells.end());
    fields.emplace_back(q.v_score);
    fields.emplace_back(q.j_score);
    const RowContext cx{seq,     q.rev_comp == "T", static_cast<std::int32_t>(q.first_target),
                        q.taln,  b.j_offset,        b.v_pad,
                        b.v_end, set_.v_gapped[b.v]};
    CompletedRow done;
    completer_.complete(std::move(fields), cx, done);
    sink(done.at);
    return true;
}

}  // namespace markup::reads
