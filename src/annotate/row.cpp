// The annotate job's row, natively. Each step mirrors one step of
// AnnotateJob._annotate in velm_markup/annotate.py, in the same order; the
// differential tests hold the two to the same bytes.
#include "annotate/row.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "align/construct.hpp"
#include "align/identity.hpp"
#include "align/segments.hpp"
#include "align/transfer.hpp"
#include "seq/tools.hpp"

namespace velm::annotate {
namespace {

constexpr std::int64_t kMaxPosition = 2147483647;

// Python's floor modulo by 3: the result is 0, 1 or 2 for any sign.
inline std::int64_t mod3(std::int64_t x) noexcept {
    return ((x % 3) + 3) % 3;
}
// Python's floor division by 3.
inline std::int64_t div3(std::int64_t x) noexcept {
    return x >= 0 ? x / 3 : -((-x + 2) / 3);
}

bool is_ascii(std::string_view s) noexcept {
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

bool all_space(std::string_view s) noexcept {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != ' ' && !(c >= '\t' && c <= '\r') && !(c >= 0x1c && c <= 0x1f)) return false;
    }
    return true;
}

// A position field: ASCII digits only, 1 .. 2^31-1.
std::optional<std::int64_t> position(std::string_view s) noexcept {
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > kMaxPosition) return std::nullopt;
    }
    if (v < 1) return std::nullopt;
    return v;
}

// The residues (non-gap bytes) of `row` are `text` from 0-based `at` on; counts them.
bool spells(std::string_view row, std::string_view text, std::int64_t at, std::int64_t& residues) {
    residues = 0;
    if (at > static_cast<std::int64_t>(text.size())) return false;
    std::size_t i = static_cast<std::size_t>(at);
    for (char c : row) {
        if (c == '-') continue;
        if (i >= text.size() || text[i] != c) return false;
        ++i;
        ++residues;
    }
    return true;
}

// Typed passed-through fields, as records.check_passthrough reads them; a number
// is only accepted in a plain form here and otherwise left to the Python job.
bool integer_text(std::string_view s) noexcept {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
bool digits(std::string_view s, std::size_t& i) noexcept {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    return i > from;
}
bool plain_number_text(std::string_view s) noexcept {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    bool any = digits(s, i);
    if (i < s.size() && s[i] == '.') {
        ++i;
        any = digits(s, i) || any;
    }
    if (!any) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (!digits(s, i)) return false;
    }
    return i == s.size();
}
bool boolean_text(std::string_view s) noexcept {
    return s == "T" || s == "F" || s == "TRUE" || s == "FALSE" || s == "True" || s == "False" ||
           s == "true" || s == "false";
}

// The text Python's repr gives a double, for the range where repr writes plain
// decimals; false outside it (the line is then declined).
bool float_text(double x, std::string& out) {
    if (x == 0.0 && !std::signbit(x)) {
        out = "0.0";
        return true;
    }
    if (!(x >= 1e-4 && x < 1e16)) return false;
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    if (res.ec != std::errc()) return false;
    out.assign(buf, res.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return true;
}

struct Cigar {
    std::int64_t lead = 0, skip = 0, trail = 0;
    char first_op = 0;
    std::size_t head_end = 0;
};

// Reads a number at i; false when there is none.
bool number(std::string_view s, std::size_t& i, std::int64_t& v) {
    const std::size_t from = i;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        if (v > kMaxPosition * 4) return false;
        ++i;
    }
    return i > from;
}

// Leading clip, germline skip, first operation and trailing clip of a CIGAR that
// segment_cigars wrote.
bool cigar_ends(std::string_view c, Cigar& out) {
    std::size_t i = 0;
    std::int64_t v = 0;
    if (!number(c, i, v) || i >= c.size()) return false;
    if (c[i] == 'S') {
        out.lead = v;
        ++i;
        if (!number(c, i, v) || i >= c.size()) return false;
    }
    if (c[i] == 'N') {
        out.skip = v;
        ++i;
        if (!number(c, i, v) || i >= c.size()) return false;
    }
    if (c[i] != 'M' && c[i] != 'I' && c[i] != 'D') return false;
    out.first_op = c[i];
    out.head_end = i + 1;
    if (c.back() == 'S' && out.head_end < c.size()) {
        std::size_t j = c.size() - 1;
        while (j > 0 && c[j - 1] >= '0' && c[j - 1] <= '9')
            --j;
        std::size_t k = j;
        if (!number(c, k, out.trail)) return false;
    }
    return true;
}

// Frame offset (query - scaffold) mod 3 at the first aligned column of a segment
// whose CIGAR does not start with M: walk its I and D operations up to the first M.
std::int64_t anchor_frame(std::string_view c, const Cigar& cg, std::int64_t seg_first) {
    std::int64_t q = cg.lead + 1, p = seg_first + cg.skip;
    std::size_t i = 0;
    while (i < c.size()) {
        std::int64_t v = 0;
        if (!number(c, i, v)) {
            ++i;
            continue;
        }
        if (i >= c.size()) break;
        const char op = c[i++];
        if (op == 'M') break;
        if (op == 'I') q += v;
        if (op == 'D') p += v;
    }
    return mod3(q - p);
}

// A query line's fields, checked: everything the steps below read.
struct Query {
    std::vector<std::string_view> fields;
    std::string_view sequence, rev_comp, qaln, taln;
    const Scaffold* scaf = nullptr;
    std::string seq;  ///< the sequence as aligned: reverse-complemented when rev_comp is T
    std::int64_t qlen = 0, q0 = 0, t0 = 0, t_last = 0, nq = 0;
};

// The output row's computed cells, and what one step hands to the next.
struct Row {
    std::vector<std::string> cells;
    std::optional<std::pair<std::int64_t, std::int64_t>> spans[3];  ///< V, J, C query spans
    std::optional<std::int64_t> frames[3];
    std::optional<std::size_t> junction_length;

    void set(Slot at, std::string value) {
        if (at >= 0) cells[static_cast<std::size_t>(at)] = std::move(value);
    }
    void set_int(Slot at, std::int64_t value) {
        if (at >= 0) cells[static_cast<std::size_t>(at)] = std::to_string(value);
    }
    bool set_float(Slot at, double value) {
        std::string text;
        if (!float_text(value, text)) return false;
        set(at, std::move(text));
        return true;
    }
};

bool typed_fields_read_back(const Config& cf, const std::vector<std::string_view>& fields) {
    for (const auto& [at, kind] : cf.checks) {
        const std::string_view text = fields[at];
        if (text.empty()) continue;
        const bool ok = kind == Kind::integer  ? integer_text(text)
                        : kind == Kind::number ? plain_number_text(text)
                                               : boolean_text(text);
        if (!ok) return false;
    }
    return true;
}

// Split and check a line: false for any line the Python job must see.
bool read_query(std::string_view line, const Config& cf, Query& q) {
    if (line.empty() || all_space(line) || line.find('\r') != std::string_view::npos) return false;
    q.fields.reserve(cf.nfields);
    for (std::size_t from = 0;;) {
        const std::size_t tab = line.find('\t', from);
        q.fields.push_back(
            line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
        if (tab == std::string_view::npos) break;
        from = tab + 1;
    }
    if (q.fields.size() != cf.nfields) return false;
    const auto& f = q.fields;
    q.sequence = f[cf.in[1]];
    q.rev_comp = f[cf.in[2]];
    q.qaln = f[cf.in[6]];
    q.taln = f[cf.in[7]];
    const auto found = cf.scaffolds.find(f[cf.in[3]]);
    if (found == cf.scaffolds.end()) return false;
    q.scaf = &found->second;
    if (q.rev_comp != "T" && q.rev_comp != "F") return false;
    const auto qstart = position(f[cf.in[4]]), tstart = position(f[cf.in[5]]);
    if (!qstart || !tstart) return false;
    if (!is_ascii(q.sequence) || !is_ascii(q.qaln) || !is_ascii(q.taln)) return false;
    if (q.qaln.size() != q.taln.size() || !typed_fields_read_back(cf, f)) return false;

    q.seq =
        q.rev_comp == "T" ? markup::seq::reverse_complement(q.sequence) : std::string(q.sequence);
    q.qlen = static_cast<std::int64_t>(q.seq.size());
    // Both fit the module's 32-bit arguments: a longer line is declined.
    if (q.qlen > kMaxPosition || static_cast<std::int64_t>(q.qaln.size()) > kMaxPosition)
        return false;
    std::int64_t nt = 0;
    if (!spells(q.qaln, q.seq, *qstart - 1, q.nq) ||
        !spells(q.taln, q.scaf->sequence, *tstart - 1, nt))
        return false;
    if (q.nq == 0 || nt == 0) return false;
    q.q0 = *qstart;
    q.t0 = *tstart;
    q.t_last = q.t0 + nt - 1;
    return true;
}

// V, J and C: CIGARs, coordinates, identities, substitutions, frames.
bool place_segments(const Query& q, const Config& cf, Row& row) {
    const Scaffold& scaf = *q.scaf;
    const auto cig = markup::align::segment_cigars(
        q.qaln, q.taln, static_cast<std::int32_t>(q.q0), static_cast<std::int32_t>(q.t0),
        static_cast<std::int32_t>(q.qlen), scaf.v_end, scaf.j_start, scaf.j_end);
    for (int s = 0; s < 3; ++s) {
        const Segment& seg = scaf.segments[s];
        const auto it = cig.find(seg.key);
        if (it == cig.end()) continue;
        const std::string& cigar = it->second;
        Cigar cg;
        if (!cigar_ends(cigar, cg)) return false;
        const std::int64_t seq_start = cg.lead + 1, seq_end = q.qlen - cg.trail;
        row.spans[s] = {seq_start, seq_end};
        const std::int64_t lo = seg.first, hi = seg.last;
        row.set(seg.at_call, seg.call);
        row.set(seg.at_cigar, cigar);
        row.set_int(seg.at_coords, seq_start);
        row.set_int(seg.at_coords + 1, seq_end);
        const std::int64_t g_first = std::max(q.t0, lo), g_last = std::min(q.t_last, hi);
        if (g_first <= g_last) {
            row.set_int(seg.at_coords + 2, g_first - lo + 1);
            row.set_int(seg.at_coords + 3, g_last - lo + 1);
        }
        const double identity = markup::align::aln_identity(
            q.qaln, q.taln, static_cast<std::int32_t>(q.t0), seg.first, seg.last);
        if (identity >= 0 && !row.set_float(seg.at_identity, identity)) return false;
        if (cg.first_op == 'M')
            row.frames[s] = mod3(cg.lead + 1 - lo - cg.skip);
        else if (cigar.find('M') != std::string::npos)
            row.frames[s] = anchor_frame(cigar, cg, lo);
    }
    for (const auto& [key, at] : {std::pair<const char*, Slot>{"v_mutations", cf.at_v_mutations},
                                  std::pair<const char*, Slot>{"j_mutations", cf.at_j_mutations}}) {
        const auto it = cig.find(key);
        if (it != cig.end()) row.set(at, it->second);
    }
    return true;
}

std::string d_cigar(std::int64_t lead, std::int64_t skip, std::int64_t length, std::int64_t trail) {
    std::string text;
    if (lead) text += std::to_string(lead) + "S";
    if (skip) text += std::to_string(skip) + "N";
    text += std::to_string(length) + "M";
    if (trail) text += std::to_string(trail) + "S";
    return text;
}

// D: the best gapless hit of any D gene between the V and J alignments.
bool place_d(const Query& q, const Config& cf, Row& row) {
    const auto& v_span = row.spans[0];
    const auto& j_span = row.spans[1];
    const std::int64_t lo = v_span.has_value() ? v_span->second : 0;
    const std::int64_t hi = j_span.has_value() ? j_span->first - 1 : q.qlen;
    if (hi - lo < cf.d_min_score || lo < 0 || hi > q.qlen) return true;  // no hit can score enough
    const std::string_view interior = std::string_view(q.seq).substr(
        static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
    const std::pair<std::string, std::string>* best = nullptr;
    markup::align::DHit hit{};
    std::int64_t best_score = cf.d_min_score - 1;
    for (const auto& gene : cf.d_genes) {
        const auto h = markup::align::d_local_align(interior, gene.second);
        if (std::get<0>(h) > best_score) {
            best = &gene;
            hit = h;
            best_score = std::get<0>(h);
        }
    }
    if (best == nullptr) return true;
    const auto [score, i_start, i_end, d_start, d_end] = hit;
    const std::int64_t length = i_end - i_start + 1;
    const std::int64_t s_start = lo + i_start + 1, s_end = lo + i_end + 1;
    row.set(cf.at_d_call, best->first);
    row.set_int(cf.at_d_score, score);
    // Identical letters over the hit's length: (score + length) / 2 of them, as whole letters.
    const std::int64_t identical = (score + length) / 2;
    if (!row.set_float(cf.at_d_identity,
                       static_cast<double>(identical) / static_cast<double>(length)))
        return false;
    row.set_int(cf.at_d_coords, s_start);
    row.set_int(cf.at_d_coords + 1, s_end);
    row.set_int(cf.at_d_coords + 2, d_start + 1);
    row.set_int(cf.at_d_coords + 3, d_end + 1);
    row.set(cf.at_d_cigar, d_cigar(s_start - 1, d_start, length, q.qlen - s_end));
    return true;
}

// Regions the alignment spans end to end, carried onto the query.
void place_regions(const Query& q, const Config& cf, Row& row) {
    const Scaffold& scaf = *q.scaf;
    const auto placed = markup::align::transfer_regions(
        q.qaln, q.taln, static_cast<std::int32_t>(q.q0), static_cast<std::int32_t>(q.t0),
        scaf.region_starts, scaf.region_ends);
    for (std::size_t k = 0; k < scaf.regions.size(); ++k) {
        const Region& rg = scaf.regions[k];
        const auto [q_start, q_end] = placed[k];
        if (q_start < 0 || rg.start < q.t0 || rg.end > q.t_last || rg.at < 0) continue;
        std::string nt = q.seq.substr(static_cast<std::size_t>(q_start - 1),
                                      static_cast<std::size_t>(q_end - q_start + 1));
        row.set(rg.at + 1, markup::seq::translate(nt, 0));
        if (rg.junction) {
            row.junction_length = nt.size();
            row.set_int(cf.at_junction_length, static_cast<std::int64_t>(nt.size()));
        } else {
            row.set_int(rg.at + 2, q_start);
            row.set_int(rg.at + 3, q_end);
        }
        row.set(rg.at, std::move(nt));
    }
}

// Translation in the frame of the V (else J) alignment; the stop codon search
// covers the codons of the aligned query residues.
void place_frame(const Query& q, const Config& cf, Row& row) {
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
    row.set(cf.at_sequence_aa, std::move(aa));
    row.set(cf.at_stop_codon, stop ? "T" : "F");
    row.set(cf.at_vj_in_frame, in_frame ? "T" : "F");
    if (in_frame && row.junction_length && !stop && *row.junction_length % 3 == 0)
        row.set(cf.at_productive, "T");
}

void render(const Query& q, const Config& cf, const Row& row, std::string& out) {
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
        if (c) out += '\t';
        out += row.cells[c];
    }
    for (std::size_t at : cf.through) {
        out += '\t';
        out.append(q.fields[at]);
    }
    out += '\n';
}

}  // namespace

bool annotate_line(std::string_view line, const Config& cf, std::string& out) {
    Query q;
    if (!read_query(line, cf, q)) return false;
    Row row;
    row.cells.resize(cf.ncomputed);
    row.set(cf.at_sequence_id, std::string(q.fields[cf.in[0]]));
    row.set(cf.at_sequence, std::string(q.sequence));
    row.set(cf.at_rev_comp, std::string(q.rev_comp));
    row.set(cf.at_productive, "F");
    row.set(cf.at_sequence_alignment, std::string(q.qaln));
    row.set(cf.at_germline_alignment, std::string(q.taln));
    row.set(cf.at_locus, q.scaf->locus);
    if (!place_segments(q, cf, row) || !place_d(q, cf, row)) return false;
    place_regions(q, cf, row);
    place_frame(q, cf, row);
    render(q, cf, row, out);
    return true;
}

}  // namespace velm::annotate
