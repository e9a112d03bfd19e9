// The byte kernels behind the sequence tools and the D search, each in a plain
// version and, on x86-64, an AVX2 version picked at run time. Both versions of
// a kernel give the same result for every input; kernels.cpp says what each
// vector version buys. No Python in here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace markup::kernels {

/// Best gapless local alignment: score and 0-based inclusive offsets in the
/// interior and in the D germline; {0, -1, -1, -1, -1} when no segment scores.
struct DHit {
    std::int64_t score, i_start, i_end, d_start, d_end;
};

/// One implementation of every kernel.
struct Table {
    const char* name;
    /// out[i] = uppercase complement of s[n - 1 - i]; non-ACGT bytes give 'N'.
    void (*reverse_complement)(const unsigned char* s, std::size_t n, char* out);
    /// out[i] = amino acid of the codon s[3i..3i+2], 'X' when it holds a non-base byte.
    void (*translate)(const unsigned char* s, std::size_t codons, char* out);
    /// stops[f] = stop codons (TAA, TAG, TGA in any case) at positions p = f mod 3, p + 3 <= n.
    void (*stop_counts)(const unsigned char* s, std::size_t n, std::size_t stops[3]);
    /// out[3i..3i+2] = the codon kept for amino acid aa[i], or unknown[0..2] when aa[i]
    /// is not an uppercase standard amino acid.
    void (*back_translate3)(const unsigned char* aa, std::size_t n, const unsigned char* unknown,
                            char* out);
    /// Leading bytes that a[0..n) and b[0..n) share.
    std::size_t (*common_prefix)(const unsigned char* a, const unsigned char* b, std::size_t n);
    /// Trailing bytes that a[0..n) and b[0..n) share.
    std::size_t (*common_suffix)(const unsigned char* a, const unsigned char* b, std::size_t n);
    /// Best gapless local alignment (+1/-1, ASCII case folded) of d in interior; the
    /// first diagonal (lowest interior - D offset) and first end on it win ties.
    DHit (*d_search)(const unsigned char* interior, std::size_t li, const unsigned char* d,
                     std::size_t ld);
    /// Index of the target residue (a byte other than '-') of 0-based rank `rank` in
    /// t[0..n), or n when there are not that many.
    std::size_t (*nth_residue)(const unsigned char* t, std::size_t n, std::uint64_t rank);
    /// Bytes other than '-' in t[0..n).
    std::size_t (*count_residues)(const unsigned char* t, std::size_t n);
    /// Over columns [0, n): columns whose target byte is not '-', and those of them
    /// whose ASCII case-folded bytes agree.
    void (*identity_counts)(const unsigned char* q, const unsigned char* t, std::size_t n,
                            std::int64_t& covered, std::int64_t& same);
};

/// The plain version of every kernel, on every architecture.
const Table& scalar() noexcept;

/// The AVX2 version, or nullptr when this build or this processor has none.
const Table* vector() noexcept;

/// The version in use: the vector one where there is one, unless `force_scalar`.
/// The module calls this once, at import, before any kernel runs.
void select(bool force_scalar) noexcept;

/// The version that select() chose (the plain one before any select()).
const Table& active() noexcept;

}  // namespace markup::kernels
