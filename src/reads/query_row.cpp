#include "reads/query_row.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "reads/row_text.hpp"

namespace markup::reads {

namespace {

// A V alignment that ends this many germline bases short of its Cys codon's end, or a J
// alignment that starts this many past its W/F codon, or fewer, is carried over the
// codon: a mutated codon and the few mutated bases beside it end a local alignment early.
constexpr std::int64_t kReach = 12;
// Further short, by at most this many germline bases, the carried bases must be at least
// kFarAlike % identical to the germline's: a hypermutated V or J loses its local
// alignment over tens of bases before its anchor, and the junction follows from the
// anchor all the same; a stretch that unlike is not the germline's in that place.
constexpr std::int64_t kFar = 150, kFarAlike = 35;

std::int64_t residues(std::string_view row) {
    return static_cast<std::int64_t>(row.size()) - std::count(row.begin(), row.end(), '-');
}

// The hit without its last n read bases (and the gap columns they leave at its end).
void trim_end(Hit& hit, std::int64_t n) {
    auto col = static_cast<std::int64_t>(hit.qrow.size());
    std::int64_t left = n;
    auto at = [](const std::string& row, std::int64_t i) {
        return row[static_cast<std::size_t>(i)];
    };
    while (col > 0 && (left > 0 || at(hit.qrow, col - 1) == '-' || at(hit.trow, col - 1) == '-')) {
        --col;
        if (at(hit.qrow, col) != '-') --left;
    }
    const auto c = static_cast<std::size_t>(col);
    hit.qend -= static_cast<int>(residues(std::string_view(hit.qrow).substr(c)));
    hit.tend -= static_cast<int>(residues(std::string_view(hit.trow).substr(c)));
    hit.qrow.resize(c);
    hit.trow.resize(c);
}

std::vector<std::pair<std::int64_t, std::int64_t>> gap_runs(std::string_view row) {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    for (std::size_t a = row.find('-'); a != std::string_view::npos; a = row.find('-', a)) {
        std::size_t b = row.find_first_not_of('-', a);
        if (b == std::string_view::npos) b = row.size();
        runs.emplace_back(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
        a = b;
    }
    return runs;
}

// Whether the gap in columns a..b-1 falls within the germline codon at `codon`.
bool in_codon(std::string_view trow, std::int64_t tbeg, std::int64_t a, std::int64_t b,
              std::int64_t codon) {
    const std::int64_t first = tbeg + residues(trow.substr(0, static_cast<std::size_t>(a)));
    if (trow[static_cast<std::size_t>(a)] == '-')  // an insertion before germline `first`
        return codon < first && first < codon + 3;
    return first < codon + 3 && first + (b - a) > codon;
}

// The gap run in columns a..b-1 moved one column (step -1 or 1) along its row, where the
// letters keep the alignment's score (or, forced, whatever they make); false where they
// do not, or where the run would reach the alignment's end or another gap.
bool shift(std::string& qrow, std::string& trow, std::int64_t a, std::int64_t b, int step,
           bool force) {
    const bool in_query = qrow[static_cast<std::size_t>(a)] == '-';
    std::string& gap = in_query ? qrow : trow;
    const std::string& other = in_query ? trow : qrow;
    const std::int64_t moved = step < 0 ? a - 1 : b;  // the column whose letter moves across
    const auto size = static_cast<std::int64_t>(gap.size());
    if (moved <= 0 || moved >= size - 1) return false;
    const auto m = static_cast<std::size_t>(moved);
    if (gap[m] == '-' || other[m] == '-') return false;
    if (!force && other[m] != other[static_cast<std::size_t>(step < 0 ? b - 1 : a)]) return false;
    const auto ua = static_cast<std::size_t>(a), ub = static_cast<std::size_t>(b);
    if (step < 0) {  // the letter before the run goes after it
        const char letter = gap[ua - 1];
        std::move(gap.begin() + static_cast<std::ptrdiff_t>(ua),
                  gap.begin() + static_cast<std::ptrdiff_t>(ub),
                  gap.begin() + static_cast<std::ptrdiff_t>(ua - 1));
        gap[ub - 1] = letter;
    } else {  // the letter after the run goes before it
        const char letter = gap[ub];
        std::move_backward(gap.begin() + static_cast<std::ptrdiff_t>(ua),
                           gap.begin() + static_cast<std::ptrdiff_t>(ub),
                           gap.begin() + static_cast<std::ptrdiff_t>(ub + 1));
        gap[ua] = letter;
    }
    return true;
}

// The hit with any gap inside its anchor codon moved out of it along the letters it sits
// in: first outward from the junction (the V's gaps 5', the J's 3'), else inward; where
// the letters let it go neither way, moved out all the same, outward first. A codon that
// holds a gap would make a junction whose ends are not the CDR3's flanking codons.
void gap_out(Hit& hit, std::int64_t codon, int outward) {
    if (codon < 0 || hit.tbeg > codon || codon >= hit.tend - 2) return;
    if (hit.qrow.find('-') == std::string::npos && hit.trow.find('-') == std::string::npos) return;
    auto runs = gap_runs(hit.qrow);
    const auto more = gap_runs(hit.trow);
    runs.insert(runs.end(), more.begin(), more.end());
    for (auto [a, b] : runs) {
        if (!in_codon(hit.trow, hit.tbeg, a, b, codon)) continue;
        for (bool force : {false, true})
            for (int step : {outward, -outward}) {
                std::string qrow = hit.qrow, trow = hit.trow;
                std::int64_t x = a, y = b;
                while (shift(qrow, trow, x, y, step, force)) {
                    x += step;
                    y += step;
                    if (!in_codon(trow, hit.tbeg, x, y, codon)) {
                        hit.qrow = std::move(qrow);
                        hit.trow = std::move(trow);
                        return;
                    }
                }
            }
    }
}

// Identical letters of a and b (as long) in percent of their length, at least `percent`.
bool alike(std::string_view a, std::string_view b, std::int64_t percent) {
    std::int64_t same = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        same += a[i] == b[i] ? 1 : 0;
    return same * 100 >= percent * static_cast<std::int64_t>(a.size());
}

// How many bases the V is carried on to its Cys codon's end: as many as the read holds
// before the J when it stops within kReach; when it stops further short (at most kFar),
// the whole way or not at all, and only over bases at least kFarAlike % like the V's.
std::int64_t v_carry(std::string_view seq, const Hit& v, const Hit& j, const GroupInfo& vg) {
    const std::int64_t cys = vg.anchor, need = cys + 3 - v.tend, room = j.qbeg - v.qend;
    if (cys < 0 || need <= 0) return 0;
    if (need <= kReach) return std::min(need, room);
    if (need > kFar || need > room) return 0;
    const bool like = alike(slice(seq, v.qend, v.qend + need),
                            slice(vg.sequence, v.tend, v.tend + need), kFarAlike);
    return like ? need : 0;
}

// The J's counterpart: how many bases it is carried back to its W/F codon's start, past
// the V's end (the V has given back what it may already).
std::int64_t j_carry(std::string_view seq, const Hit& v, const Hit& j, const GroupInfo& jg) {
    const std::int64_t need = j.tbeg - jg.anchor, room = j.qbeg - v.qend;
    if (jg.anchor < 0 || need <= 0) return 0;
    if (need <= kReach) return std::min(need, room);
    if (need > kFar || need > room) return 0;
    const bool like = alike(slice(seq, j.qbeg - need, j.qbeg),
                            slice(jg.sequence, j.tbeg - need, j.tbeg), kFarAlike);
    return like ? need : 0;
}

// Where the V has taken the bases of the J's W/F codon (short junctions), the V gives
// them back, never past its Cys codon.
void give_back(Hit& v, const Hit& j, const GroupInfo& vg, const GroupInfo& jg) {
    const std::int64_t cys = vg.anchor, motif = jg.anchor;
    if (motif < 0 || !(motif < j.tbeg && j.tbeg <= motif + kReach)) return;
    const std::int64_t spare = v.qend - j.qbeg + j.tbeg - motif;  // the V's bases the J needs
    if (spare <= 0 || cys < 0 || v.tbeg > cys || v.tend <= cys + 3) return;
    // the V's bases past its Cys codon, counted on the read
    const std::int64_t past =
        static_cast<std::int64_t>(v.trow.size()) - Columns(v.trow).of(cys + 2 - v.tbeg) - 1;
    const std::int64_t past_q =
        past > 0 ? residues(slice(v.qrow, static_cast<std::int64_t>(v.qrow.size()) - past,
                                  static_cast<std::int64_t>(v.qrow.size())))
                 : 0;
    trim_end(v, std::min(spare, past_q));
}

// V and J hits that hold their conserved codons (the V's Cys, the J's W/F) whole: a local
// alignment stops short of an anchor codon that holds a mismatch, or, on a much mutated
// read, of a stretch of them, so it is carried on without gaps over the read's bases
// between V and J, the V to the Cys codon's end, the J back to its W/F codon.
void anchor(std::string_view seq, Hit& v, Hit& j, const GroupInfo& vg, const GroupInfo& jg) {
    if (const std::int64_t n = v_carry(seq, v, j, vg); n > 0) {
        v.qrow += slice(seq, v.qend, v.qend + n);
        v.trow += slice(vg.sequence, v.tend, v.tend + n);
        v.qend += static_cast<int>(n);
        v.tend += static_cast<int>(n);
    }
    give_back(v, j, vg, jg);
    if (const std::int64_t n = j_carry(seq, v, j, jg); n > 0) {
        j.qrow.insert(0, slice(seq, j.qbeg - n, j.qbeg));
        j.trow.insert(0, slice(jg.sequence, j.tbeg - n, j.tbeg));
        j.qbeg -= static_cast<int>(n);
        j.tbeg -= static_cast<int>(n);
    }
    gap_out(v, vg.anchor, -1);
    gap_out(j, jg.anchor, 1);
}

template <typename T>
const T& group(const std::vector<T>& groups, std::uint32_t i) {
    if (i >= groups.size()) throw std::out_of_range("a hit's group is not of the set");
    return groups[i];
}

std::string scaffold_name(const std::string& v_call, std::int64_t v_end, std::int64_t np,
                          const std::string& j_call, std::int64_t j_start) {
    std::string name = v_call + ':' + std::to_string(v_end) + '+' + std::to_string(np);
    if (!j_call.empty()) name += '+' + j_call + ':' + std::to_string(j_start);
    return name;
}

}  // namespace

QueryRows::QueryRows(std::vector<GroupInfo> v, std::vector<GroupInfo> j, std::vector<GroupInfo> c)
    : v_(std::move(v)), j_(std::move(j)), c_(std::move(c)) {
    for (const auto* groups : {&v_, &j_, &c_})
        for (const GroupInfo& g : *groups)
            g.check();
}

std::string QueryRows::call(const Hit& hit, const std::vector<GroupInfo>& groups) const {
    std::string out;
    for (std::uint32_t i : hit.groups) {
        if (!out.empty()) out += ',';
        out += group(groups, i).call;
    }
    return out;
}

void QueryRows::join_c(std::string_view seq, const Hit& j, const GroupInfo& jg, const Hit& c,
                       ScaffoldParts& parts, QueryRow& out) const {
    // The C follows the J's last base: the read runs from the J's end into the C's start
    // with as many bases as the germline holds there (local alignments clip mismatches
    // at either end, a J's last bases among them). IMGT's C-REGION of some genes (IGHG1
    // and the other IGH constant genes) begins with the base the J's last codon shares
    // at the splice: then the read holds one base fewer, and the scaffold's C starts at
    // its second base.
    const GroupInfo& cg = group(c_, c.groups[0]);
    const auto j_len = static_cast<std::int64_t>(jg.sequence.size());
    const std::int64_t gap_q = c.qbeg - j.qend;
    const std::int64_t gap_t = j_len - j.tend + c.tbeg;
    if (gap_q < 0 || gap_q > kMaxJoin) return;
    std::int64_t c_start = 1;
    if (gap_q == gap_t - 1 && (c.tbeg >= 1 || j.tend < j_len) && j.tbeg + 1 < j_len &&
        jg.sequence.back() == cg.sequence[0])
        c_start = 2;
    else if (gap_q != gap_t)
        return;
    out.qaln += slice(seq, j.qend, c.qbeg);
    out.qaln += c.qrow;
    // The scaffold's germline there: the J's rest, then the C's bases before its hit; with
    // a shared base, once (the C's hit may start at it, or after it).
    if (c_start == 2 && c.tbeg == 0) {
        out.taln += slice(jg.sequence, j.tend, j_len - 1);
    } else {
        out.taln += slice(jg.sequence, j.tend, j_len);
        out.taln += slice(cg.sequence, c_start - 1, c.tbeg);
    }
    out.taln += c.trow;
    parts.c_call = call(c, c_);
    parts.c = c.groups[0];
    parts.c_start = c_start;
    out.scaffold += '+' + parts.c_call;
    if (c_start != 1) out.scaffold += ':' + std::to_string(c_start);
}

QueryRow QueryRows::row(const ReadHits& hits) const {
    QueryRow out;
    out.rev_comp = hits.rev_comp ? "T" : "F";
    if (!hits.v) return out;
    Hit v = *hits.v;
    if (v.groups.empty()) throw std::out_of_range("a hit without a group");
    const GroupInfo& vg = group(v_, v.groups[0]);
    const std::string_view seq = hits.sequence;
    if (hits.j && !hits.j->groups.empty()) {
        Hit j = *hits.j;
        const GroupInfo& jg = group(j_, j.groups[0]);
        anchor(seq, v, j, vg, jg);
        const std::int64_t np = j.qbeg - v.qend;
        // The D region is made one or two bases longer than the bases between V and J
        // where needed, so that the J's W/F codon falls in the V's frame on the scaffold:
        // then V and J are in frame on the read exactly when the read keeps that frame.
        // The V's frame is that of its first base (its phase), which is also its Cys's
        // unless the allele itself carries a frameshift before the Cys.
        std::int64_t pad = 0;
        if (jg.anchor >= 0) pad = ((-(v.tend + np + jg.anchor - j.tbeg + vg.phase)) % 3 + 3) % 3;
        ScaffoldParts parts{{},     call(v, v_), call(j, j_), {},          v.groups[0],
                            v.tend, np + pad,    j.tbeg + 1,  j.groups[0], std::nullopt};
        out.scaffold = scaffold_name(parts.v_call, v.tend, np + pad, parts.j_call, j.tbeg + 1);
        out.qaln = v.qrow;
        out.qaln += slice(seq, v.qend, j.qbeg);
        out.qaln.append(static_cast<std::size_t>(pad), '-');
        out.qaln += j.qrow;
        out.taln = v.trow;
        out.taln.append(static_cast<std::size_t>(std::max<std::int64_t>(0, np + pad)), 'N');
        out.taln += j.trow;
        if (hits.c && !hits.c->groups.empty()) join_c(seq, j, jg, *hits.c, parts, out);
        parts.name = out.scaffold;
        out.built = scaffold(parts);
        out.j_score = std::to_string(j.score);
    } else {
        ScaffoldParts parts{{},     call(v, v_), {}, {},           v.groups[0],
                            v.tend, 0,           1,  std::nullopt, std::nullopt};
        out.scaffold = scaffold_name(parts.v_call, v.tend, 0, "", 1);
        parts.name = out.scaffold;
        out.built = scaffold(parts);
        out.qaln = v.qrow;
        out.taln = v.trow;
    }
    out.first_query = std::int64_t{v.qbeg} + 1;
    out.first_target = std::int64_t{v.tbeg} + 1;
    out.qstart = std::to_string(out.first_query);
    out.tstart = std::to_string(out.first_target);
    out.locus = vg.locus;
    out.v_score = std::to_string(v.score);
    return out;
}

}  // namespace markup::reads
