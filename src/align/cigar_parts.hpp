// A CIGAR as the audit compares it: its leading and trailing clips and skips apart
// from its body, whose runs of M, = and X are merged into M so that two bodies
// compare as text. No Python in here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace markup::align {

struct CigarParts {
    std::int64_t lead_s = 0, lead_n = 0;           ///< the leading S and N operations' letters
    std::int64_t lead_d = 0, trail_d = 0;          ///< a D at the body's edge: skipped germline
    std::optional<std::int64_t> trail_s, trail_n;  ///< none without such an operation
    bool eq_x = false;                             ///< the body writes = or X
    bool n_first = false;  ///< an N before the first S, both with letters, in the lead
    std::optional<std::int64_t> matches;  ///< the = letters, when the body writes = or X
    std::string body;  ///< e.g. 12M1D40M: other operations as the text writes them
    std::int64_t body_m = 0, body_i = 0, body_d = 0;  ///< the body's M, I and D letters

    /// The query letters the body spans (M and I; M and D when its I and D are swapped).
    std::int64_t query_letters(bool swapped = false) const noexcept {
        return body_m + (swapped ? body_d : body_i);
    }
};

/// The largest count, and sum of counts, a CIGAR may hold: past any sequence's length.
inline constexpr std::int64_t kMaxCigarLetters = std::int64_t{1} << 40;

/// The parts of a run of operations (ASCII digits, then one of MIDNSHP=X); none for an
/// empty text, any other letter, or a count or sum past kMaxCigarLetters.
std::optional<CigarParts> read_cigar(std::string_view text);

}  // namespace markup::align
