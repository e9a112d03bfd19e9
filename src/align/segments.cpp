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

inline bool is_base(char c) noexcept {
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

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
    std::string ops;  // run-length operations of the closed runs
    char run_op = 0;  // letter of the open run, 0 when none
    std::int64_t run_len = 0;
    bool body = false;  // a column of the segment holds a query residue
    std::int64_t first_q = 0;
    std::int64_t last_q = 0;
    std::int64_t first_germline = 0;  // 0: none yet
    std::int64_t last_germline = 0;
    bool anchored = false;  // an aligned column seen: its positions fix the frame
    std::int64_t anchor_q = 0, anchor_t = 0;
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
        last_germline = g0 + count - 1;
        if (first_germline != 0) return;
        first_germline = g0 != 0 ? g0 : (count > 1 ? 1 : 0);
    }
    // An aligned column at query position q and scaffold position t.
    void anchor(std::int64_t q, std::int64_t t) noexcept {
        if (anchored) return;
        anchored = true;
        anchor_q = q;
        anchor_t = t;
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

// The segment a scaffold position lies in; V, J and C index the segments.
enum Kind : std::uint8_t { kV = 0, kJ = 1, kC = 2, kNone = 3 };

struct Boundaries {
    std::int64_t vend, jstart, vjend;

    // Segment of scaffold position p; the first matching rule wins.
    Kind segment_of(std::int64_t p) const noexcept {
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

// Substitutions among the aligned columns c0..c0 + len - 1 (both rows hold a residue),
// the first of them at germline position g0.
void add_substitutions(Segment& seg, std::string_view qaln, std::string_view taln, std::size_t c0,
                       std::size_t len, std::int64_t g0) {
    for (std::size_t c = c0; c < c0 + len; ++c) {
        if (qaln[c] == taln[c]) continue;  // the common case
        const auto uq = static_cast<char>(fold(qaln[c]));
        const auto ut = static_cast<char>(fold(taln[c]));
        if (uq != ut && is_base(uq) && is_base(ut))
            seg.substitution(ut, g0 + static_cast<std::int64_t>(c - c0), uq);
    }
}

// The one pass over the columns: the current query and scaffold positions, and each
// segment's operations so far.
class SegmentWalk {
  public:
    SegmentWalk(std::int32_t qstart, std::int32_t tstart, std::int32_t t_vend,
                std::int32_t t_jstart, std::int32_t t_vjend)
        : bounds_{t_vend, t_jstart, t_vjend},
          germ_base_{0, std::int64_t{t_jstart} - 1, t_vjend},
          qpos_(qstart),
          tpos_(tstart) {
        for (Segment& seg : segs_) {
            // Room for a typical segment's text, so that it grows without reallocating.
            seg.ops.reserve(64);
            seg.mutations.reserve(128);
        }
    }

    // Aligned columns [i, i + n), cut where the scaffold position crosses a boundary.
    void aligned(std::string_view qaln, std::string_view taln, std::size_t i, std::size_t n) {
        const std::size_t stop = i + n;
        while (i < stop) {
            const Kind kind = bounds_.segment_of(tpos_);
            const std::int64_t len =
                bounds_.same_segment(tpos_, static_cast<std::int64_t>(stop - i));
            const auto piece = static_cast<std::size_t>(len);
            if (kind != kNone) {
                Segment& seg = segs_[kind];
                seg.add('M', len);
                seg.anchor(qpos_, tpos_);
                seg.query(qpos_, qpos_ + len - 1);
                seg.germline(tpos_ - germ_base_[kind], len);
                if (kind != kC)
                    add_substitutions(seg, qaln, taln, i, piece, tpos_ - germ_base_[kind]);
            }
            i += piece;
            qpos_ += len;
            tpos_ += len;
        }
    }

    // One column with a gap in at least one row.
    void gap(bool q_res, bool t_res) {
        // A column gapped in both rows holds nothing of either sequence: no operation.
        if (!q_res && !t_res) return;
        const Kind kind = bounds_.segment_of(tpos_);
        if (kind != kNone) {
            Segment& seg = segs_[kind];
            seg.add(q_res ? 'I' : 'D', 1);
            if (q_res) seg.query(qpos_, qpos_);
            if (t_res) seg.germline(tpos_ - germ_base_[kind], 1);
        }
        qpos_ += q_res;
        tpos_ += t_res;
    }

    // The CIGARs of the segments that hold a query residue, and the substitution lists
    // that are not empty.
    SegmentFields fields(std::int64_t qlen) {
        // Positions in kSegmentFields of each segment's CIGAR and substitution list.
        static constexpr int cigar_field[3] = {3, 1, 0};
        static constexpr int mutation_field[2] = {4, 2};
        SegmentFields out;
        for (int k = 0; k < 3; ++k)
            if (segs_[k].body) {
                const Segment& seg = segs_[k];
                out.value[cigar_field[k]] = cigar(segs_[k], qlen);
                out.present[cigar_field[k]] = true;
                SegmentSpan& span = out.spans[k];
                span.present = true;
                span.query_first = seg.first_q;
                span.query_last = seg.last_q;
                span.germline_start = seg.first_germline;
                span.germline_end = seg.first_germline != 0 ? seg.last_germline : 0;
                span.anchored = seg.anchored;
                span.anchor_query = seg.anchor_q;
                span.anchor_scaffold = seg.anchor_t;
            }
        for (int k = 0; k < 2; ++k)
            if (!segs_[k].mutations.empty()) {
                out.value[mutation_field[k]] = std::move(segs_[k].mutations);
                out.present[mutation_field[k]] = true;
            }
        return out;
    }

  private:
    Segment segs_[3];
    Boundaries bounds_;
    // Subtracted from a scaffold position to give the germline position in each segment.
    std::int64_t germ_base_[3];
    std::int64_t qpos_;
    std::int64_t tpos_;
};

}  // namespace

SegmentFields segment_fields(std::string_view qaln, std::string_view taln, std::int32_t qstart,
                             std::int32_t tstart, std::int32_t qlen, std::int32_t t_vend,
                             std::int32_t t_jstart, std::int32_t t_vjend) {
    SegmentWalk walk(qstart, tstart, t_vend, t_jstart, t_vjend);
    for_each_stretch(
        qaln, taln,
        [&](std::size_t i, std::size_t n) {
            walk.aligned(qaln, taln, i, n);
            return true;
        },
        [&](std::size_t, bool q_res, bool t_res) {
            walk.gap(q_res, t_res);
            return true;
        });
    return walk.fields(qlen);
}

std::map<std::string, std::string> segment_cigars(std::string_view qaln, std::string_view taln,
                                                  std::int32_t qstart, std::int32_t tstart,
                                                  std::int32_t qlen, std::int32_t t_vend,
                                                  std::int32_t t_jstart, std::int32_t t_vjend) {
    SegmentFields fields =
        segment_fields(qaln, taln, qstart, tstart, qlen, t_vend, t_jstart, t_vjend);
    std::map<std::string, std::string> out;
    for (int k = 0; k < 5; ++k)
        if (fields.present[k]) out.emplace(kSegmentFields[k], std::move(fields.value[k]));
    return out;
}

}  // namespace markup::align
