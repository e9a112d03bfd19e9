#include "reads/complete.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "annotate/strand.hpp"
#include "reads/row_text.hpp"
#include "seq/tools.hpp"

namespace markup::reads {

namespace {

// A position field: empty is none; anything but an optionally signed run of ASCII
// digits that fits 32 bits is a row the annotate row did not write.
std::optional<std::int64_t> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) throw RowError("not a number: " + std::string(text));
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch < '0' || ch > '9') throw RowError("not a number: " + std::string(text));
        value = value * 10 + (ch - '0');
        if (value > std::numeric_limits<std::int32_t>::max())
            throw RowError("number out of range: " + std::string(text));
    }
    return text[0] == '-' ? -value : value;
}

// A V's IMGT gaps by ungapped position.
struct Imgt {
    std::size_t residues = 0;
    std::vector<std::int64_t> positions;  // 0-based residues with dots right before them
    std::vector<std::int64_t> dots;       // how many dots before each of those
    std::vector<std::int64_t> before;     // dots before the first k residues
};

Imgt imgt_of(std::string_view gapped) {
    Imgt out;
    out.before.push_back(0);
    std::int64_t run = 0;
    for (char ch : gapped) {
        if (ch == '.') {
            ++run;
            continue;
        }
        if (run != 0) {
            out.positions.push_back(static_cast<std::int64_t>(out.residues));
            out.dots.push_back(run);
        }
        out.before.push_back(out.before.back() + run);
        ++out.residues;
        run = 0;  // trailing dots, before no residue, count for nothing
    }
    return out;
}

// Where the V's IMGT gaps go in the rows: (column, dots) before the columns of the
// germline positions that follow them, positions from tstart counted on taln's residues;
// only gaps before a V position the scaffold holds (up to v_end), so that none lands in
// the D region or the J when the read's V alignment ends before a later gap.
std::vector<std::pair<std::int64_t, std::int64_t>> gap_cuts(std::string_view taln,
                                                            std::int64_t tstart, std::int64_t v_end,
                                                            const Imgt& imgt) {
    std::vector<std::pair<std::int64_t, std::int64_t>> cuts;
    auto first = static_cast<std::size_t>(
        std::upper_bound(imgt.positions.begin(), imgt.positions.end(), tstart - 1) -
        imgt.positions.begin());
    const Columns columns(taln);
    for (std::size_t i = first; i < imgt.positions.size() && imgt.positions[i] < v_end; ++i) {
        const std::int64_t col = columns.of(imgt.positions[i] - (tstart - 1));
        if (col < 0) break;
        cuts.emplace_back(col, imgt.dots[i]);
    }
    return cuts;
}

std::string cut(std::string_view text,
                const std::vector<std::pair<std::int64_t, std::int64_t>>& cuts) {
    std::string out;
    out.reserve(text.size() + 64);
    std::int64_t last = 0;
    for (const auto& [col, dots] : cuts) {
        out += slice(text, last, col);
        out.append(static_cast<std::size_t>(dots), '.');
        last = col;
    }
    out += slice(text, last, static_cast<std::int64_t>(text.size()));
    return out;
}

// Gapped rows as Change-O reads them: it rebuilds the germline from the gapped V's
// positions 1 to v_germline_end, np1, the D, np2 and the J's germline positions, and
// needs sequence_alignment as long. So the rows keep a column per gapped V position up
// to the V's last aligned base, the read's bases between V and J, and a column per J
// germline position; read insertions in V and J, columns without a read base between
// them and the columns past the J go. Positions are 1-based in the oriented read: first
// is the rows' first read base, v_last the V's last, j_first and j_last the J's.
struct ChangeoRows {
    std::string seq, germ;
    std::int64_t v_columns = 0;  // the gapped position of the V's last column
};

ChangeoRows changeo_rows(std::string_view seq_row, std::string_view germ_row, std::int64_t first,
                         std::int64_t v_last, std::int64_t j_first, std::int64_t j_last) {
    ChangeoRows out;
    std::int64_t prev = first - 1;  // the last read base met
    for (std::size_t c = 0; c < seq_row.size() && c < germ_row.size(); ++c) {
        const char q = seq_row[c];
        const bool base = q != '-' && q != '.';
        const std::int64_t pos = base ? prev + 1 : prev;
        bool keep = false;
        bool v = false;
        if (base) {
            v = pos <= v_last;
            const bool j = pos >= j_first && pos <= j_last;
            keep = ((v || j) && germ_row[c] != '-') || (!v && pos < j_first);
            prev = pos;
        } else {
            v = prev < v_last;
            keep = v || (prev >= j_first && prev < j_last);
        }
        if (!keep) continue;
        out.seq += q;
        out.germ += germ_row[c];
        if (v) ++out.v_columns;
    }
    return out;
}

// Substitutions such as A11G with their positions moved by offset; entries shorter
// than three letters are dropped.
std::string shift_mutations(std::string_view text, std::int64_t offset) {
    std::string out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t to = text.find(',', from);
        if (to == std::string_view::npos) to = text.size();
        std::string_view m = text.substr(from, to - from);
        if (m.size() >= 3) {
            const std::int64_t at = number(m.substr(1, m.size() - 2)).value_or(0) + offset;
            if (!out.empty()) out += ',';
            out += m.front();
            out += std::to_string(at);
            out += m.back();
        }
        from = to + 1;
    }
    return out;
}

std::size_t digits(std::string_view s, std::size_t from) {
    std::size_t i = from;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    return i - from;
}

}  // namespace

RowCompleter::RowCompleter(const std::vector<std::string>& columns,
                           const std::vector<std::string>& filled,
                           std::map<std::string, std::string, std::less<>> d_alleles)
    : d_alleles_(std::move(d_alleles)) {
    auto at = [&columns](std::string_view name) {
        auto found = std::find(columns.begin(), columns.end(), name);
        if (found == columns.end())
            throw std::invalid_argument("RowCompleter: no column " + std::string(name));
        return static_cast<std::size_t>(found - columns.begin());
    };
    if (filled.empty()) throw std::invalid_argument("RowCompleter: no column to fill");
    filled_at_ = at(filled.front());
    filled_ = filled.size();
    for (std::size_t k = 0; k < filled.size(); ++k)
        if (at(filled[k]) != filled_at_ + k)
            throw std::invalid_argument("RowCompleter: the filled columns are not adjacent");
    for (auto [segment, prefix] : {std::pair{&v_, "v_"}, std::pair{&j_, "j_"}}) {
        const std::string p = prefix;
        *segment = Segment{at(p + "cigar"), at(p + "germline_start"), at(p + "germline_end"),
                           at(p + "mutations")};
    }
    d_call_ = at("d_call");
    v_sequence_start_ = at("v_sequence_start");
    v_sequence_end_ = at("v_sequence_end");
    d_sequence_start_ = at("d_sequence_start");
    d_sequence_end_ = at("d_sequence_end");
    d_germline_start_ = at("d_germline_start");
    d_germline_end_ = at("d_germline_end");
    j_sequence_start_ = at("j_sequence_start");
    j_sequence_end_ = at("j_sequence_end");
    sequence_alignment_ = at("sequence_alignment");
    germline_alignment_ = at("germline_alignment");
    np1_ = at("np1");
    np1_length_ = at("np1_length");
    np2_ = at("np2");
    np2_length_ = at("np2_length");
    cdr3_ = at("cdr3");
    cdr3_aa_ = at("cdr3_aa");
    cdr3_start_ = at("cdr3_start");
    cdr3_end_ = at("cdr3_end");
    fwr4_ = at("fwr4");
    fwr4_aa_ = at("fwr4_aa");
    fwr4_start_ = at("fwr4_start");
    fwr4_end_ = at("fwr4_end");
    minimum_ = columns.size();
}

void RowContext::check() const {
    if (tstart < 1 || v_end < 1 || v_pad < 0 || v_pad > 2 || j_offset < 0)
        throw std::invalid_argument("a row's context no scaffold gives: tstart " +
                                    std::to_string(tstart) + ", v_end " + std::to_string(v_end) +
                                    ", v_pad " + std::to_string(v_pad) + ", j_offset " +
                                    std::to_string(j_offset));
}

void RowCompleter::complete(std::vector<std::string_view> fields, const RowContext& cx,
                            Fields& f) const {
    cx.check();
    f.at = std::move(fields);
    if (f.at.size() + filled_ < minimum_ || f.at.size() < filled_at_)
        throw RowError("a row of " + std::to_string(f.at.size()) + " fields");
    f.at.insert(f.at.begin() + static_cast<std::ptrdiff_t>(filled_at_), filled_,
                std::string_view());
    // The scaffold's J starts at the J's first aligned base, its V after v_pad N bases:
    // the skips and the germline positions count from each allele's first base.
    shift(f, j_, cx.j_offset);
    shift(f, v_, -static_cast<std::int64_t>(cx.v_pad));
    // The oriented read is kept with the row: np1 and np2 are views into it.
    const std::string_view seq =
        cx.rev_comp ? f.keep(markup::annotate::reverse_strand(cx.sequence)) : cx.sequence;
    place_d_letters(f, cx);
    place_np(f, seq);
    place_fwr4(f, seq);
    place_cdr3(f, seq);
    place_imgt_gaps(f, cx);
}

void RowCompleter::shift(Fields& f, const Segment& s, std::int64_t offset) const {
    const std::string_view cigar = f[s.cigar];
    if (offset == 0 || cigar.empty()) return;
    std::size_t p = 0;
    std::string head;
    if (std::size_t n = digits(cigar, 0); n > 0 && n < cigar.size() && cigar[n] == 'S') {
        head = cigar.substr(0, n + 1);
        p = n + 1;
    }
    std::int64_t skip = offset;
    if (std::size_t n = digits(cigar, p); n > 0 && p + n < cigar.size() && cigar[p + n] == 'N') {
        skip += number(cigar.substr(p, n)).value_or(0);  // digits: always a number
        p += n + 1;
    }
    if (skip != 0) head += std::to_string(skip) + 'N';
    f.set(s.cigar, head.append(cigar.substr(p)));
    for (std::size_t col : {s.germline_start, s.germline_end})
        if (auto v = number(f[col])) f.set(col, std::to_string(*v + offset));
    if (!f[s.mutations].empty()) f.set(s.mutations, shift_mutations(f[s.mutations], offset));
}

// The called D's germline letters in germline_alignment, in place of the D region's N:
// the D region's columns start after the V's last residue and hold no gap before the
// read's bases end.
void RowCompleter::place_d_letters(Fields& f, const RowContext& cx) const {
    if (f[d_call_].empty()) return;
    std::string_view first = f[d_call_];
    first = first.substr(0, first.find(','));
    auto d = d_alleles_.find(first);
    auto v_end_q = number(f[v_sequence_end_]);
    auto ds = number(f[d_sequence_start_]);
    auto dgs = number(f[d_germline_start_]);
    auto dge = number(f[d_germline_end_]);
    if (d == d_alleles_.end() || !v_end_q || !ds || !dgs || !dge) return;
    const std::int64_t col = Columns(cx.taln).of(cx.v_end - cx.tstart);
    const std::int64_t at = col + 1 + *ds - (*v_end_q + 1);
    const std::string_view germ = f[germline_alignment_];
    const std::string_view bases = slice(d->second, *dgs - 1, *dge);
    const auto n = static_cast<std::int64_t>(bases.size());
    if (at >= 0 && at + n <= static_cast<std::int64_t>(germ.size()) &&
        std::all_of(germ.begin() + at, germ.begin() + at + n, [](char ch) { return ch == 'N'; })) {
        std::string filled(germ);
        filled.replace(static_cast<std::size_t>(at), bases.size(), bases);
        f.set(germline_alignment_, std::move(filled));
    }
}

// np1 and np2: the read's bases between V and D and between D and J (V and J without a D).
void RowCompleter::place_np(Fields& f, std::string_view seq) const {
    auto v_end = number(f[v_sequence_end_]);
    auto j_start = number(f[j_sequence_start_]);
    if (!v_end || !j_start) return;
    auto d_start = number(f[d_sequence_start_]);
    auto d_end = number(f[d_sequence_end_]);
    std::string_view np1;
    if (d_start && d_end) {
        np1 = slice(seq, *v_end, *d_start - 1);
        const std::string_view np2 = slice(seq, *d_end, *j_start - 1);
        f.at[np2_] = np2;  // seq outlives the row
        f.set(np2_length_, std::to_string(np2.size()));
    } else {
        np1 = slice(seq, *v_end, *j_start - 1);
    }
    f.at[np1_] = np1;
    f.set(np1_length_, std::to_string(np1.size()));
}

// FWR4 runs from the W/F codon to the J's last aligned base when the read's J alignment
// stops short of the allele's end.
void RowCompleter::place_fwr4(Fields& f, std::string_view seq) const {
    auto cdr3_end = number(f[cdr3_end_]);
    auto j_end = number(f[j_sequence_end_]);
    if (!f[fwr4_].empty() || !cdr3_end || !j_end || *cdr3_end + 1 > *j_end) return;
    const std::int64_t start = *cdr3_end + 1;
    const std::string_view nt = slice(seq, start - 1, *j_end);
    f.at[fwr4_] = nt;
    f.set(fwr4_aa_, markup::seq::translate(nt, 0));
    f.set(fwr4_start_, std::to_string(start));
    f.set(fwr4_end_, std::to_string(*j_end));
}

// CDR3 runs to the base before FWR4: bases the read holds before the J's W/F codon that
// the germline does not (an insertion) are CDR3's, as they are the junction's.
void RowCompleter::place_cdr3(Fields& f, std::string_view seq) const {
    auto cdr3_start = number(f[cdr3_start_]), fwr4_start = number(f[fwr4_start_]);
    auto cdr3_end = number(f[cdr3_end_]);
    if (cdr3_start && cdr3_end && fwr4_start && *fwr4_start > *cdr3_end + 1 &&
        *fwr4_start - 1 <= static_cast<std::int64_t>(seq.size())) {
        const std::string_view nt = slice(seq, *cdr3_start - 1, *fwr4_start - 1);
        f.at[cdr3_] = nt;
        f.set(cdr3_aa_, markup::seq::translate(nt, 0));
        f.set(cdr3_end_, std::to_string(*fwr4_start - 1));
    }
}

// IMGT-gapped rows start at the V's first gapped position: germline the read does not
// reach is padded with '.' in the read's row, as IMGT-style files do.
void RowCompleter::place_imgt_gaps(Fields& f, const RowContext& cx) const {
    if (cx.gapped.empty() || f[germline_alignment_].empty()) return;
    const Imgt imgt = imgt_of(cx.gapped);
    const auto cuts = gap_cuts(cx.taln, cx.tstart, cx.v_end, imgt);
    std::string seq_row = cut(f[sequence_alignment_], cuts);
    std::string germ_row = cut(f[germline_alignment_], cuts);
    const auto k = std::min<std::size_t>(static_cast<std::size_t>(cx.tstart), imgt.residues);
    const std::int64_t lead = cx.tstart - 1 + imgt.before[k];
    if (lead != 0) {
        seq_row.insert(0, static_cast<std::size_t>(lead), '.');
        germ_row.insert(0, slice(cx.gapped, 0, lead));
    }
    const auto v_first = number(f[v_sequence_start_]), v_last = number(f[v_sequence_end_]);
    const auto j_first = number(f[j_sequence_start_]), j_last = number(f[j_sequence_end_]);
    if (v_first && v_last && j_first && j_last && *v_last < *j_first) {
        ChangeoRows rows = changeo_rows(seq_row, germ_row, *v_first, *v_last, *j_first, *j_last);
        seq_row = std::move(rows.seq);
        germ_row = std::move(rows.germ);
        f.set(v_.germline_start, "1");
        f.set(v_.germline_end, std::to_string(rows.v_columns));
    }
    f.set(sequence_alignment_, std::move(seq_row));
    f.set(germline_alignment_, std::move(germ_row));
}

}  // namespace markup::reads
