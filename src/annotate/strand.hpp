// The reverse strand of a read or query: IUPAC codes are complemented (R and Y, K and M,
// B and V, D and H swap; S, W and N are their own), so an ambiguous base keeps what it
// says on the other strand. No Python in here.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace markup::annotate {

namespace detail {
constexpr std::array<char, 256> make_strand_complement() {
    std::array<char, 256> table{};
    for (char& c : table)
        c = 'N';
    constexpr std::string_view from = "ACGTRYKMBVDHSWN";
    constexpr std::string_view to = "TGCAYRMKVBHDSWN";
    for (std::size_t i = 0; i < from.size(); ++i) {
        table[static_cast<unsigned char>(from[i])] = to[i];
        table[static_cast<unsigned char>(from[i] - 'A' + 'a')] = to[i];
    }
    return table;
}
}  // namespace detail

/// Uppercase complement of every byte: IUPAC codes as above, any other byte 'N'.
inline constexpr std::array<char, 256> kStrandComplement = detail::make_strand_complement();

/// The uppercase reverse complement of nt, IUPAC codes complemented.
inline std::string reverse_strand(std::string_view nt) {
    std::string out(nt.size(), 'N');
    for (std::size_t i = 0; i < nt.size(); ++i)
        out[nt.size() - 1 - i] = kStrandComplement[static_cast<unsigned char>(nt[i])];
    return out;
}

}  // namespace markup::annotate
