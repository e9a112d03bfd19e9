// Every byte kernel of the module, plain and AVX2, and the choice between them.
//
// The AVX2 versions are compiled with a per-function target attribute, so the
// rest of the build stays baseline x86-64 and a processor without AVX2 still
// runs the plain ones; other architectures compile the plain ones only. Each
// vector kernel below states what it computes and what it bought on the benchmark
// machine, per call of the public function on the benchmark's workloads, as the
// functions section of bench/run.py measures it (run with MARKUP_SCALAR=1 and
// without, best of three rounds). A vector version that did not beat the noise
// there was not kept.
#include "seq/kernels.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "seq/tables.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define MARKUP_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace markup::kernels {
namespace {

constexpr DHit kNoHit{0, -1, -1, -1, -1};

// ASCII upper-casing by arithmetic: a-z lose 32, every other byte stays.
inline unsigned char fold(unsigned char u) noexcept {
    return static_cast<unsigned char>(
        u - (static_cast<unsigned>(static_cast<unsigned char>(u - 'a') < 26u) << 5));
}

// ---------------------------------------------------------------------------
// Plain versions: the reference for the vector ones.
// ---------------------------------------------------------------------------

// Amino acid of the codon at p, 'X' when any of its bytes is not a base.
inline char decode_codon(const unsigned char* p) noexcept {
    const unsigned a = seq::kNtIndex[p[0]];
    const unsigned b = seq::kNtIndex[p[1]];
    const unsigned c = seq::kNtIndex[p[2]];
    const char aa = seq::kGeneticCode[((a << 4) | (b << 2) | c) & 63u];
    return ((a | b | c) & 0x80u) ? 'X' : aa;
}

void reverse_complement_plain(const unsigned char* s, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i)
        out[n - 1 - i] = seq::kComplement[s[i]];
}

void translate_plain(const unsigned char* s, std::size_t codons, char* out) {
    for (std::size_t i = 0; i < codons; ++i, s += 3)
        out[i] = decode_codon(s);
}

void stop_counts_plain(const unsigned char* s, std::size_t n, std::size_t stops[3]) {
    for (std::size_t f = 0; f < 3; ++f) {
        std::size_t count = 0;
        for (std::size_t p = f; p + 3 <= n; p += 3)
            count += decode_codon(s + p) == '*';
        stops[f] = count;
    }
}

// Codon of every byte as four bytes (the fourth is overwritten by the next codon),
// all zero for a byte that is not an uppercase standard amino acid.
constexpr std::array<std::array<unsigned char, 4>, 256> make_codon_words() {
    std::array<std::array<unsigned char, 4>, 256> t{};
    for (std::size_t c = 0; c < 128; ++c)
        if (seq::kBackTranslation[c][0] != 'N')
            for (std::size_t b = 0; b < 3; ++b)
                t[c][b] = static_cast<unsigned char>(seq::kBackTranslation[c][b]);
    return t;
}
constexpr std::array<std::array<unsigned char, 4>, 256> kCodonWords = make_codon_words();

void back_translate3_plain(const unsigned char* aa, std::size_t n, const unsigned char* unknown,
                           char* out) {
    if (n == 0) return;
    std::uint32_t other = 0, word = 0;
    std::memcpy(&other, unknown, 3);
    // Four-byte stores, each one's last byte overwritten by the next codon; the last
    // codon is stored as three bytes.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        std::memcpy(&word, kCodonWords[aa[i]].data(), 4);
        word = word != 0 ? word : other;
        std::memcpy(out + 3 * i, &word, 4);
    }
    std::memcpy(&word, kCodonWords[aa[n - 1]].data(), 4);
    word = word != 0 ? word : other;
    std::memcpy(out + 3 * (n - 1), &word, 3);
}

std::size_t nth_residue_plain(const unsigned char* t, std::size_t n, std::uint64_t rank) {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (t[i] == '-') continue;
        if (seen == rank) return i;
        ++seen;
    }
    return n;
}

std::size_t count_residues_plain(const unsigned char* t, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i)
        c += t[i] != '-';
    return c;
}

std::size_t common_prefix_plain(const unsigned char* a, const unsigned char* b, std::size_t n) {
    std::size_t i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

std::size_t common_suffix_plain(const unsigned char* a, const unsigned char* b, std::size_t n) {
    std::size_t i = 0;
    while (i < n && a[n - 1 - i] == b[n - 1 - i])
        ++i;
    return i;
}

// The per-diagonal maximum-subarray search; in(j) and dg(j) give folded bytes.
template <class In, class Dg>
DHit best_diagonal_run(In in, std::int64_t li, Dg dg, std::int64_t ld) noexcept {
    std::int64_t best = 0, best_start = -1, best_end = -1, best_k = 0;
    for (std::int64_t k = 1 - ld; k <= li - 1; ++k) {
        const std::int64_t j0 = std::max<std::int64_t>(k, 0);
        const std::int64_t j1 = std::min(k + ld - 1, li - 1);
        std::int64_t run = 0;
        std::int64_t run_start = j0;
        for (std::int64_t j = j0; j <= j1; ++j) {
            // Match or mismatch is data, not control: masks instead of branches, which
            // the processor cannot predict on sequence data.
            const std::int64_t s = 2 * static_cast<std::int64_t>(in(j) == dg(j - k)) - 1;
            const std::int64_t keep = -static_cast<std::int64_t>(run > 0);  // all ones: extend
            run = s + (run & keep);
            run_start = (run_start & keep) | (j & ~keep);
            if (run > best) {
                best = run;
                best_start = run_start;
                best_end = j;
                best_k = k;
            }
        }
    }
    if (best_start == -1) return kNoHit;
    return {best, best_start, best_end, best_start - best_k, best_end - best_k};
}

DHit d_search_plain(const unsigned char* interior, std::size_t li_, const unsigned char* d,
                    std::size_t ld_) {
    const auto li = static_cast<std::int64_t>(li_);
    const auto ld = static_cast<std::int64_t>(ld_);
    // Each string that fits is folded once, on the stack; D germlines and their search
    // windows always do. A longer one is folded at every read instead.
    constexpr std::size_t kStack = 4096;
    unsigned char in_buf[kStack], d_buf[kStack];
    const bool in_folded = li_ <= kStack;
    const bool d_folded = ld_ <= kStack;
    if (in_folded)
        for (std::size_t i = 0; i < li_; ++i)
            in_buf[i] = fold(interior[i]);
    if (d_folded)
        for (std::size_t i = 0; i < ld_; ++i)
            d_buf[i] = fold(d[i]);
    const auto from_buf = [](const unsigned char* buf) {
        return [buf](std::int64_t j) -> unsigned { return buf[j]; };
    };
    const auto on_the_fly = [](const unsigned char* str) {
        return [str](std::int64_t j) -> unsigned { return fold(str[j]); };
    };
    if (in_folded && d_folded) return best_diagonal_run(from_buf(in_buf), li, from_buf(d_buf), ld);
    if (in_folded) return best_diagonal_run(from_buf(in_buf), li, on_the_fly(d), ld);
    if (d_folded) return best_diagonal_run(on_the_fly(interior), li, from_buf(d_buf), ld);
    return best_diagonal_run(on_the_fly(interior), li, on_the_fly(d), ld);
}

void identity_counts_plain(const unsigned char* q, const unsigned char* t, std::size_t n,
                           std::int64_t& covered, std::int64_t& same) {
    std::int64_t c = 0, s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool germline = t[i] != '-';
        c += germline;
        // A query gap never equals a germline residue, so it counts as a difference.
        s += germline & (fold(q[i]) == fold(t[i]));
    }
    covered = c;
    same = s;
}

const Table kPlain{
    "scalar",
    reverse_complement_plain,
    translate_plain,
    stop_counts_plain,
    back_translate3_plain,
    common_prefix_plain,
    common_suffix_plain,
    d_search_plain,
    nth_residue_plain,
    count_residues_plain,
    identity_counts_plain,
};

#if MARKUP_X86_KERNELS

// ---------------------------------------------------------------------------
// AVX2 versions.
// ---------------------------------------------------------------------------

#define MARKUP_AVX2 __attribute__((target("avx2,bmi2,popcnt")))

// 16-byte table in both 128-bit lanes, as pshufb wants it.
MARKUP_AVX2 inline __m256i lanes(const unsigned char (&t)[16]) noexcept {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    return _mm256_broadcastsi128_si256(x);
}

MARKUP_AVX2 inline __m256i load(const unsigned char* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

MARKUP_AVX2 inline __m256i fold32(__m256i x) noexcept {
    const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8('a'));
    const __m256i lower = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(25)), d);
    return _mm256_sub_epi8(x, _mm256_and_si256(lower, _mm256_set1_epi8(32)));
}

MARKUP_AVX2 inline __m256i two_lanes(const unsigned char* lo, const unsigned char* hi) noexcept {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// A base is recognised from its low nibble once bit 5 (ASCII case) is cleared:
// A 1, C 3, T 4, G 7 are distinct, and only the byte itself or its lowercase
// form clears to the exact byte kept in kBaseOf for that nibble.
constexpr unsigned char kNone = 0xFF;  // never equal to a byte with bit 5 cleared
alignas(16) constexpr unsigned char kBaseOf[16] = {kNone, 'A',   kNone, 'C',   'T',   kNone,
                                                   kNone, 'G',   kNone, kNone, kNone, kNone,
                                                   kNone, kNone, kNone, kNone};
alignas(16) constexpr unsigned char kComplementOf[16] = {'N', 'T', 'N', 'G', 'A', 'N', 'N', 'C',
                                                         'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N'};

// Base recognition of 32 bytes: the nibble index, and all ones where it is a base.
struct Bases {
    __m256i nibble, ok;
};
// The shuffles read the low nibble of u and give 0 for a byte with bit 7 set, which
// no table entry equals (bit 5 of u is clear), so u serves as its own index.
MARKUP_AVX2 inline Bases bases(__m256i x) noexcept {
    const __m256i u = _mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xDF)));
    return {u, _mm256_cmpeq_epi8(u, _mm256_shuffle_epi8(lanes(kBaseOf), u))};
}

// Reverse complement, 32 bytes a step: recognise, complement by a 16-entry shuffle,
// reverse the bytes. Gain: 450 nt 211 -> 60 ns a call; 1 Mb 380 -> 41 us.
MARKUP_AVX2 void reverse_complement_avx2(const unsigned char* s, std::size_t n, char* out) {
    const __m256i comp = lanes(kComplementOf);
    const __m256i nn = _mm256_set1_epi8('N');
    const __m256i rev = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                         14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    if (n < 32) return reverse_complement_plain(s, n, out);
    // The two 16-byte halves are loaded into swapped lanes, so a shuffle within each
    // lane finishes the reversal: shuffles all compete for one execution port.
    const auto step = [&](std::size_t o) MARKUP_AVX2 {
        const unsigned char* x = s + n - o - 32;
        const Bases b = bases(two_lanes(x + 16, x));
        const __m256i c = _mm256_blendv_epi8(nn, _mm256_shuffle_epi8(comp, b.nibble), b.ok);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), _mm256_shuffle_epi8(c, rev));
    };
    std::size_t o = 0;
    for (; o + 32 <= n; o += 32)
        step(o);
    // The last, partial step is a full one that overlaps the previous: same bytes again.
    if (o < n) step(n - 32);
}

// Shuffle that gathers base `b` of the 16 codons in 48 bytes from the 16 bytes
// [16 v, 16 v + 16) into the codons' slots (0x80: from another vector).
struct CodonMasks {
    unsigned char m[3][3][16];
};
constexpr CodonMasks make_codon_masks() {
    CodonMasks c{};
    for (int b = 0; b < 3; ++b)
        for (int v = 0; v < 3; ++v)
            for (int slot = 0; slot < 16; ++slot) {
                const int at = 3 * slot + b - 16 * v;
                c.m[b][v][slot] = static_cast<unsigned char>(at >= 0 && at < 16 ? at : 0x80);
            }
    return c;
}
alignas(16) constexpr CodonMasks kCodonMasks = make_codon_masks();

// Base code per nibble, pre-shifted to its place in the codon index (16 a + 4 b + c).
struct CodeTables {
    unsigned char t[3][16];
};
constexpr CodeTables make_code_tables() {
    CodeTables c{};
    const int code[16] = {0, 0, 0, 1, 3, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 16; ++i)
            c.t[b][i] = static_cast<unsigned char>(code[i] << (4 - 2 * b));
    return c;
}
alignas(16) constexpr CodeTables kCodeTables = make_code_tables();

struct GeneticCodeQuarters {
    unsigned char t[4][16];
};
constexpr GeneticCodeQuarters make_quarters() {
    GeneticCodeQuarters g{};
    for (int i = 0; i < 64; ++i)
        g.t[i / 16][i % 16] =
            static_cast<unsigned char>(seq::kGeneticCode[static_cast<std::size_t>(i)]);
    return g;
}
alignas(16) constexpr GeneticCodeQuarters kQuarters = make_quarters();

// Translation, 32 codons (96 bytes) a step, 16 per 128-bit lane: gather each codon
// position into a vector by shuffles, turn bases into their 2-bit codes by a nibble
// lookup, and read the 64-entry genetic code as four 16-entry shuffles picked by
// the index's top two bits. Gain: 450 nt 227 -> 86 ns a call; 1 Mb 371 -> 81 us.
MARKUP_AVX2 void translate_avx2(const unsigned char* s, std::size_t codons, char* out) {
    if (codons < 32) return translate_plain(s, codons, out);
    std::size_t i = 0;
    const __m256i x_byte = _mm256_set1_epi8('X');
    const __m256i q0 = lanes(kQuarters.t[0]), q1 = lanes(kQuarters.t[1]);
    const __m256i q2 = lanes(kQuarters.t[2]), q3 = lanes(kQuarters.t[3]);
    for (;; i += 32) {
        // The last, partial step is a full one that overlaps the previous.
        if (i + 32 > codons) {
            if (i == codons) break;
            i = codons - 32;
        }
        const unsigned char* p = s + 3 * i;
        const __m256i v[3] = {two_lanes(p, p + 48), two_lanes(p + 16, p + 64),
                              two_lanes(p + 32, p + 80)};
        __m256i index = _mm256_setzero_si256();
        __m256i ok = _mm256_set1_epi8(-1);
        for (int b = 0; b < 3; ++b) {
            __m256i x = _mm256_setzero_si256();
            for (int w = 0; w < 3; ++w)
                x = _mm256_or_si256(x, _mm256_shuffle_epi8(v[w], lanes(kCodonMasks.m[b][w])));
            const Bases base = bases(x);
            index =
                _mm256_or_si256(index, _mm256_shuffle_epi8(lanes(kCodeTables.t[b]), base.nibble));
            ok = _mm256_and_si256(ok, base.ok);
        }
        const __m256i bit4 = _mm256_slli_epi16(index, 3);  // index bit 4 into each byte's bit 7
        const __m256i bit5 = _mm256_slli_epi16(index, 2);  // index bit 5 likewise
        const __m256i lo = _mm256_blendv_epi8(_mm256_shuffle_epi8(q0, index),
                                              _mm256_shuffle_epi8(q1, index), bit4);
        const __m256i hi = _mm256_blendv_epi8(_mm256_shuffle_epi8(q2, index),
                                              _mm256_shuffle_epi8(q3, index), bit4);
        const __m256i aa = _mm256_blendv_epi8(x_byte, _mm256_blendv_epi8(lo, hi, bit5), ok);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), aa);
        if (i + 32 == codons) break;
    }
}

// Stop codons of all three frames in one pass, 32 start positions a step: compare
// three shifted loads, then count the hits of each frame in the bit mask with three
// period-3 masks. Gain: 450 nt 610 -> 65 ns a call; 1 Mb 1.24 ms -> 57 us.
// Stop codons starting at s[0..31], as a bit mask: three shifted loads compared.
MARKUP_AVX2 inline std::uint32_t stop_mask32(const unsigned char* s) {
    const __m256i case_bit = _mm256_set1_epi8(static_cast<char>(0xDF));
    const __m256i A = _mm256_set1_epi8('A'), G = _mm256_set1_epi8('G'), T = _mm256_set1_epi8('T');
    const __m256i x0 = _mm256_and_si256(load(s), case_bit);
    const __m256i x1 = _mm256_and_si256(load(s + 1), case_bit);
    const __m256i x2 = _mm256_and_si256(load(s + 2), case_bit);
    const __m256i a2 = _mm256_cmpeq_epi8(x2, A);
    const __m256i second_a =
        _mm256_and_si256(_mm256_cmpeq_epi8(x1, A), _mm256_or_si256(a2, _mm256_cmpeq_epi8(x2, G)));
    const __m256i second_g = _mm256_and_si256(_mm256_cmpeq_epi8(x1, G), a2);
    const __m256i stop =
        _mm256_and_si256(_mm256_cmpeq_epi8(x0, T), _mm256_or_si256(second_a, second_g));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(stop));
}

constexpr std::uint32_t kEvery3 = 0x49249249u;  // bits 0, 3, 6, ..., 30
MARKUP_AVX2 inline std::size_t popcount32(std::uint32_t x) {
    return static_cast<std::size_t>(__builtin_popcount(x));
}

// Adds a mask of stop starts at position `at` to the frame counts: bit j is frame
// (at + j) % 3.
MARKUP_AVX2 inline void add_stop_mask(std::uint32_t m, std::size_t at, std::size_t count[3]) {
    const std::size_t r = at % 3;
    count[r] += popcount32(m & kEvery3);
    count[(r + 1) % 3] += popcount32(m & (kEvery3 << 1));
    count[(r + 2) % 3] += popcount32(m & (kEvery3 << 2));
}

// Stop codons of all three frames in one pass, 32 start positions a step, counted in
// the bit masks with three period-3 masks. Gain: 450 nt 610 -> 65 ns a call; 1 Mb
// 1.24 ms -> 57 us.
MARKUP_AVX2 void stop_counts_avx2(const unsigned char* s, std::size_t n, std::size_t stops[3]) {
    // At p = 96 i, 32 + 96 i and 64 + 96 i the masks of frame f are fixed, so three
    // steps make one iteration.
    constexpr std::uint32_t m0 = kEvery3, m1 = kEvery3 << 1, m2 = kEvery3 << 2;
    std::size_t count[3] = {0, 0, 0};
    std::size_t p = 0;
    for (; p + 96 + 2 <= n; p += 96) {
        const std::uint32_t a = stop_mask32(s + p), b = stop_mask32(s + p + 32),
                            c = stop_mask32(s + p + 64);
        count[0] += popcount32((a & m0) | (b & m1) | (c & m2));
        count[1] += popcount32((a & m1) | (b & m2) | (c & m0));
        count[2] += popcount32((a & m2) | (b & m0) | (c & m1));
    }
    for (; p + 32 + 2 <= n; p += 32)
        add_stop_mask(stop_mask32(s + p), p, count);
    if (p + 3 <= n) {
        if (n >= 34) {
            // The last start positions, as a step that overlaps the previous one,
            // with the positions already counted masked off.
            const std::size_t at = n - 34;
            add_stop_mask(stop_mask32(s + at) & (~0u << (p - at)), at, count);
        } else {
            for (; p + 3 <= n; ++p)
                count[p % 3] += decode_codon(s + p) == '*';
        }
    }
    stops[0] = count[0];
    stops[1] = count[1];
    stops[2] = count[2];
}

// Common prefix and suffix, 32 bytes a compare. Gain: 450 nt 216 -> 64 ns a call
// (prefix), 204 -> 62 ns (suffix); 1 Mb 356 -> 30 us, 298 -> 37 us.
MARKUP_AVX2 std::size_t common_prefix_avx2(const unsigned char* a, const unsigned char* b,
                                           std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const auto eq = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load(a + i), load(b + i))));
        if (eq != 0xFFFFFFFFu) return i + static_cast<std::size_t>(__builtin_ctz(~eq));
    }
    return i + common_prefix_plain(a + i, b + i, n - i);
}

MARKUP_AVX2 std::size_t common_suffix_avx2(const unsigned char* a, const unsigned char* b,
                                           std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const std::size_t at = n - i - 32;
        const auto eq = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load(a + at), load(b + at))));
        if (eq != 0xFFFFFFFFu) return i + static_cast<std::size_t>(__builtin_clz(~eq));
    }
    return i + common_suffix_plain(a, b, n - i);
}

// Largest signed byte of a vector.
MARKUP_AVX2 inline int hmax_epi8(__m256i x) noexcept {
    __m128i m = _mm_max_epi8(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    m = _mm_max_epi8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epi8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epi8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epi8(m, _mm_srli_si128(m, 1));
    return static_cast<signed char>(_mm_cvtsi128_si32(m) & 0xFF);
}

// D search, 32 diagonals at once in signed bytes: a step along the D germline
// compares one unaligned load of the padded interior (one byte per diagonal) with
// the broadcast D byte, and carries each diagonal's running maximum-subarray sum
// and its best. Only the winning diagonal (the first with the top score) is then
// walked again, in plain code, for its offsets. Bytes hold every sum while the
// germline has at most 127 letters; the padding is 'a', which folded text never
// holds, so it scores as a mismatch and cannot start a best run. Gain: 40 nt
// interiors x 17..31 nt germlines 1.58 us -> 197 ns a call; 400 nt 15.1 us -> 354 ns.
constexpr std::size_t kMaxD = 127;
constexpr std::size_t kMaxInterior = 4096;

// The folded interior between ld - 1 pad bytes on the left and enough on the right
// for every step's load, and the folded germline; returns the diagonal chunks.
MARKUP_AVX2 std::size_t pad_for_d_search(const unsigned char* interior, std::size_t li,
                                         const unsigned char* d, std::size_t ld, unsigned char* pad,
                                         unsigned char* dd) {
    constexpr unsigned char kPad = 'a';
    const std::size_t chunks = (li + ld - 1 + 31) / 32;
    const std::size_t used = 32 * (chunks + 1) + ld;  // past the last byte any step reads
    std::memset(pad, kPad, ld - 1);
    std::size_t i = 0;
    for (; i + 32 <= li; i += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pad + ld - 1 + i),
                            fold32(load(interior + i)));
    for (; i < li; ++i)
        pad[ld - 1 + i] = fold(interior[i]);
    std::memset(pad + ld - 1 + li, kPad, used - (ld - 1 + li));
    for (std::size_t j = 0; j < ld; ++j)
        dd[j] = fold(d[j]);
    return chunks;
}

// The top score over all diagonals and the first diagonal that reaches it.
struct TopDiagonal {
    int top = 0;
    std::size_t winner = 0;
};

// Lane L of chunk c is diagonal 32 c + L + 1 - ld and reads pad[32 c + L + j] at D
// offset j. Two chunks a step: each chunk's sums form a chain of dependent
// operations, and two chains keep the processor busy while one waits.
MARKUP_AVX2 TopDiagonal best_diagonal(const unsigned char* pad, const unsigned char* dd,
                                      std::size_t ld, std::size_t chunks) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    TopDiagonal found;
    const auto note_best = [&](__m256i best, std::size_t c) MARKUP_AVX2 {
        const int m = hmax_epi8(best);
        if (m > found.top) {
            found.top = m;
            const auto at = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(best, _mm256_set1_epi8(static_cast<char>(m)))));
            found.winner = 32 * c + static_cast<std::size_t>(__builtin_ctz(at));
        }
    };
    for (std::size_t c = 0; c < chunks; c += 2) {
        const unsigned char* base = pad + 32 * c;
        __m256i run0 = zero, best0 = zero, run1 = zero, best1 = zero;
        for (std::size_t j = 0; j < ld; ++j) {
            // eq | 1 is -1 on a match and +1 on a mismatch: the score, negated.
            const __m256i dj = _mm256_set1_epi8(static_cast<char>(dd[j]));
            const __m256i eq0 = _mm256_cmpeq_epi8(load(base + j), dj);
            const __m256i eq1 = _mm256_cmpeq_epi8(load(base + 32 + j), dj);
            run0 = _mm256_sub_epi8(_mm256_max_epi8(run0, zero), _mm256_or_si256(eq0, one));
            run1 = _mm256_sub_epi8(_mm256_max_epi8(run1, zero), _mm256_or_si256(eq1, one));
            best0 = _mm256_max_epi8(best0, run0);
            best1 = _mm256_max_epi8(best1, run1);
        }
        note_best(best0, c);
        note_best(best1, c + 1);  // past the last chunk: padding only, never a winner
    }
    return found;
}

// The winning diagonal again, as the plain search walks it: its first end at the
// top score (the diagonal's best, so the walk ends where it first reaches it), and
// the start of the run that reaches it.
DHit walk_winner(const unsigned char* pad, const unsigned char* dd, std::size_t li, std::size_t ld,
                 TopDiagonal found) {
    const auto k = static_cast<std::int64_t>(found.winner) + 1 - static_cast<std::int64_t>(ld);
    const std::int64_t j0 = std::max<std::int64_t>(k, 0);
    const std::int64_t j1 =
        std::min(k + static_cast<std::int64_t>(ld) - 1, static_cast<std::int64_t>(li) - 1);
    std::int64_t run = 0, run_start = j0, j = j0;
    for (;; ++j) {
        if (run <= 0) run_start = j;
        run =
            (run > 0 ? run : 0) +
            2 * static_cast<std::int64_t>(pad[static_cast<std::size_t>(j) + ld - 1] == dd[j - k]) -
            1;
        if (run == found.top || j == j1) break;
    }
    return {run, run_start, j, run_start - k, j - k};
}

// Diagonal k = interior offset - D offset runs from 1 - ld to li - 1.
MARKUP_AVX2 DHit d_search_avx2(const unsigned char* interior, std::size_t li,
                               const unsigned char* d, std::size_t ld) {
    if (li == 0 || ld == 0) return kNoHit;
    if (ld > kMaxD || li > kMaxInterior) return d_search_plain(interior, li, d, ld);
    alignas(32) unsigned char pad[kMaxD + kMaxInterior + kMaxD + 128];
    alignas(32) unsigned char dd[kMaxD + 1];
    const std::size_t chunks = pad_for_d_search(interior, li, d, ld, pad, dd);
    const TopDiagonal found = best_diagonal(pad, dd, ld, chunks);
    if (found.top == 0) return kNoHit;
    return walk_winner(pad, dd, li, ld, found);
}

// Codon byte b of the letters A..Z (index letter - 'A'), 0 for a letter that is not a
// standard amino acid; then the shuffles that interleave three planes of 16 codon
// bytes into 48 output bytes.
struct BackTables {
    unsigned char plane[3][32];
    unsigned char weave[3][3][16];  // [output vector][plane][slot]
};
constexpr BackTables make_back_tables() {
    BackTables t{};
    for (int b = 0; b < 3; ++b)
        for (int l = 0; l < 26; ++l) {
            const auto& codon =
                seq::kBackTranslation[std::size_t{'A'} + static_cast<std::size_t>(l)];
            t.plane[b][l] = codon[0] == 'N'
                                ? 0
                                : static_cast<unsigned char>(codon[static_cast<std::size_t>(b)]);
        }
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 3; ++b)
            for (int o = 0; o < 16; ++o) {
                const int at = 16 * k + o;
                t.weave[k][b][o] = static_cast<unsigned char>(at % 3 == b ? at / 3 : 0x80);
            }
    return t;
}
alignas(16) constexpr BackTables kBack = make_back_tables();

// Back-translation, 32 amino acids (96 output bytes) a step: three 32-entry lookups
// (two shuffles each) give the codons' first, second and third bytes as planes,
// and nine shuffles weave the planes into codon order. Gain: 150 aa 120 -> 79 ns a
// call; 333,333 aa 296 -> 59 us.
MARKUP_AVX2 void back_translate3_avx2(const unsigned char* aa, std::size_t n,
                                      const unsigned char* unknown, char* out) {
    if (n < 32) return back_translate3_plain(aa, n, unknown, out);
    __m256i lo[3], hi[3], other[3], weave[3][3];
    for (int b = 0; b < 3; ++b) {
        const unsigned char (&pl)[32] = kBack.plane[b];
        lo[b] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pl)));
        hi[b] =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pl + 16)));
        other[b] = _mm256_set1_epi8(static_cast<char>(unknown[b]));
        for (int k = 0; k < 3; ++k)
            weave[k][b] = lanes(kBack.weave[k][b]);
    }
    const auto step = [&](std::size_t i) MARKUP_AVX2 {
        const __m256i idx = _mm256_sub_epi8(load(aa + i), _mm256_set1_epi8('A'));
        const __m256i letter = _mm256_cmpeq_epi8(_mm256_min_epu8(idx, _mm256_set1_epi8(25)), idx);
        const __m256i upper16 = _mm256_slli_epi16(idx, 3);  // index bit 4 into each byte's bit 7
        __m256i plane[3];
        for (int b = 0; b < 3; ++b)
            plane[b] = _mm256_blendv_epi8(_mm256_shuffle_epi8(lo[b], idx),
                                          _mm256_shuffle_epi8(hi[b], idx), upper16);
        const __m256i known =
            _mm256_andnot_si256(_mm256_cmpeq_epi8(plane[0], _mm256_setzero_si256()), letter);
        for (int b = 0; b < 3; ++b)
            plane[b] = _mm256_blendv_epi8(other[b], plane[b], known);
        __m256i v[3];
        for (int k = 0; k < 3; ++k)
            v[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(plane[0], weave[k][0]),
                                                   _mm256_shuffle_epi8(plane[1], weave[k][1])),
                                   _mm256_shuffle_epi8(plane[2], weave[k][2]));
        // Lane 0 holds output bytes 0..47, lane 1 bytes 48..95.
        auto* o = reinterpret_cast<__m256i*>(out + 3 * i);
        _mm256_storeu_si256(o, _mm256_permute2x128_si256(v[0], v[1], 0x20));
        _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(v[2], v[0], 0x30));
        _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(v[1], v[2], 0x31));
    };
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        step(i);
    if (i < n) step(n - 32);  // overlaps the previous step: same bytes again
}

// Rank of target residues, 32 columns a count, the last column found by depositing
// one bit into the final mask. Gain, with the residue count below: project_region
// on 470-column pairs 387 -> 191 ns a call; aln_identity: see the identity count.
MARKUP_AVX2 std::size_t nth_residue_avx2(const unsigned char* t, std::size_t n,
                                         std::uint64_t rank) {
    if (n < 32) return nth_residue_plain(t, n, rank);
    const __m256i gap = _mm256_set1_epi8('-');
    const auto residues = [&](std::size_t i) MARKUP_AVX2 {
        return ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load(t + i), gap)));
    };
    std::uint64_t seen = 0;
    std::size_t i = 0;
    std::uint32_t m = 0;
    for (;; i += 32) {
        if (i + 32 > n) {
            // The last, partial step: the final 32 columns, less those already counted.
            if (i == n) return n;
            m = residues(n - 32) & (~0u << (i - (n - 32)));
            i = n - 32;
        } else {
            m = residues(i);
        }
        const auto count = static_cast<std::uint64_t>(__builtin_popcount(m));
        if (seen + count > rank) break;
        seen += count;
        if (i + 32 == n) return n;
    }
    // Column of the (rank - seen)-th set bit: deposit a single bit into the mask.
    const std::uint32_t bit = _pdep_u32(1u << (rank - seen), m);
    return i + static_cast<std::size_t>(__builtin_ctz(bit));
}

// Residue count, 32 columns a step: query positions for project_region, and the
// stitcher's jumps to unclaimed columns (merge_alignment, 20 reads: 8.99 -> 7.87 us).
MARKUP_AVX2 std::size_t count_residues_avx2(const unsigned char* t, std::size_t n) {
    const __m256i gap = _mm256_set1_epi8('-');
    std::size_t c = 0, i = 0;
    for (; i + 32 <= n; i += 32)
        c += static_cast<std::size_t>(__builtin_popcount(~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load(t + i), gap)))));
    return c + count_residues_plain(t + i, n - i);
}

// Identity counts, 32 columns a step: gap test, case fold, compare, popcount.
// Gain, with the residue rank above: aln_identity on 470-column pairs 386 -> 145 ns
// a call.
MARKUP_AVX2 void identity_counts_avx2(const unsigned char* q, const unsigned char* t, std::size_t n,
                                      std::int64_t& covered, std::int64_t& same) {
    if (n < 32) return identity_counts_plain(q, t, n, covered, same);
    const __m256i gap = _mm256_set1_epi8('-');
    std::int64_t c = 0, s = 0;
    const auto step = [&](std::size_t i, std::uint32_t keep) MARKUP_AVX2 {
        const __m256i tv = load(t + i);
        const auto residue =
            ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(tv, gap))) & keep;
        const auto eq = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(fold32(load(q + i)), fold32(tv))));
        c += __builtin_popcount(residue);
        s += __builtin_popcount(residue & eq);
    };
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        step(i, ~0u);
    // The last, partial step: the final 32 columns, less those already counted.
    if (i < n) step(n - 32, ~0u << (i - (n - 32)));
    covered = c;
    same = s;
}

const Table kAvx2{
    "avx2",
    reverse_complement_avx2,
    translate_avx2,
    stop_counts_avx2,
    back_translate3_avx2,
    common_prefix_avx2,
    common_suffix_avx2,
    d_search_avx2,
    nth_residue_avx2,
    count_residues_avx2,
    identity_counts_avx2,
};

bool cpu_has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
}

#endif  // MARKUP_X86_KERNELS

const Table* g_active = &kPlain;

}  // namespace

const Table& scalar() noexcept {
    return kPlain;
}

const Table* vector() noexcept {
#if MARKUP_X86_KERNELS
    static const bool has = cpu_has_avx2();
    return has ? &kAvx2 : nullptr;
#else
    return nullptr;
#endif
}

void select(bool force_scalar) noexcept {
    const Table* v = vector();
    g_active = (force_scalar || v == nullptr) ? &kPlain : v;
}

const Table& active() noexcept {
    return *g_active;
}

}  // namespace markup::kernels
