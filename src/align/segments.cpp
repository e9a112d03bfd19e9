// Segment CIGARs: one pass sorts each column into V, J, C or none and
// run-length encodes its operation on the fly; assembly adds clips and skips.
#include "align/segments.hpp"
#include "align/columns.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace markup::align {
namespace {

inline bool is_base(char c) noexcept { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

struct Segment {
    std::string ops;       // run-length operations of the closed runs
    char run_op = 0;       // letter of the open run, 0 when none
    std::int64_t run_len = 0;
    bool body = false;     // a column of the segment holds a query residue
    std::int64_t first_q = 0;
    std::int64_t last_q = 0;
    std::int64_t first_germline = 0;  // 0: none yet
    std::string mutations;

    void add(char op) {
        if (op == run_op) {
            ++run_len;
            return;
        }
        close_run();
        run_op = op;
        run_len = 1;
    }
    void close_run() {
        if (run_len == 0) return;
        ops += std::to_string(run_len);
        ops += run_op;
        run_len = 0;
    }
};

enum Kind : int { kV = 0, kJ = 1, kC = 2, kNone = 3 };

// Segment of scaffold position p; the first matching rule wins.
inline int segment_of(std::int64_t p, std::int64_t vend, std::int64_t jstart,
                      std::int64_t vjend) noexcept {
    if (vend != 0 && p <= vend) return kV;
    if (vjend == 0) return kNone;
    if (jstart != 0 && jstart <= p && p <= vjend) return kJ;
    if (p > vjend) return kC;
    return kNone;
}

std::string cigar(Segment& seg, std::int64_t qlen) {
    seg.close_run();
    std::string out;
    if (seg.first_q - 1 > 0) out += std::to_string(seg.first_q - 1) + 'S';
    const std::int64_t germ = seg.first_germline == 0 ? 1 : seg.first_germline;
    if (germ - 1 > 0) out += std::to_string(germ - 1) + 'N';
    out += seg.ops;
    if (qlen - seg.last_q > 0) out += std::to_string(qlen - seg.last_q) + 'S';
    return out;
}

}  // namespace

std::map<std::string, std::string> segment_cigars(std::string_view qaln, std::string_view taln,
                                                  std::int32_t qstart, std::int32_t tstart,
                                                  std::int32_t qlen, std::int32_t t_vend,
                                                  std::int32_t t_jstart, std::int32_t t_vjend) {
    Segment segs[3];
    // Base subtracted from a scaffold position to give the germline position of each segment.
    const std::int64_t germ_base[3] = {0, std::int64_t{t_jstart} - 1, t_vjend};
    std::int64_t qpos = qstart;
    std::int64_t tpos = tstart;
    const std::size_t n = std::min(qaln.size(), taln.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char q = qaln[i];
        const char t = taln[i];
        const bool q_res = q != kGap;
        const bool t_res = t != kGap;
        // A column gapped in both rows holds nothing of either sequence: no operation.
        if (!q_res && !t_res) continue;
        const int kind = segment_of(tpos, t_vend, t_jstart, t_vjend);
        if (kind != kNone) {
            Segment& seg = segs[kind];
            const char op = !q_res ? 'D' : (!t_res ? 'I' : 'M');
            seg.add(op);
            if (q_res) {
                if (!seg.body) {
                    seg.first_q = qpos;
                    seg.body = true;
                }
                seg.last_q = qpos;
            }
            if (t_res && seg.first_germline == 0) seg.first_germline = tpos - germ_base[kind];
            if (kind != kC && op == 'M') {
                const char uq = upper(q);
                const char ut = upper(t);
                if (uq != ut && is_base(uq) && is_base(ut)) {
                    if (!seg.mutations.empty()) seg.mutations += ',';
                    seg.mutations += ut;
                    seg.mutations += std::to_string(tpos - germ_base[kind]);
                    seg.mutations += uq;
                }
            }
        }
        qpos += q_res;
        tpos += t_res;
    }

    std::map<std::string, std::string> out;
    static const char* const cigar_keys[3] = {"v_cigar", "j_cigar", "c_cigar"};
    static const char* const mutation_keys[2] = {"v_mutations", "j_mutations"};
    for (int k = 0; k < 3; ++k)
        if (segs[k].body) out[cigar_keys[k]] = cigar(segs[k], qlen);
    for (int k = 0; k < 2; ++k)
        if (!segs[k].mutations.empty()) out[mutation_keys[k]] = std::move(segs[k].mutations);
    return out;
}

}  // namespace markup::align
