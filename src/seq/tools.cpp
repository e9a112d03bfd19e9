// Sequence tools: tight loops over the constant tables, each result allocated once.
#include "seq/tools.hpp"

#include <algorithm>
#include <cstddef>

#include "seq/tables.hpp"

namespace markup::seq {
namespace {

// Amino acid of the codon at p, 'X' when any of its bytes is not a base.
inline char decode_codon(const unsigned char* p) noexcept {
    const unsigned a = kNtIndex[p[0]];
    const unsigned b = kNtIndex[p[1]];
    const unsigned c = kNtIndex[p[2]];
    const char aa = kGeneticCode[((a << 4) | (b << 2) | c) & 63u];
    return ((a | b | c) & 0x80u) ? 'X' : aa;
}

inline const unsigned char* bytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string translate(std::string_view nt, std::int32_t frame) {
    const std::size_t n = nt.size();
    // Compared as unsigned sizes, so a frame near the 32-bit limit cannot overflow.
    const std::size_t start = frame > 0 ? static_cast<std::size_t>(frame) : 0;
    if (n < 3 || start > n - 3) return {};
    const std::size_t count = (n - start) / 3;
    std::string out(count, '\0');
    const unsigned char* p = bytes(nt) + start;
    for (std::size_t i = 0; i < count; ++i, p += 3) out[i] = decode_codon(p);
    return out;
}

std::int32_t detect_coding_frame(std::string_view nt) {
    const std::size_t n = nt.size();
    const unsigned char* s = bytes(nt);
    std::int32_t best_frame = 0;
    std::size_t best_count = 0;
    bool have_best = false;
    for (std::int32_t f = 0; f < 3; ++f) {
        std::size_t stops = 0;
        for (std::size_t p = static_cast<std::size_t>(f); p + 3 <= n; p += 3)
            stops += decode_codon(s + p) == '*';
        if (!have_best || stops < best_count) {
            best_frame = f;
            if (stops == 0) return f;
            best_count = stops;
            have_best = true;
        }
    }
    return best_frame;
}

std::string reverse_complement(std::string_view nt) {
    const std::size_t n = nt.size();
    std::string out(n, 'N');
    const unsigned char* s = bytes(nt);
    for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = kComplement[s[i]];
    return out;
}

std::string back_translate(std::string_view aa, std::string_view unknown) {
    std::string out;
    out.reserve(3 * aa.size());
    for (const char ch : aa) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 128 && kBackTranslation[c][0] != 'N')
            out.append(kBackTranslation[c].data(), 3);
        else
            out.append(unknown);
    }
    return out;
}

std::uint64_t common_prefix(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    const auto stop = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
    return static_cast<std::uint64_t>(stop.first - a.begin());
}

std::uint64_t common_suffix(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    const auto stop = std::mismatch(a.rbegin(), a.rbegin() + static_cast<std::ptrdiff_t>(n), b.rbegin());
    return static_cast<std::uint64_t>(stop.first - a.rbegin());
}

}  // namespace markup::seq
