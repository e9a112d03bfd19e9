// Segment CIGARs: one pass sorts the columns into V, J, C or none, a gap-free stretch
// at a time, and run-length encodes their operations on the fly; assembly adds the
// clips and the germline skip.
#include "align/segments.hpp"
#include "align/columns.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <utility>

namespace markup::align {
namespace {

inline bool is_base(char c) noexcept { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

inline void append_number(std::string& out, std::int64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// A CIGAR operation: its count, then its letter.
inline void append_op(std::string& out, std::int64_t count, char op) {
    append_number(out, count);
    out += op;
}

struct Segment {
    std::string ops;       // run-length operations of the closed runs
    char run_op = 0;       // letter of the open run, 0 when none
    std::int64_t run_len = 0;
    bool body = false;     // a column of the segment holds a query residue
    std::int64_t first_q = 0;
    std::int64_t last_q = 0;
    std::int64_t first_germline = 0;  // 0: none yet
    std::string mutations;

    void add(char op, std::int64_t count) {
        if (op != run_op) {
            close_run();
            run_op = op;
        }
        run_len += count;
    }
    void close_run() {
        if (run_len == 0) return;
        append_op(ops, run_len, run_op);
        run_len = 0;
    }
    // Query residues at positions q0..q1.
    void query(std::int64_t q0, std::int64_t q1) noexcept {
        if (!body) {
            first_q = q0;
            body = true;
        }
        last_q = q1;
    }
    // Target residues at germline positions g0, g0 + 1, ..., g0 + count - 1: the first
    // one that is not 0 is kept, since 0 marks "none yet".
    void germline(std::int64_t g0, std::int64_t count) noexcept {
        if (first_germline != 0) return;
        first_germline = g0 != 0 ? g0 : (count > 1 ? 1 : 0);
    }
    void substitution(char germ, std::int64_t pos, char query) {
        // ",G123A" laid out once, appended once.
        char buf[32];
        char* o = buf;
        *o++ = ',';
        *o++ = germ;
        o = std::to_chars(o, buf + sizeof buf - 1, pos).ptr;
        *o++ = query;
        const std::size_t skip = mutations.empty() ? 1 : 0;
        mutations.append(buf + skip, static_cast<std::size_t>(o - buf) - skip);
    }
};

enum Kind : int { kV = 0, kJ = 1, kC = 2, kNone = 3 };

struct Boundaries {
    std::int64_t vend, jstart, vjend;

    // Segment of scaffold position p; the first matching rule wins.
    int segment_of(std::int64_t p) const noexcept {
        if (vend != 0 && p <= vend) return kV;
        if (vjend == 0) return kNone;
        if (jstart != 0 && jstart <= p && p <= vjend) return kJ;
        if (p > vjend) return kC;
        return kNone;
    }
    // How many positions from p on share p's segment, capped at `most`.
    std::int64_t same_segment(std::int64_t p, std::int64_t most) const noexcept {
        for (const std::int64_t b : {vend + 1, jstart, vjend + 1})
            if (b > p) most = std::min(most, b - p);
        return most;
    }
};

std::string cigar(Segment& seg, std::int64_t qlen) {
    seg.close_run();
    std::string out;
    out.reserve(seg.ops.size() + 48);
    if (seg.first_q - 1 > 0) append_op(out, seg.first_q - 1, 'S');
    const std::int64_t germ = seg.first_germline == 0 ? 1 : seg.first_germline;
    if (germ - 1 > 0) append_op(out, germ - 1, 'N');
    out += seg.ops;
    if (qlen - seg.last_q > 0) append_op(out, qlen - seg.last_q, 'S');
    return out;
}

}  // namespace

SegmentFields segment_fields(std::string_view qaln, std::string_view taln, std::int32_t qstart,
                             std::int32_t tstart, std::int32_t qlen, std::int32_t t_vend,
                             std::int32_t t_jstart, std::int32_t t_vjend) {
    Segment segs[3];
    for (Segment& seg : segs) {
        // Room for a typical segment's text, so that it grows without reallocating.
        seg.ops.reserve(64);
        seg.mutations.reserve(128);
    }
    const Boundaries bounds{t_vend, t_jstart, t_vjend};
    // Subtracted from a scaffold position to give the germline position in each segment.
    const std::int64_t germ_base[3] = {0, std::int64_t{t_jstart} - 1, t_vjend};
    std::int64_t qpos = qstart;
    std::int64_t tpos = tstart;

    for_each_stretch(
        qaln, taln,
        [&](std::size_t i, std::size_t n) {
            // Aligned columns, cut where the scaffold position crosses a boundary.
            const std::size_t stop = i + n;
            while (i < stop) {
                const int kind = bounds.segment_of(tpos);
                const std::int64_t len =
                    bounds.same_segment(tpos, static_cast<std::int64_t>(stop - i));
                const auto piece = static_cast<std::size_t>(len);
                if (kind != kNone) {
                    Segment& seg = segs[kind];
                    seg.add('M', len);
                    seg.query(qpos, qpos + len - 1);
                    seg.germline(tpos - germ_base[kind], len);
                    if (kind != kC) {
                        for (std::size_t c = i; c < i + piece; ++c) {
                            if (qaln[c] == taln[c]) continue;  // the common case
                            const auto uq = static_cast<char>(fold(qaln[c]));
                            const auto ut = static_cast<char>(fold(taln[c]));
                            if (uq != ut && is_base(uq) && is_base(ut))
                                seg.substitution(
                                    ut, tpos + static_cast<std::int64_t>(c - i) - germ_base[kind], uq);
                        }
                    }
                }
                i += piece;
                qpos += len;
                tpos += len;
            }
            return true;
        },
        [&](std::size_t, bool q_res, bool t_res) {
            // A column gapped in both rows holds nothing of either sequence: no operation.
            if (!q_res && !t_res) return true;
            const int kind = bounds.segment_of(tpos);
            if (kind != kNone) {
                Segment& seg = segs[kind];
                seg.add(q_res ? 'I' : 'D', 1);
                if (q_res) seg.query(qpos, qpos);
                if (t_res) seg.germline(tpos - germ_base[kind], 1);
            }
            qpos += q_res;
            tpos += t_res;
            return true;
        });

    // Positions in kSegmentFields of each segment's CIGAR and substitution list.
    static constexpr int cigar_field[3] = {3, 1, 0};
    static constexpr int mutation_field[2] = {4, 2};
    SegmentFields out;
    for (int k = 0; k < 3; ++k)
        if (segs[k].body) {
            out.value[cigar_field[k]] = cigar(segs[k], qlen);
            out.present[cigar_field[k]] = true;
        }
    for (int k = 0; k < 2; ++k)
        if (!segs[k].mutations.empty()) {
            out.value[mutation_field[k]] = std::move(segs[k].mutations);
            out.present[mutation_field[k]] = true;
        }
    return out;
}

std::map<std::string, std::string> segment_cigars(std::string_view qaln, std::string_view taln,
                                                  std::int32_t qstart, std::int32_t tstart,
                                                  std::int32_t qlen, std::int32_t t_vend,
                                                  std::int32_t t_jstart, std::int32_t t_vjend) {
    SegmentFields fields = segment_fields(qaln, taln, qstart, tstart, qlen, t_vend, t_jstart, t_vjend);
    std::map<std::string, std::string> out;
    for (int k = 0; k < 5; ++k)
        if (fields.present[k]) out.emplace(kSegmentFields[k], std::move(fields.value[k]));
    return out;
}

}  // namespace markup::align
