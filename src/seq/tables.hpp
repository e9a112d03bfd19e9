// Constant code tables of the sequence tools, laid down at compile time so that
// every reader turns a byte (or a codon) into its meaning with one indexed read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace markup::seq {

/// Entry of the nucleotide index table for a byte that is not A, C, G or T.
inline constexpr std::uint8_t kNotBase = 255;

namespace detail {

constexpr std::array<std::uint8_t, 256> make_nt_index() {
    std::array<std::uint8_t, 256> t{};
    for (auto& e : t)
        e = kNotBase;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}

constexpr std::array<char, 256> make_complement() {
    std::array<char, 256> t{};
    for (auto& e : t)
        e = 'N';
    t['A'] = t['a'] = 'T';
    t['T'] = t['t'] = 'A';
    t['G'] = t['g'] = 'C';
    t['C'] = t['c'] = 'G';
    return t;
}

constexpr std::array<char, 64> first_64(const char (&text)[65]) {
    std::array<char, 64> t{};
    for (int i = 0; i < 64; ++i)
        t[static_cast<std::size_t>(i)] = text[i];
    return t;
}

inline constexpr char kAminoAcids[] = "ARNDCQEGHILKMFPSTWYV";
inline constexpr const char* kCodons[20] = {"GCC", "AGG", "AAC", "GAC", "TGC", "CAG", "GAG",
                                            "GGC", "CAC", "ATC", "CTG", "AAG", "ATG", "TTC",
                                            "CCC", "AGC", "ACC", "TGG", "TAC", "GTG"};

constexpr std::array<std::array<char, 4>, 128> make_back_translation() {
    std::array<std::array<char, 4>, 128> t{};
    for (auto& e : t)
        e = {'N', 'N', 'N', '\0'};
    for (int j = 0; j < 20; ++j) {
        auto& e = t[static_cast<unsigned char>(kAminoAcids[j])];
        e = {kCodons[j][0], kCodons[j][1], kCodons[j][2], '\0'};
    }
    return t;
}

}  // namespace detail

/// Nucleotide index: A/a 0, C/c 1, G/g 2, T/t 3, every other byte kNotBase.
inline constexpr std::array<std::uint8_t, 256> kNtIndex = detail::make_nt_index();

/// Uppercase complement of every byte; anything but A, C, G, T (either case) gives 'N'.
inline constexpr std::array<char, 256> kComplement = detail::make_complement();

/// Standard genetic code in base order A, C, G, T: codon (i1, i2, i3) sits at 16*i1 + 4*i2 + i3.
inline constexpr std::array<char, 64> kGeneticCode =
    detail::first_64("KNKNTTTTRSRSIIMIQHQHPPPPRRRRLLLLEDEDAAAAGGGGVVVV*Y*YSSSS*CWCLFLF");

/// One codon per uppercase standard amino acid, "NNN" for every other byte below 128.
inline constexpr std::array<std::array<char, 4>, 128> kBackTranslation =
    detail::make_back_translation();

}  // namespace markup::seq
