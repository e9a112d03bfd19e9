// The annotate job's row, natively. Each step mirrors one step of
// AnnotateJob._annotate in velm_markup/annotate.py, in the same order; the
// differential tests hold the two to the same bytes.
#include "annotate/row.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "align/construct.hpp"
#include "align/segments.hpp"
#include "align/transfer.hpp"
#include "seq/tools.hpp"

namespace velm::annotate {
namespace {

constexpr std::int64_t kMaxPosition = 2147483647;

// Python's floor modulo by 3: the result is 0, 1 or 2 for any sign.
inline std::int64_t mod3(std::int64_t x) noexcept { return ((x % 3) + 3) % 3; }
// Python's floor division by 3.
inline std::int64_t div3(std::int64_t x) noexcept { return x >= 0 ? x / 3 : -((-x + 2) / 3); }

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
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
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
        while (j > 0 && c[j - 1] >= '0' && c[j - 1] <= '9') --j;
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

void set(std::vector<std::string>& cells, Slot at, std::string value) {
    if (at >= 0) cells[static_cast<std::size_t>(at)] = std::move(value);
}
void set_int(std::vector<std::string>& cells, Slot at, std::int64_t value) {
    if (at >= 0) cells[static_cast<std::size_t>(at)] = std::to_string(value);
}

}  // namespace

bool annotate_line(std::string_view line, const Config& cf, std::string& out) {
    if (line.empty() || all_space(line) || line.find('\r') != std::string_view::npos) return false;

    std::vector<std::string_view> fields;
    fields.reserve(cf.nfields);
    for (std::size_t from = 0;;) {
        const std::size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string_view::npos ? line.npos : tab - from));
        if (tab == std::string_view::npos) break;
        from = tab + 1;
    }
    if (fields.size() != cf.nfields) return false;

    const std::string_view sid = fields[cf.in[0]], sequence = fields[cf.in[1]],
                           rev_comp = fields[cf.in[2]], qaln = fields[cf.in[6]],
                           taln = fields[cf.in[7]];
    const auto found = cf.scaffolds.find(fields[cf.in[3]]);
    if (found == cf.scaffolds.end()) return false;
    const Scaffold& scaf = found->second;
    if (rev_comp != "T" && rev_comp != "F") return false;
    const auto qstart = position(fields[cf.in[4]]), tstart = position(fields[cf.in[5]]);
    if (!qstart || !tstart) return false;
    if (!is_ascii(sequence) || !is_ascii(qaln) || !is_ascii(taln)) return false;
    if (qaln.size() != taln.size()) return false;
    for (const auto& [at, kind] : cf.checks) {
        const std::string_view text = fields[at];
        if (text.empty()) continue;
        const bool ok = kind == Kind::integer   ? integer_text(text)
                        : kind == Kind::number ? plain_number_text(text)
                                               : boolean_text(text);
        if (!ok) return false;
    }

    const std::string seq =
        rev_comp == "T" ? markup::seq::reverse_complement(sequence) : std::string(sequence);
    const auto qlen = static_cast<std::int64_t>(seq.size());
    // Both fit the module's 32-bit arguments: a longer line is declined.
    if (qlen > kMaxPosition || static_cast<std::int64_t>(qaln.size()) > kMaxPosition) return false;
    std::int64_t nq = 0, nt = 0;
    if (!spells(qaln, seq, *qstart - 1, nq) || !spells(taln, scaf.sequence, *tstart - 1, nt))
        return false;
    if (nq == 0 || nt == 0) return false;
    const std::int64_t q0 = *qstart, t0 = *tstart, t_last = t0 + nt - 1;

    std::vector<std::string> cells(cf.ncomputed);
    set(cells, cf.at_sequence_id, std::string(sid));
    set(cells, cf.at_sequence, std::string(sequence));
    set(cells, cf.at_rev_comp, std::string(rev_comp));
    set(cells, cf.at_productive, "F");
    set(cells, cf.at_sequence_alignment, std::string(qaln));
    set(cells, cf.at_germline_alignment, std::string(taln));
    set(cells, cf.at_locus, scaf.locus);

    // V, J and C: CIGARs, coordinates, identities, substitutions, frames.
    const auto cig = markup::align::segment_cigars(
        qaln, taln, static_cast<std::int32_t>(q0), static_cast<std::int32_t>(t0),
        static_cast<std::int32_t>(qlen), scaf.v_end, scaf.j_start, scaf.j_end);
    std::optional<std::pair<std::int64_t, std::int64_t>> spans[3];
    std::optional<std::int64_t> frames[3];
    std::string text;
    for (int s = 0; s < 3; ++s) {
        const Segment& seg = scaf.segments[s];
        const auto it = cig.find(seg.key);
        if (it == cig.end()) continue;
        const std::string& cigar = it->second;
        Cigar cg;
        if (!cigar_ends(cigar, cg)) return false;
        const std::int64_t seq_start = cg.lead + 1, seq_end = qlen - cg.trail;
        spans[s] = {seq_start, seq_end};
        const std::int64_t lo = seg.first, hi = seg.last;
        set(cells, seg.at_call, seg.call);
        set(cells, seg.at_cigar, cigar);
        const std::int64_t g_first = t0 > lo ? t0 : lo, g_last = t_last < hi ? t_last : hi;
        set_int(cells, seg.at_coords, seq_start);
        set_int(cells, seg.at_coords + 1, seq_end);
        if (g_first <= g_last) {
            set_int(cells, seg.at_coords + 2, g_first - lo + 1);
            set_int(cells, seg.at_coords + 3, g_last - lo + 1);
        }
        const double identity = markup::align::aln_identity(qaln, taln, static_cast<std::int32_t>(t0),
                                                            seg.first, seg.last);
        if (identity >= 0) {
            if (!float_text(identity, text)) return false;
            set(cells, seg.at_identity, text);
        }
        if (cg.first_op == 'M')
            frames[s] = mod3(cg.lead + 1 - lo - cg.skip);
        else if (cigar.find('M') != std::string::npos)
            frames[s] = anchor_frame(cigar, cg, lo);
    }
    for (const auto& [key, at] : {std::pair<const char*, Slot>{"v_mutations", cf.at_v_mutations},
                                  std::pair<const char*, Slot>{"j_mutations", cf.at_j_mutations}}) {
        const auto it = cig.find(key);
        if (it != cig.end()) set(cells, at, it->second);
    }

    // D: the best gapless hit of any D gene between the V and J alignments.
    const std::int64_t d_lo = spans[0] ? spans[0]->second : 0;
    const std::int64_t d_hi = spans[1] ? spans[1]->first - 1 : qlen;
    if (d_hi - d_lo >= cf.d_min_score && d_lo >= 0 && d_hi <= qlen) {
        const std::string_view interior = std::string_view(seq).substr(
            static_cast<std::size_t>(d_lo), static_cast<std::size_t>(d_hi - d_lo));
        const std::pair<std::string, std::string>* best = nullptr;
        markup::align::DHit best_hit{};
        std::int64_t best_score = cf.d_min_score - 1;
        for (const auto& gene : cf.d_genes) {
            const auto hit = markup::align::d_local_align(interior, gene.second);
            if (std::get<0>(hit) > best_score) {
                best = &gene;
                best_hit = hit;
                best_score = std::get<0>(hit);
            }
        }
        if (best != nullptr) {
            const auto [score, i_start, i_end, d_start, d_end] = best_hit;
            const std::int64_t length = i_end - i_start + 1;
            const std::int64_t s_start = d_lo + i_start + 1, s_end = d_lo + i_end + 1;
            const std::int64_t lead = s_start - 1, trail = qlen - s_end;
            set(cells, cf.at_d_call, best->first);
            set_int(cells, cf.at_d_score, score);
            if (!float_text(static_cast<double>((score + length) / 2) / static_cast<double>(length),
                            text))
                return false;
            set(cells, cf.at_d_identity, text);
            set_int(cells, cf.at_d_coords, s_start);
            set_int(cells, cf.at_d_coords + 1, s_end);
            set_int(cells, cf.at_d_coords + 2, d_start + 1);
            set_int(cells, cf.at_d_coords + 3, d_end + 1);
            std::string dc;
            if (lead) dc += std::to_string(lead) + "S";
            if (d_start) dc += std::to_string(d_start) + "N";
            dc += std::to_string(length) + "M";
            if (trail) dc += std::to_string(trail) + "S";
            set(cells, cf.at_d_cigar, std::move(dc));
        }
    }

    // Regions the alignment spans end to end, carried onto the query.
    const auto placed = markup::align::transfer_regions(qaln, taln, static_cast<std::int32_t>(q0),
                                                        static_cast<std::int32_t>(t0),
                                                        scaf.region_starts, scaf.region_ends);
    std::optional<std::size_t> junction_length;
    for (std::size_t k = 0; k < scaf.regions.size(); ++k) {
        const Region& rg = scaf.regions[k];
        const auto [q_start, q_end] = placed[k];
        if (q_start < 0 || rg.start < t0 || rg.end > t_last || rg.at < 0) continue;
        const std::string nt_text = seq.substr(static_cast<std::size_t>(q_start - 1),
                                               static_cast<std::size_t>(q_end - q_start + 1));
        std::string aa = markup::seq::translate(nt_text, 0);
        if (rg.junction) {
            junction_length = nt_text.size();
            set_int(cells, cf.at_junction_length, static_cast<std::int64_t>(nt_text.size()));
            set(cells, rg.at, nt_text);
            set(cells, rg.at + 1, std::move(aa));
        } else {
            set(cells, rg.at, nt_text);
            set(cells, rg.at + 1, std::move(aa));
            set_int(cells, rg.at + 2, q_start);
            set_int(cells, rg.at + 3, q_end);
        }
    }

    // Translation in the frame of the V (else J) alignment; the stop codon search
    // covers the codons of the aligned query residues.
    const std::optional<std::int64_t> frame_v = frames[0], frame_j = frames[1];
    const std::int64_t frame = frame_v   ? *frame_v
                               : frame_j ? *frame_j
                                         : markup::seq::detect_coding_frame(seq);
    const std::string aa = markup::seq::translate(seq, static_cast<std::int32_t>(frame));
    const std::int64_t first = (q0 - 1) + mod3(frame - (q0 - 1));
    const std::int64_t n_aa = static_cast<std::int64_t>(aa.size());
    std::int64_t from = div3(first - frame), to = div3(q0 - 1 + nq - frame);
    if (to < 0) to = 0;
    if (to > n_aa) to = n_aa;
    bool stop = false;
    for (std::int64_t i = from; i < to; ++i)
        if (aa[static_cast<std::size_t>(i)] == '*') {
            stop = true;
            break;
        }
    set(cells, cf.at_sequence_aa, aa);
    const bool in_frame = frame_v && frame_j && *frame_v == *frame_j;
    set(cells, cf.at_stop_codon, stop ? "T" : "F");
    set(cells, cf.at_vj_in_frame, in_frame ? "T" : "F");
    if (in_frame && junction_length && !stop && *junction_length % 3 == 0)
        set(cells, cf.at_productive, "T");

    for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c) out += '\t';
        out += cells[c];
    }
    for (std::size_t at : cf.through) {
        out += '\t';
        out.append(fields[at]);
    }
    out += '\n';
    return true;
}

}  // namespace velm::annotate
