// Sequence tools over byte strings: translation, frame detection, reverse
// complement, back-translation, common prefix and suffix. No Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace markup::seq {

/// Amino acids of the codons from `frame` on (negative: 0); non-ACGT codons 'X'.
std::string translate(std::string_view nt, std::int32_t frame);

/// Length of translate(nt, frame) for a string of n bytes.
std::size_t translated_length(std::size_t n, std::int32_t frame) noexcept;

/// translate(nt, frame) written to out[0, translated_length(nt.size(), frame)).
void translate_into(std::string_view nt, std::int32_t frame, char* out) noexcept;

/// Frame 0, 1 or 2 with the fewest stop codons; the lowest frame wins ties.
std::int32_t detect_coding_frame(std::string_view nt);

/// Uppercase reverse complement; every non-ACGT byte becomes 'N'.
std::string reverse_complement(std::string_view nt);

/// reverse_complement(nt) written to out[0, nt.size()).
void reverse_complement_into(std::string_view nt, char* out) noexcept;

/// One fixed codon per uppercase amino acid; `unknown` for every other byte.
std::string back_translate(std::string_view aa, std::string_view unknown);

/// back_translate(aa, unknown) for a three-byte `unknown`, written to out[0, 3 * aa.size()).
void back_translate3_into(std::string_view aa, std::string_view unknown, char* out) noexcept;

/// Number of leading bytes the two strings share.
std::uint64_t common_prefix(std::string_view a, std::string_view b) noexcept;

/// Number of trailing bytes the two strings share.
std::uint64_t common_suffix(std::string_view a, std::string_view b) noexcept;

}  // namespace markup::seq
