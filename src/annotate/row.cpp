// The annotate job's row: the checks of a query line in the order their rejects are
// reported, then V, J and C from the segment walk, D, the regions and the frame.
#include "annotate/row.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "align/construct.hpp"
#include "align/identity.hpp"
#include "align/segments.hpp"
#include "align/transfer.hpp"
#include "annotate/columns.hpp"
#include "annotate/strand.hpp"
#include "seq/float_repr.hpp"
#include "seq/tools.hpp"

namespace markup::annotate {
namespace {

// Turns one tab-separated query line into one annotated output row, or into a filled reject. A
// Query holds the checked input, mostly as views into the line, and a Row collects the computed
// cells along with what one step leaves for a later one. The segment step runs first because its
// query spans bound the D search and its frames drive the translation; the region step must
// precede the frame step, which reads the junction length. Output is appended only after all of
// these have run, so a rejected line adds nothing. The column enum, the segment table and the list
// of column names describe one layout and must change together.
constexpr std::int64_t kMaxPosition = 2147483647;

// The row's cells (annotate/columns.hpp, written from the package's column table).
// Runs: a segment's coordinates (sequence_start, sequence_end, germline_start,
// germline_end) and a region's values (sequence, translation, start, end) follow
// each other, as the table declares them.
static_assert(col::v_germline_end == col::v_sequence_start + 3 &&
                  col::d_germline_end == col::d_sequence_start + 3 &&
                  col::j_germline_end == col::j_sequence_start + 3 &&
                  col::c_germline_end == col::c_sequence_start + 3,
              "a segment's coordinates are four cells in a row");
constexpr int kRegionColumns[7] = {col::fwr1, col::cdr1, col::fwr2, col::cdr2,
                                   col::fwr3, col::cdr3, col::fwr4};
static_assert(col::fwr1_end == col::fwr1 + 3 && col::cdr1_end == col::cdr1 + 3 &&
                  col::fwr2_end == col::fwr2 + 3 && col::cdr2_end == col::cdr2 + 3 &&
                  col::fwr3_end == col::fwr3 + 3 && col::cdr3_end == col::cdr3 + 3 &&
                  col::fwr4_end == col::fwr4 + 3 && col::junction_aa == col::junction + 1,
              "a region's values are four cells in a row (the junction's two)");

constexpr const char* kRegionNames[7] = {"fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4"};

// The columns a V, J or C alignment fills.
struct SegmentColumns {
    int call, cigar, identity, coords;
};
constexpr SegmentColumns kSegmentColumns[3] = {
    {col::v_call, col::v_cigar, col::v_identity, col::v_sequence_start},
    {col::j_call, col::j_cigar, col::j_identity, col::j_sequence_start},
    {col::c_call, col::c_cigar, col::c_identity, col::c_sequence_start}};

// Python's floor modulo and division by 3.
inline std::int64_t mod3(std::int64_t x) noexcept {
    // The remainder in C++ takes the sign of x, so 3 is added before the second modulo: -1 gives
    // -1, then 2, and the result is always 0, 1 or 2.
    return ((x % 3) + 3) % 3;
}
inline std::int64_t div3(std::int64_t x) noexcept {
    // Integer division truncates toward zero, so negatives are rounded down by hand: -1 gives -((1
    // + 2) / 3) = -1, and -4 gives -((4 + 2) / 3) = -2.
    return x >= 0 ? x / 3 : -((-x + 2) / 3);
}

bool is_ascii(std::string_view s) noexcept {
    // The cast matters where char is signed: there a byte of 0x80 or above is negative and would
    // pass the comparison.
    return std::all_of(s.begin(), s.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// A line of blanks (ASCII white space and the separator controls) holds no record.
bool all_blank(std::string_view s) noexcept {
    // True for an empty line as well. Tabs count as blank, so a line made only of tabs is skipped
    // rather than rejected for its fields.
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
    });
}

bool all_digits(std::string_view s) noexcept {
    // The empty string is refused explicitly, since all_of holds for an empty range.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A position field known to be digits: 1 .. 2^31-1, else nullopt.
std::optional<std::int64_t> position(std::string_view digits) noexcept {
    std::int64_t v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        // Testing after each digit keeps v small enough that the next multiplication by 10 cannot
        // overflow, however long the field is. Leading zeros are harmless: "007" gives 7.
        if (v > kMaxPosition) return std::nullopt;
    }
    if (v < 1) return std::nullopt;
    return v;
}

std::int64_t residues(std::string_view row) noexcept {
    return static_cast<std::int64_t>(row.size()) - std::count(row.begin(), row.end(), '-');
}

// How many residues (non-gap bytes) of `row` agree with `text` from 0-based `at` on.
std::int64_t agreeing(std::string_view row, std::string_view text, std::int64_t at) noexcept {
    // A start beyond the text agrees with nothing, so the caller reports the start position itself
    // as the first that departs.
    if (at >= static_cast<std::int64_t>(text.size())) return 0;
    auto i = static_cast<std::size_t>(at);
    std::int64_t n = 0;
    for (char c : row) {
        if (c == '-') continue;
        // Stops at the first disagreement or at the end of the text. The count therefore locates
        // the problem: with a start of 5 and 3 agreeing residues, read_query reports position 8.
        if (i >= text.size() || text[i] != c) break;
        ++i;
        ++n;
    }
    return n;
}

// Typed passed-through fields: what every reader of the output parses alike. An
// integer must fit a 64-bit column, as records.is_integer_text says.
bool integer_text(std::string_view s) noexcept {
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (!all_digits(s)) return false;
    // Leading zeros must go before lengths are compared. For "000" find_first_not_of returns npos,
    // the min turns that into the full size, and the empty remainder passes as zero.
    s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
    const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
    // With equal lengths and digits only, text order is numeric order, so no conversion that could
    // overflow is needed. The negative limit is one larger than the positive one.
    return s.size() < limit.size() || (s.size() == limit.size() && s <= limit);
}
bool skip_digits(std::string_view s, std::size_t& i) noexcept {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    // Reports whether at least one digit was consumed; i has moved past the digits either way.
    return i > from;
}
// Decimal or exponent notation only (no "inf", "nan", "1_000" or blanks).
bool number_text(std::string_view s) noexcept {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    bool any = skip_digits(s, i);
    if (i < s.size() && s[i] == '.') {
        ++i;
        // The call has to stand before "|| any": in the other order "1.5" would short-circuit,
        // leave i on the 5 and fail the final length test. Digits on either side of the point are
        // enough, so "5." and ".5" pass and "." does not.
        any = skip_digits(s, i) || any;
    }
    if (!any) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (!skip_digits(s, i)) return false;
    }
    return i == s.size();
}
bool boolean_text(std::string_view s) noexcept {
    return s == "T" || s == "F" || s == "TRUE" || s == "FALSE" || s == "True" || s == "False" ||
           s == "true" || s == "false";
}

// A query line's fields, checked: everything the steps below read.
struct Query {
    // Views into the caller's line, as are the four named views below, so the line must outlive
    // the Query. Only seq owns its bytes.
    std::vector<std::string_view> fields;
    std::string_view sequence, rev_comp, qaln, taln;
    const Scaffold* scaf = nullptr;
    std::string seq;  ///< the sequence as aligned: reverse-complemented when rev_comp is T
    // q0 and t0 are the 1-based starts of the alignment on seq and on the scaffold, t_last is the
    // last scaffold position it covers, and nq counts the query residues without gaps.
    std::int64_t qlen = 0, q0 = 0, t0 = 0, t_last = 0, nq = 0;
};

// The output row's computed cells, and what one step hands to the next.
struct Row {
    std::vector<std::string> cells = std::vector<std::string>(col::count);
    std::optional<std::pair<std::int64_t, std::int64_t>> spans[3];  ///< V, J, C query spans
    std::optional<std::int64_t> frames[3];
    std::optional<std::size_t> junction_length;
    std::optional<std::pair<std::int64_t, std::int64_t>> junction_at;  ///< on the scaffold

    // A bare string literal would convert equally well to either overload and not compile, which
    // is why callers wrap literals in std::string_view. This overload takes over a finished
    // string; the other copies the viewed bytes.
    void set(int at, std::string value) { cells[static_cast<std::size_t>(at)] = std::move(value); }
    void set(int at, std::string_view value) { cells[static_cast<std::size_t>(at)].assign(value); }
    void set_int(int at, std::int64_t value) { set(at, std::to_string(value)); }
    void set_float(int at, double value) {
        char buf[seq::kFloatReprMax];
        cells[static_cast<std::size_t>(at)].assign(buf, seq::float_repr(value, buf));
    }
};

Status reject_with(Reject& r, Reason reason, std::string_view text = {}, std::int64_t first = 0,
                   std::int64_t second = 0) {
    r.reason = reason;
    r.text = text;
    r.first = first;
    r.second = second;
    return Status::reject;
}

// The query as aligned: its reverse strand when rev_comp is T, IUPAC codes complemented.
// A table whose qaln holds N for them (as tables were written before) is read as it was.
std::string oriented(const Query& q, std::int64_t qstart) {
    if (q.rev_comp != "T") return std::string(q.sequence);
    std::string seq = reverse_strand(q.sequence);
    if (agreeing(q.qaln, seq, qstart - 1) != q.nq) {
        std::string before = markup::seq::reverse_complement(q.sequence);
        if (agreeing(q.qaln, before, qstart - 1) == q.nq) return before;
    }
    return seq;
}

Status check_alignment(std::int64_t qstart, std::int64_t tstart, Query& q, Reject& rj);

// Split and check a line; the checks run in the order their rejects are reported.
Status read_query(std::string_view line, const Config& cf, const Scaffold* given, Query& q,
                  Reject& rj) {
    const Fields& fi = cf.fields;
    q.fields.reserve(fi.count);
    for (std::size_t from = 0;;) {
        const std::size_t tab = line.find('\t', from);
        q.fields.push_back(
            line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
        if (tab == std::string_view::npos) break;
        from = tab + 1;
    }
    const auto& f = q.fields;
    if (fi.sequence_id < f.size()) rj.sequence_id = f[fi.sequence_id];
    if (f.size() != fi.count)
        return reject_with(rj, Reason::field_count, {}, static_cast<std::int64_t>(f.size()),
                           static_cast<std::int64_t>(fi.count));
    if (line.find('\r') != std::string_view::npos) return reject_with(rj, Reason::carriage_return);
    q.sequence = f[fi.sequence];
    q.rev_comp = f[fi.rev_comp];
    q.qaln = f[fi.qaln];
    q.taln = f[fi.taln];
    if (given != nullptr) {
        q.scaf = given;
    } else {
        const auto found = cf.scaffolds.find(f[fi.scaffold]);
        if (found == cf.scaffolds.end())
            return reject_with(rj, Reason::unknown_scaffold, f[fi.scaffold]);
        q.scaf = &found->second;
    }
    QueryValues v;
    const QueryText text{rj.sequence_id, q.sequence, q.rev_comp, f[fi.qstart],
                         f[fi.tstart],   q.qaln,     q.taln};
    if (read_values(text, v, rj) == Status::reject) return Status::reject;
    return check_alignment(v.qstart, v.tstart, q, rj);
}

// The alignment's checks, on the query's own fields, positions already read.
Status check_alignment(std::int64_t qstart, std::int64_t tstart, Query& q, Reject& rj) {
    if (!is_ascii(q.sequence) || !is_ascii(q.qaln) || !is_ascii(q.taln))
        return reject_with(rj, Reason::not_ascii);
    if (q.qaln.size() != q.taln.size())
        return reject_with(rj, Reason::row_lengths, {}, static_cast<std::int64_t>(q.qaln.size()),
                           static_cast<std::int64_t>(q.taln.size()));
    // Both must fit the core's 32-bit positions.
    if (q.sequence.size() > static_cast<std::size_t>(kMaxPosition) ||
        q.qaln.size() > static_cast<std::size_t>(kMaxPosition))
        return reject_with(rj, Reason::too_long);
    q.nq = residues(q.qaln);
    const std::int64_t nt = residues(q.taln);
    if (q.nq == 0 || nt == 0) return reject_with(rj, Reason::no_residues);
    q.seq = oriented(q, qstart);
    q.qlen = static_cast<std::int64_t>(q.seq.size());
    const std::int64_t q_agree = agreeing(q.qaln, q.seq, qstart - 1);
    if (q_agree != q.nq) return reject_with(rj, Reason::query_departs, {}, qstart + q_agree);
    const std::int64_t t_agree = agreeing(q.taln, q.scaf->sequence, tstart - 1);
    if (t_agree != nt) return reject_with(rj, Reason::target_departs, {}, tstart + t_agree);
    q.q0 = qstart;
    q.t0 = tstart;
    q.t_last = q.t0 + nt - 1;
    return Status::row;
}

// V, J and C: CIGARs, coordinates, identities, substitutions, frames.
void place_segments(const Query& q, Row& row) {
    const Scaffold& scaf = *q.scaf;
    align::SegmentFields walk = align::segment_fields(
        q.qaln, q.taln, static_cast<std::int32_t>(q.q0), static_cast<std::int32_t>(q.t0),
        static_cast<std::int32_t>(q.qlen), scaf.v_end, scaf.j_start, scaf.j_end);
    // Positions of each segment's CIGAR in kSegmentFields.
    constexpr int cigar_field[3] = {3, 1, 0};
    const std::int32_t seg_first[3] = {1, scaf.j_start, scaf.j_end + 1};
    const std::int32_t seg_last[3] = {scaf.v_end, scaf.j_end,
                                      static_cast<std::int32_t>(scaf.sequence.size())};
    const std::string* calls[3] = {&scaf.v_call, &scaf.j_call, &scaf.c_call};
    for (int s = 0; s < 3; ++s) {
        const align::SegmentSpan& span = walk.spans[s];
        if (!span.present) continue;
        const SegmentColumns& at = kSegmentColumns[s];
        row.spans[s] = {span.query_first, span.query_last};
        row.set(at.call, *calls[s]);
        row.set(at.cigar, std::move(walk.value[cigar_field[s]]));
        row.set_int(at.coords, span.query_first);
        row.set_int(at.coords + 1, span.query_last);
        if (span.germline_start != 0) {
            row.set_int(at.coords + 2, span.germline_start);
            row.set_int(at.coords + 3, span.germline_end);
        }
        const double identity = align::aln_identity(q.qaln, q.taln, static_cast<std::int32_t>(q.t0),
                                                    seg_first[s], seg_last[s]);
        if (identity >= 0) row.set_float(at.identity, identity);
        if (span.anchored) row.frames[s] = mod3(span.anchor_query - span.anchor_scaffold);
    }
    if (walk.present[4]) row.set(col::v_mutations, std::move(walk.value[4]));
    if (walk.present[2]) row.set(col::j_mutations, std::move(walk.value[2]));
}

std::string d_cigar(std::int64_t lead, std::int64_t skip, std::int64_t length, std::int64_t trail) {
    std::string text;
    // Zero counts are left out, except that the match length is always written: a lead of 294, a
    // skip of 2, a length of 12 and no trail give "294S2N12M".
    if (lead) text += std::to_string(lead) + "S";
    if (skip) text += std::to_string(skip) + "N";
    text += std::to_string(length) + "M";
    if (trail) text += std::to_string(trail) + "S";
    return text;
}

// D: the best gapless hit of any D gene between the V and J alignments.
void place_d(const Query& q, const Config& cf, Row& row) {
    const auto& v_span = row.spans[0];
    const auto& j_span = row.spans[1];
    const std::int64_t lo = v_span.has_value() ? v_span->second : 0;
    const std::int64_t hi = j_span.has_value() ? j_span->first - 1 : q.qlen;
    if (hi - lo < cf.d_min_score || lo < 0 || hi > q.qlen) return;  // no hit can score enough
    const std::string_view interior = std::string_view(q.seq).substr(
        static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
    const std::pair<std::string, std::string>* best = nullptr;
    align::DHit hit{};
    std::int64_t best_score = cf.d_min_score - 1;
    std::vector<std::int64_t> scores;  // every gene's, for the ties
    if (cf.d_ties) scores.reserve(cf.d_genes.size());
    for (const auto& gene : cf.d_genes) {
        const auto h = align::d_local_align(interior, gene.second);
        if (cf.d_ties) scores.push_back(std::get<0>(h));
        if (std::get<0>(h) > best_score) {
            best = &gene;
            hit = h;
            best_score = std::get<0>(h);
        }
    }
    if (best == nullptr) return;
    const auto [score, i_start, i_end, d_start, d_end] = hit;
    const std::int64_t length = i_end - i_start + 1;
    const std::int64_t s_start = lo + i_start + 1, s_end = lo + i_end + 1;
    if (cf.d_ties) {
        std::string call;
        bool first = true;
        for (std::size_t k = 0; k < scores.size(); ++k) {
            if (scores[k] != best_score) continue;
            if (!first) call += ',';
            call += cf.d_genes[k].first;
            first = false;
        }
        row.set(col::d_call, std::move(call));
    } else {
        row.set(col::d_call, std::string_view(best->first));
    }
    row.set_int(col::d_score, score);
    // Identical letters over the hit's length: (score + length) / 2 of them, as whole letters.
    const std::int64_t identical = (score + length) / 2;
    row.set_float(col::d_identity, static_cast<double>(identical) / static_cast<double>(length));
    row.set_int(col::d_sequence_start, s_start);
    row.set_int(col::d_sequence_end, s_end);
    row.set_int(col::d_germline_start, d_start + 1);
    row.set_int(col::d_germline_end, d_end + 1);
    row.set(col::d_cigar, d_cigar(s_start - 1, d_start, length, q.qlen - s_end));
}

// Regions the alignment spans end to end, carried onto the query.
void place_regions(const Query& q, Row& row) {
    const RegionLayout& lay = q.scaf->layout;
    const auto placed =
        align::transfer_regions(q.qaln, q.taln, static_cast<std::int32_t>(q.q0),
                                static_cast<std::int32_t>(q.t0), lay.starts(), lay.ends());
    for (std::size_t k = 0; k < lay.regions().size(); ++k) {
        const Region& rg = lay.regions()[k];
        const int at = lay.column(k);
        const auto [q_start, q_end] = placed[k];
        if (q_start < 0 || rg.start < q.t0 || rg.end > q.t_last || at < 0) continue;
        const auto from = std::min(static_cast<std::size_t>(q_start - 1), q.seq.size());
        const auto count = static_cast<std::size_t>(std::max<std::int64_t>(0, q_end - q_start + 1));
        std::string nt = q.seq.substr(from, count);
        row.set(at + 1, markup::seq::translate(nt, 0));
        if (lay.is_junction(k)) {
            row.junction_length = nt.size();
            row.junction_at = {rg.start, rg.end};
            row.set_int(col::junction_length, static_cast<std::int64_t>(nt.size()));
        } else {
            row.set_int(at + 2, q_start);
            row.set_int(at + 3, q_end);
        }
        row.set(at, std::move(nt));
    }
}

// The read's stretch of the V(D)J, 1-based and closed: from where the V's first germline
// base (the scaffold's first that is not N) falls on the read, the bases before the
// alignment taken without gaps, to the J's last base likewise. Empty without a J.
std::pair<std::int64_t, std::int64_t> vdj_span(const Query& q, const Row& row) {
    const auto& j = row.spans[1];
    if (!j) return {1, 0};
    const std::string& s = q.scaf->sequence;
    const auto germ = static_cast<std::int64_t>(std::min(s.find_first_not_of('N'), s.size())) + 1;
    const std::int64_t first = std::max<std::int64_t>(1, q.q0 - (q.t0 - germ));
    std::int64_t last = j->second;
    if (!row.spans[2] && q.t_last < q.scaf->j_end)  // the read's bases past the J's alignment
        last = std::min(q.qlen, last + (q.scaf->j_end - q.t_last));
    return {first, last};
}

// Whether the read holds the whole V(D)J: the V from its first germline base, the J to the
// end of its last whole codon in the frame of its W/F codon (of the J's end without one).
bool complete_vdj(const Query& q, const Row& row) {
    if (!row.spans[0] || !row.spans[1]) return false;
    const std::string& s = q.scaf->sequence;
    const auto germ = static_cast<std::int64_t>(std::min(s.find_first_not_of('N'), s.size())) + 1;
    if (q.t0 > germ && q.q0 - (q.t0 - germ) < 1) return false;
    std::int64_t end = q.scaf->j_end;
    if (row.junction_at) end -= (end - row.junction_at->second) % 3;
    const std::int64_t q_last = q.q0 - 1 + q.nq;
    return q.t_last >= end || q_last + (end - q.t_last) <= q.qlen;
}

// Whether the read's codon at the start (or end) of the junction codes the germline's
// amino acid there (at the end, Trp and Phe stand for each other: either is the J's
// conserved residue); a germline codon that codes none cannot be lost.
bool anchor_kept(const Query& q, const Row& row, bool at_end) {
    const std::string& nt = row.cells[col::junction];
    if (nt.size() < 3 || !row.junction_at) return false;
    const std::int64_t g = at_end ? row.junction_at->second - 3 : row.junction_at->first - 1;
    const std::string_view scaf = q.scaf->sequence;
    if (g < 0 || static_cast<std::size_t>(g) + 3 > scaf.size()) return true;
    const std::string germ = markup::seq::translate(scaf.substr(static_cast<std::size_t>(g), 3), 0);
    const std::string read =
        markup::seq::translate(std::string_view(nt).substr(at_end ? nt.size() - 3 : 0, 3), 0);
    const auto trp_phe = [](const std::string& aa) { return aa == "W" || aa == "F"; };
    return germ == "X" || germ == read || (at_end && trp_phe(germ) && trp_phe(read));
}

// productive, its reasons, and complete_vdj: productive is a junction in frame (V and J in
// one frame, its length a multiple of 3), no stop codon in the read's V(D)J, and the
// junction's conserved Cys and Trp/Phe (the germline's amino acids there) kept.
void place_productive(const Query& q, Row& row, std::int64_t frame, std::string_view aa,
                      bool in_frame) {
    const auto [first, last] = vdj_span(q, row);
    const auto n_aa = static_cast<std::int64_t>(aa.size());
    const std::int64_t from = std::clamp<std::int64_t>(div3(first - 1 - frame + 2), 0, n_aa);
    const std::int64_t to = std::clamp<std::int64_t>(div3(last - frame), 0, n_aa);
    const std::string_view codons =
        from < to ? aa.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))
                  : std::string_view();
    const bool stop = codons.find('*') != std::string_view::npos;
    std::string why;
    auto add = [&why](std::string_view reason) {
        if (!why.empty()) why += ',';
        why += reason;
    };
    if (!row.junction_length)
        add("no_junction");
    else if (!in_frame || *row.junction_length % 3 != 0)
        add("out_of_frame");
    if (stop) add("stop_codon");
    if (row.junction_length && !anchor_kept(q, row, false)) add("cys_lost");
    if (row.junction_length && !anchor_kept(q, row, true)) add("trp_phe_lost");
    row.set(col::productive, std::string_view(why.empty() ? "T" : "F"));
    row.set(col::productive_reason, std::move(why));
    row.set(col::complete_vdj, std::string_view(complete_vdj(q, row) ? "T" : "F"));
}

// Translation in the frame of the V (else J) alignment; the stop codon search
// covers the codons of the aligned query residues.
void place_frame(const Query& q, Row& row) {
    const std::optional<std::int64_t> frame_v = row.frames[0], frame_j = row.frames[1];
    const std::int64_t frame = frame_v   ? *frame_v
                               : frame_j ? *frame_j
                                         : markup::seq::detect_coding_frame(q.seq);
    std::string aa = markup::seq::translate(q.seq, static_cast<std::int32_t>(frame));
    const std::int64_t first = (q.q0 - 1) + mod3(frame - (q.q0 - 1));
    const auto n_aa = static_cast<std::int64_t>(aa.size());
    const std::int64_t from = div3(first - frame);
    const std::int64_t to = std::clamp<std::int64_t>(div3(q.q0 - 1 + q.nq - frame), 0, n_aa);
    const bool stop =
        from < to && std::find(aa.begin() + from, aa.begin() + to, '*') != aa.begin() + to;
    const bool in_frame = frame_v && frame_j && *frame_v == *frame_j;
    row.set(col::sequence_aa, std::move(aa));
    row.set(col::stop_codon, std::string_view(stop ? "T" : "F"));
    row.set(col::vj_in_frame, std::string_view(in_frame ? "T" : "F"));
    place_productive(q, row, frame, row.cells[col::sequence_aa], in_frame);
}

// The passed-through fields whose AIRR type must read back; the first that does not.
const std::pair<std::size_t, Kind>* bad_typed_field(const Config& cf, const Query& q) {
    for (const auto& check : cf.fields.checks) {
        if (!reads_as(q.fields[check.first], check.second)) return &check;
    }
    return nullptr;
}

void render(const Query& q, const Config& cf, const Row& row, std::string& out) {
    // Empty cells still get their tab, so each row has kColumns fields plus the passed-through
    // ones.
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
        if (c) out += '\t';
        out += row.cells[c];
    }
    for (std::size_t at : cf.fields.through) {
        out += '\t';
        out.append(q.fields[at]);
    }
    out += '\n';
}

// The message is only worded when the check fails: scaffolds are built a read at a time.
template <typename Why>
void require(bool ok, Why&& why) {
    if (!ok) throw std::invalid_argument(std::forward<Why>(why)());
}

}  // namespace

std::vector<std::string> column_names() {
    return {std::begin(col::kNames), std::end(col::kNames)};
}

RegionLayout::RegionLayout(std::vector<Region> regions) : regions_(std::move(regions)) {
    starts_.reserve(regions_.size());
    ends_.reserve(regions_.size());
    columns_.reserve(regions_.size());
    junction_.reserve(regions_.size());
    for (const Region& r : regions_) {
        require(1 <= r.start && r.start <= r.end, [&r] {
            return "region '" + r.name + "' has start " + std::to_string(r.start) + " and end " +
                   std::to_string(r.end);
        });
        starts_.push_back(r.start);
        ends_.push_back(r.end);
        int at = -1;
        for (int k = 0; k < 7; ++k)
            if (r.name == kRegionNames[k]) at = kRegionColumns[k];
        const bool junction = r.name == "junction";
        if (junction) at = col::junction;
        columns_.push_back(at);
        junction_.push_back(junction);
    }
}

void Scaffold::check() const {
    // The order of the conditions matters: j_end is known to be positive before it is cast to an
    // unsigned size. V and J may be adjacent, which leaves no D stretch between them.
    require(is_ascii(sequence) && 0 < v_end && v_end < j_start && j_start <= j_end &&
                static_cast<std::size_t>(j_end) <= sequence.size() &&
                sequence.size() <= static_cast<std::size_t>(kMaxPosition),
            [this] {
                return "scaffold '" + name +
                       "': need ASCII and 0 < v_end < j_start <= j_end <= length, have " +
                       std::to_string(v_end) + ", " + std::to_string(j_start) + ", " +
                       std::to_string(j_end) + ", " + std::to_string(sequence.size());
            });
}

// read_query compares a line's field count with count and then indexes without further tests, so
// this must have passed before a Config is used; annotate_line does not repeat it.
void Fields::check() const {
    bool ok = true;
    for (std::size_t at : {sequence_id, sequence, rev_comp, scaffold, qstart, tstart, qaln, taln})
        ok = ok && at < count;
    for (std::size_t at : through)
        ok = ok && at < count;
    for (const auto& c : checks)
        ok = ok && c.first < count;
    require(ok, [] { return std::string("a field index is out of range"); });
}

namespace {

// The row of a checked query: its own fields, then V, J, C, D, the regions, the frame.
Row build_row(const Query& q, std::string_view sequence_id, const Config& cf) {
    Row row;
    row.set(col::sequence_id, sequence_id);
    row.set(col::sequence, q.sequence);
    row.set(col::rev_comp, q.rev_comp);
    row.set(col::productive, std::string_view("F"));
    row.set(col::sequence_alignment, q.qaln);
    row.set(col::germline_alignment, q.taln);
    row.set(col::locus, std::string_view(q.scaf->locus));
    place_segments(q, row);
    place_d(q, cf, row);
    place_regions(q, row);
    place_frame(q, row);
    return row;
}

}  // namespace

Status annotate_line(std::string_view line, const Config& cf, const Scaffold* scaffold,
                     std::string& out, Reject& reject) {
    if (all_blank(line)) return Status::blank;
    reject = Reject{};
    Query q;
    if (read_query(line, cf, scaffold, q, reject) == Status::reject) return Status::reject;
    // Reported after every check of the query's own fields.
    if (const auto* bad = bad_typed_field(cf, q))
        return reject_with(reject, Reason::passthrough_type, q.fields[bad->first],
                           static_cast<std::int64_t>(bad->first));
    render(q, cf, build_row(q, q.fields[cf.fields.sequence_id], cf), out);
    return Status::row;
}

Status annotate_query(const QueryValues& query, const Config& cf, const Scaffold& scaffold,
                      std::vector<std::string>& cells, Reject& reject) {
    reject = Reject{};
    reject.sequence_id = query.sequence_id;
    Query q;
    q.sequence = query.sequence;
    q.rev_comp = query.rev_comp ? "T" : "F";
    q.qaln = query.qaln;
    q.taln = query.taln;
    q.scaf = &scaffold;
    if (query.qstart < 1 || query.qstart > kMaxPosition || query.tstart < 1 ||
        query.tstart > kMaxPosition)
        return reject_with(reject, query.qstart < 1 || query.qstart > kMaxPosition
                                       ? Reason::qstart_out_of_range
                                       : Reason::tstart_out_of_range);
    if (check_alignment(query.qstart, query.tstart, q, reject) == Status::reject)
        return Status::reject;
    cells = std::move(build_row(q, query.sequence_id, cf).cells);
    return Status::row;
}

Status read_values(const QueryText& text, QueryValues& values, Reject& reject) {
    reject = Reject{};
    reject.sequence_id = text.sequence_id;
    if (text.rev_comp != "T" && text.rev_comp != "F")
        return reject_with(reject, Reason::rev_comp, text.rev_comp);
    if (!all_digits(text.qstart))
        return reject_with(reject, Reason::qstart_not_integer, text.qstart);
    if (!all_digits(text.tstart))
        return reject_with(reject, Reason::tstart_not_integer, text.tstart);
    const auto qstart = position(text.qstart), tstart = position(text.tstart);
    if (!qstart) return reject_with(reject, Reason::qstart_out_of_range, text.qstart);
    if (!tstart) return reject_with(reject, Reason::tstart_out_of_range, text.tstart);
    values = QueryValues{text.sequence_id, text.sequence, text.rev_comp == "T", *qstart, *tstart,
                         text.qaln,        text.taln};
    return Status::row;
}

bool reads_as(std::string_view text, Kind kind) {
    if (text.empty()) return true;
    return kind == Kind::integer  ? integer_text(text)
           : kind == Kind::number ? number_text(text)
                                  : boolean_text(text);
}

}  // namespace markup::annotate
