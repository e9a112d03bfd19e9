// libFuzzer harness over the plain C++ core (seq/ and align/), built with
// AddressSanitizer and UndefinedBehaviorSanitizer. The first input byte picks
// a function; the rest becomes its arguments. Besides memory and UB errors it
// checks properties that hold whatever the input: result sizes and ranges, the
// agreement of the one-interval and the many-interval walks, the score of a D
// segment recomputed from its offsets, the shape of every CIGAR, and that
// merge_alignment fails only with its own messages; and that the plain and the
// vector kernels agree.
//
// Built as the CMake target fuzz_core (clang++, -DMARKUP_FUZZ=ON); fuzz/run.py
// builds and runs it as the target native_core.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "align/construct.hpp"
#include "align/identity.hpp"
#include "align/segments.hpp"
#include "align/transfer.hpp"
#include "seq/kernels.hpp"
#include "seq/tools.hpp"

namespace {

using markup::align::Interval;

// coord() clamps to these limits, and fuzz_walks tests against kMin before it subtracts one.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Aborting makes libFuzzer report the input as a crash and save it; a plain return would let the
// run go on.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

// Unlike assert, this stays active under NDEBUG. The do/while makes it a single statement, so it
// can stand in an unbraced else, as in fuzz_walks.
#define REQUIRE(cond)             \
    do {                          \
        if (!(cond)) fail(#cond); \
    } while (0)

// A cursor over libFuzzer's bytes, which it does not own. Each draw moves the cursor, so adding,
// dropping or reordering draws gives saved inputs a different meaning.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    // Past the end it keeps returning 0, so a short input still yields a full set of arguments.
    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

    // Mostly small, sometimes at or near the 32-bit limits, sometimes anything.
    std::int32_t coord() {
        const std::uint8_t kind = byte();
        // Kinds 0 to 169 give -3 to 46, the scale of the short rows used here. An exhausted input
        // lands here too and gives -3.
        if (kind < 170) return static_cast<std::int32_t>(byte() % 50) - 3;
        if (kind < 230) {
            static constexpr std::int32_t extremes[] = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
            // The sum is taken in 64 bits because kMax + 20 would overflow 32; the clamp then
            // brings it back to kMax.
            const std::int64_t v =
                std::int64_t{extremes[byte() % 7]} + (static_cast<int>(byte() % 41) - 20);
            return static_cast<std::int32_t>(
                std::min<std::int64_t>(kMax, std::max<std::int64_t>(kMin, v)));
        }
        // Unsigned, so the shifts cannot overflow a signed value. The first byte ends up highest:
        // 0, 0, 1, 2 gives 258.
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | byte();
        return static_cast<std::int32_t>(v);
    }

    // A row over a small alphabet, or raw bytes now and then.
    std::string text(std::size_t max_len, std::string_view alphabet) {
        // The length comes from one byte, so a max_len of 255 or more still gives at most 255
        // letters.
        const std::size_t n = byte() % (max_len + 1);
        // One value in eight selects raw bytes, which brings in NUL and bytes of 128 and above.
        const bool raw = byte() >= 224;
        std::string s;
        // Stops at the end of the input instead of padding with byte()'s zeros, so the text can be
        // shorter than n.
        for (std::size_t i = 0; i < n && p_ < end_; ++i) {
            const std::uint8_t b = byte();
            s += raw ? static_cast<char>(b) : alphabet[b % alphabet.size()];
        }
        return s;
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// The gap is listed twice, so about one letter in six is a gap. The dot counts as a residue, since
// '-' is the only gap byte.
constexpr std::string_view kRow = "ACGTacgtN.--";
constexpr std::string_view kSeq = "ACGTacgtNU-*";

// Accepts one or more pairs of count and operation: "12M3D" passes, while "0M", "M" and a trailing
// "5" fail.
void check_cigar(const std::string& cigar) {
    REQUIRE(!cigar.empty());
    std::size_t i = 0;
    while (i < cigar.size()) {
        REQUIRE(cigar[i] >= '1' && cigar[i] <= '9');  // a count, no sign, no leading zero
        while (i < cigar.size() && cigar[i] >= '0' && cigar[i] <= '9')
            ++i;
        REQUIRE(i < cigar.size());
        const char op = cigar[i++];
        REQUIRE(op == 'S' || op == 'N' || op == 'M' || op == 'I' || op == 'D');
    }
}

void fuzz_seq(Input& in) {
    namespace seq = markup::seq;
    const std::string nt = in.text(64, kSeq);
    const std::int32_t frame = in.coord();
    const std::string aa = seq::translate(nt, frame);
    // A negative frame is expected to act as 0. With 10 letters, frame 2 gives (10 - 2) / 3 = 2
    // residues, and frame 9 gives none; testing start + 3 first keeps the unsigned subtraction
    // from wrapping.
    const std::size_t start = frame > 0 ? static_cast<std::size_t>(frame) : 0;
    REQUIRE(aa.size() == (start + 3 <= nt.size() ? (nt.size() - start) / 3 : 0));

    const std::int32_t f = seq::detect_coding_frame(nt);
    REQUIRE(f >= 0 && f <= 2);

    const std::string rc = seq::reverse_complement(nt);
    REQUIRE(rc.size() == nt.size());
    // Complementing twice must restore each base in upper case and turn everything else into N:
    // 'a' comes back as 'A', while 'U' and '-' come back as 'N'.
    const std::string back = seq::reverse_complement(rc);
    for (std::size_t i = 0; i < nt.size(); ++i) {
        const char u = (nt[i] >= 'a' && nt[i] <= 'z') ? static_cast<char>(nt[i] - 32) : nt[i];
        const bool base = u == 'A' || u == 'C' || u == 'G' || u == 'T';
        REQUIRE(back[i] == (base ? u : 'N'));
    }

    const std::string unknown = in.text(4, "N-x");
    const std::string bt = seq::back_translate(aa + nt, unknown);
    // A residue becomes either three letters or the unknown text, which has 0 to 4 letters here;
    // the sum of both bounds holds whichever is longer.
    REQUIRE(bt.size() <= 3 * (aa.size() + nt.size()) + unknown.size() * (aa.size() + nt.size()));

    const std::string other = in.text(16, "ACab");
    const std::string a = nt + other;
    // Sharing the first half of nt gives the two texts a common prefix, which unrelated random
    // texts would seldom have.
    const std::string b = nt.substr(0, nt.size() / 2) + in.text(8, "ACab");
    const std::uint64_t pre = seq::common_prefix(a, b);
    REQUIRE(pre == seq::common_prefix(b, a));
    REQUIRE(pre <= std::min(a.size(), b.size()));
    REQUIRE(a.compare(0, pre, b, 0, pre) == 0);
    // The prefix must also be the longest: it ends with the shorter text or at a differing letter.
    REQUIRE(pre == std::min(a.size(), b.size()) || a[pre] != b[pre]);
    const std::uint64_t suf = seq::common_suffix(a, b);
    REQUIRE(suf == seq::common_suffix(b, a));
    // Has to come before the next check, where a suffix longer than either text would wrap the
    // subtraction.
    REQUIRE(suf <= std::min(a.size(), b.size()));
    REQUIRE(a.compare(a.size() - suf, suf, b, b.size() - suf, suf) == 0);
}

void fuzz_walks(Input& in) {
    namespace al = markup::align;
    const std::string q = in.text(48, kRow);
    // Mostly a target row of the same length: the query row with some letters
    // changed and some columns gapped; now and then a row of its own.
    std::string tt = in.byte() < 200 ? q : in.text(48, kRow);
    // Of 256 byte values, 40 put a gap, 40 a letter of kRow, and the rest keep the letter. Once
    // the input runs out, the zeros turn the remaining columns into gaps.
    for (char& c : tt) {
        const std::uint8_t b = in.byte();
        if (b < 40)
            c = '-';
        else if (b < 80)
            c = kRow[b % kRow.size()];
    }
    const std::int32_t q_start = in.coord();
    const std::int32_t t_start = in.coord();
    const std::size_t nreg = in.byte() % 6;
    std::vector<std::int32_t> starts, ends;
    for (std::size_t k = 0; k < nreg; ++k) {
        starts.push_back(in.coord());
        ends.push_back(in.coord());
    }
    const auto all = al::transfer_regions(q, tt, q_start, t_start, starts, ends);
    REQUIRE(all.size() == nreg);
    for (std::size_t k = 0; k < nreg; ++k) {
        // Each region alone gives the same answer as in the company of the others.
        const auto alone = al::transfer_regions(q, tt, q_start, t_start, {starts[k]}, {ends[k]});
        // The size is tested first, so alone[0] is read only when it exists.
        REQUIRE(alone.size() == 1 && alone[0] == all[k]);
        const Interval r = all[k];
        REQUIRE((r.first == -1 && r.second == -1) || (r.first >= 1 && r.first <= r.second));
        // With a query start of 1 or more, one region is the 0-based projection plus one.
        if (q_start >= 1 && t_start > kMin && starts[k] > kMin && ends[k] > kMin) {
            // project_region takes the target start before the query start, the reverse of
            // transfer_regions. A projection of {2, 4} must match a region of {3, 5}, and a
            // negative first position stands for no result.
            const Interval p =
                al::project_region(q, tt, t_start - 1, q_start - 1, starts[k] - 1, ends[k] - 1);
            const Interval want =
                p.first < 0 ? Interval{-1, -1} : Interval{p.first + 1, p.second + 1};
            REQUIRE(want == r);
        }
    }
    const double id = al::aln_identity(q, tt, in.coord(), in.coord(), in.coord());
    // -1.0 is the one result allowed outside 0 to 1.
    REQUIRE(id == -1.0 || (id >= 0.0 && id <= 1.0));

    const std::int32_t qs = in.coord(), ts = in.coord(), qlen = in.coord();
    const std::int32_t v_end = in.coord(), j_start = in.coord(), j_end = in.coord();
    const auto cigars = al::segment_cigars(q, tt, qs, ts, qlen, v_end, j_start, j_end);
    for (const auto& [key, value] : cigars) {
        if (key.size() > 6 && key.compare(key.size() - 6, 6, "_cigar") == 0)
            check_cigar(value);
        else
            REQUIRE(key == "v_mutations" || key == "j_mutations");
    }
    // Each segment's numbers are the ones its CIGAR spells: clips and an aligned column.
    const al::SegmentFields fields = al::segment_fields(q, tt, qs, ts, qlen, v_end, j_start, j_end);
    // Maps a span's index to the index of its CIGAR in present and value, as the two arrays are
    // ordered differently. It must follow any change to either order.
    constexpr int cigar_field[3] = {3, 1, 0};
    for (int k = 0; k < 3; ++k) {
        const al::SegmentSpan& span = fields.spans[k];
        REQUIRE(span.present == fields.present[cigar_field[k]]);
        if (!span.present) continue;
        const std::string& c = fields.value[cigar_field[k]];
        REQUIRE(span.query_first <= span.query_last);
        // The clips the CIGAR must spell: a span of 4 to 10 in a query of 12 leaves 3 before and 2
        // after, so the text starts with "3S" and ends with "2S". A qlen below query_last makes
        // trail negative, and no tail is expected.
        const std::int64_t lead = span.query_first - 1, trail = qlen - span.query_last;
        const std::string head = lead > 0 ? std::to_string(lead) + "S" : "";
        const std::string tail = trail > 0 ? std::to_string(trail) + "S" : "";
        REQUIRE(c.compare(0, head.size(), head) == 0);
        REQUIRE(c.size() >= tail.size() &&
                c.compare(c.size() - tail.size(), tail.size(), tail) == 0);
        // An empty head matches any text, so this catches a leading clip that should not be there.
        // With no S at all, find gives npos, which is never the smaller side.
        REQUIRE((lead > 0) == (c.find('S') < c.find_first_of("MID")));
        REQUIRE(span.anchored == (c.find('M') != std::string::npos));
    }
}

void fuzz_d(Input& in) {
    const std::string interior = in.text(40, "ACGTacgtN-");
    const std::string d = in.text(20, "ACGTacgtN-");
    const auto [score, i0, i1, d0, d1] = markup::align::d_local_align(interior, d);
    if (i0 == -1) {
        // Without a hit the score is 0 and all four offsets are -1, never a mix.
        REQUIRE(score == 0 && i1 == -1 && d0 == -1 && d1 == -1);
        return;
    }
    REQUIRE(score >= 1);
    REQUIRE(0 <= i0 && i0 <= i1 && i1 < static_cast<std::int64_t>(interior.size()));
    REQUIRE(0 <= d0 && d0 <= d1 && d1 < static_cast<std::int64_t>(d.size()));
    // Both ends are inclusive, and equal spans mean the segment has no gaps, so one offset k can
    // walk both texts below.
    REQUIRE(i1 - i0 == d1 - d0);
    std::int64_t s = 0;
    auto fold = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; };
    for (std::int64_t k = 0; k <= i1 - i0; ++k) {
        // A match, ignoring ASCII case, adds 1 and a mismatch takes 1: "ACG" against "AcT" scores
        // 1 + 1 - 1 = 1.
        s += fold(static_cast<unsigned char>(interior[static_cast<std::size_t>(i0 + k)])) ==
                     fold(static_cast<unsigned char>(d[static_cast<std::size_t>(d0 + k)]))
                 ? 1
                 : -1;
    }
    REQUIRE(s == score);
}

void fuzz_merge(Input& in) {
    // The explicit length of 8 keeps the NUL and the N after it; built from the bare literal, the
    // alphabet would end at the NUL.
    const std::string contig = in.text(40, std::string_view("ACGTa-\0N", 8));
    const std::size_t n = in.byte() % 5;
    std::vector<std::string> qalns, talns;
    std::vector<std::int32_t> qstarts, tstarts, offsets;
    for (std::size_t i = 0; i < n; ++i) {
        qalns.push_back(in.text(16, "ACGTA-"));
        talns.push_back(in.byte() < 200 ? std::string(qalns.back().size(), 'T')
                                        : in.text(16, "ACGT-"));
        for (char& c : talns.back())
            if (in.byte() < 50) c = '-';
        // The usual ranges put short reads close together, so that they overlap and some merges
        // succeed; the rarer coord() values reach the range and offset failures.
        qstarts.push_back(in.byte() < 220 ? 1 + in.byte() % 3 : in.coord());
        tstarts.push_back(in.byte() < 220 ? 100 + in.byte() % 12 : in.coord());
        offsets.push_back(in.byte() < 220 ? in.byte() % 30 - 2 : in.coord());
    }
    // Leaves one list short to reach the length failure. The n > 0 test comes first because
    // pop_back on an empty vector is undefined.
    if (n > 0 && in.byte() > 240) offsets.pop_back();
    try {
        const auto [qaln, taln, qs, qe, ts, te] =
            markup::align::merge_alignment(qalns, talns, qstarts, tstarts, offsets, contig);
        REQUIRE(qaln.size() == taln.size());
        std::int64_t letters = 0;
        for (char c : taln)
            letters += c != '-';
        // Each scaffold column holds one target letter and insertions hold gaps, so the letters
        // must number exactly the window's width.
        REQUIRE(letters == std::int64_t{te} - ts + 1);
        // Both are -1 when no column of the merged rows holds a query letter, as when every column
        // is a deletion.
        REQUIRE((qs == -1) == (qe == -1));
        REQUIRE(qs == -1 || (qs >= 1 && qs <= static_cast<std::int64_t>(contig.size())));
        REQUIRE(qe == -1 || (qe >= 1 && qe <= static_cast<std::int64_t>(contig.size())));
    } catch (const std::invalid_argument& e) {
        REQUIRE(std::string_view(e.what()).substr(0, 17) == "merge_alignment: ");
    }
}

// The plain and the vector kernels give the same results (when this processor has
// vector ones), on texts that cross several vector widths, from any start.
void fuzz_kernels(Input& in) {
    namespace k = markup::kernels;
    const k::Table* v = k::vector();
    if (v == nullptr) return;
    const k::Table& p = k::scalar();
    const std::string a = in.text(300, "ACGTacgtN-aT");
    // Starting b with a prefix of a varies where the first difference falls. The + 1 allows the
    // whole of a and avoids a modulo by zero when a is empty.
    std::string b = a.substr(0, in.byte() % (a.size() + 1)) + in.text(40, "ACGTacgtN-");
    const auto* ua = reinterpret_cast<const unsigned char*>(a.data());
    const auto* ub = reinterpret_cast<const unsigned char*>(b.data());
    const std::size_t n = a.size();
    // The kernels get bare pointers, so a length passed for both texts must fit the shorter one.
    const std::size_t m = std::min(a.size(), b.size());

    std::string x(n, '\0'), y(n, '\0');
    p.reverse_complement(ua, n, x.data());
    v->reverse_complement(ua, n, y.data());
    REQUIRE(x == y);
    // Writes only n / 3 letters; the rest of x and y still holds the equal reverse complements, so
    // comparing the whole strings stays valid.
    p.translate(ua, n / 3, x.data());
    v->translate(ua, n / 3, y.data());
    REQUIRE(x == y);
    std::size_t sx[3], sy[3];
    p.stop_counts(ua, n, sx);
    v->stop_counts(ua, n, sy);
    REQUIRE(sx[0] == sy[0] && sx[1] == sy[1] && sx[2] == sy[2]);
    std::string bx(3 * n, '\0'), by(3 * n, '\0');
    const unsigned char unknown[3] = {in.byte(), in.byte(), in.byte()};
    p.back_translate3(ua, n, unknown, bx.data());
    v->back_translate3(ua, n, unknown, by.data());
    REQUIRE(bx == by);
    REQUIRE(p.common_prefix(ua, ub, m) == v->common_prefix(ua, ub, m));
    // The shifted pointers line up the two ends: with 10 and 7 letters, m is 7 and a starts at its
    // fourth letter.
    REQUIRE(p.common_suffix(ua + (n - m), ub + (b.size() - m), m) ==
            v->common_suffix(ua + (n - m), ub + (b.size() - m), m));
    // The rank can exceed the number of residues, so the two kernels must also agree on a residue
    // that does not exist.
    const std::uint64_t rank = in.byte();
    REQUIRE(p.nth_residue(ua, n, rank) == v->nth_residue(ua, n, rank));
    std::int64_t c1 = 0, s1 = 0, c2 = 0, s2 = 0;
    p.identity_counts(ua, ub, m, c1, s1);
    v->identity_counts(ua, ub, m, c2, s2);
    REQUIRE(c1 == c2 && s1 == s2);
    const std::size_t dl = std::min<std::size_t>(b.size(), in.byte());
    const k::DHit h1 = p.d_search(ua, n, ub, dl);
    const k::DHit h2 = v->d_search(ua, n, ub, dl);
    // Comparing the offsets as well as the score means that both kernels must choose the same
    // segment among equal scores.
    REQUIRE(h1.score == h2.score && h1.i_start == h2.i_start && h1.i_end == h2.i_end &&
            h1.d_start == h2.d_start && h1.d_end == h2.d_end);
}

}  // namespace

// libFuzzer finds this entry by its C name and calls it many times in one process. Each call
// builds its own Input, so no state carries over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // An empty input draws 0 and runs fuzz_seq. Changing the modulus or the case order would send
    // saved inputs to other functions.
    switch (in.byte() % 5) {
        case 0:
            fuzz_seq(in);
            break;
        case 1:
            fuzz_walks(in);
            break;
        case 2:
            fuzz_d(in);
            break;
        case 3:
            fuzz_kernels(in);
            break;
        default:
            fuzz_merge(in);
            break;
    }
    return 0;
}
