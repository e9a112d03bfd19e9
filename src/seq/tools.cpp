// Sequence tools: the byte loops are the kernels' (seq/kernels.hpp); each result is
// allocated once, or written straight into storage the caller provides.
#include "seq/tools.hpp"

#include <algorithm>
#include <cstddef>

#include "seq/kernels.hpp"
#include "seq/tables.hpp"

namespace markup::seq {
namespace {

inline const unsigned char* bytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::size_t translated_length(std::size_t n, std::int32_t frame) noexcept {
    // Compared as unsigned sizes, so a frame near the 32-bit limit cannot overflow.
    const std::size_t start = frame > 0 ? static_cast<std::size_t>(frame) : 0;
    // The n < 3 test comes first because n - 3 would wrap around for shorter input. With n = 9,
    // frame 1 gives (9 - 1) / 3 = 2 codons, while frame 7 exceeds 6 and gives 0.
    if (n < 3 || start > n - 3) return 0;
    return (n - start) / 3;
}

void translate_into(std::string_view nt, std::int32_t frame, char* out) noexcept {
    const std::size_t count = translated_length(nt.size(), frame);
    // Returning here keeps a frame beyond the end of nt from being added to the pointer below.
    if (count == 0) return;
    kernels::active().translate(bytes(nt) + (frame > 0 ? frame : 0), count, out);
}

std::string translate(std::string_view nt, std::int32_t frame) {
    std::string out(translated_length(nt.size(), frame), '\0');
    translate_into(nt, frame, out.data());
    return out;
}

std::int32_t detect_coding_frame(std::string_view nt) {
    std::size_t stops[3];
    kernels::active().stop_counts(bytes(nt), nt.size(), stops);
    std::int32_t best = 0;
    // The strict comparison keeps the lower frame on a tie: ATGTAA has stop counts 1, 0, 0, so
    // frame 1 wins.
    for (std::int32_t f = 1; f < 3; ++f)
        if (stops[f] < stops[best]) best = f;
    return best;
}

void reverse_complement_into(std::string_view nt, char* out) noexcept {
    kernels::active().reverse_complement(bytes(nt), nt.size(), out);
}

std::string reverse_complement(std::string_view nt) {
    std::string out(nt.size(), 'N');
    reverse_complement_into(nt, out.data());
    return out;
}

// Only the pointer of unknown is passed on, not its length, so the caller must ensure it holds
// three bytes.
void back_translate3_into(std::string_view aa, std::string_view unknown, char* out) noexcept {
    kernels::active().back_translate3(bytes(aa), aa.size(), bytes(unknown), out);
}

std::string back_translate(std::string_view aa, std::string_view unknown) {
    // A three-byte unknown makes every residue take three bytes, so the output size is known up
    // front.
    if (unknown.size() == 3) {
        std::string out(3 * aa.size(), '\0');
        back_translate3_into(aa, unknown, out.data());
        return out;
    }
    std::string out;
    out.reserve(3 * aa.size());
    for (const char ch : aa) {
        const auto c = static_cast<unsigned char>(ch);
        // The range test must precede the lookup, as the table has 128 entries. No real codon in
        // it starts with N, so that letter marks a byte without one.
        if (c < 128 && kBackTranslation[c][0] != 'N')
            out.append(kBackTranslation[c].data(), 3);
        else
            out.append(unknown);
    }
    return out;
}

std::uint64_t common_prefix(std::string_view a, std::string_view b) noexcept {
    return kernels::active().common_prefix(bytes(a), bytes(b), std::min(a.size(), b.size()));
}

std::uint64_t common_suffix(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    // Skipping the longer string's extra leading bytes lines up both ends: for TTACG and AACG, n
    // is 4, a starts at its second byte, and 3 bytes match.
    return kernels::active().common_suffix(bytes(a) + (a.size() - n), bytes(b) + (b.size() - n), n);
}

}  // namespace markup::seq
