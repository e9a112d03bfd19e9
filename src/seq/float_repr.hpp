// The text Python's repr() gives a float: the one writer of decimal floats for
// every output, so an identity reads the same in a row built natively or not.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace markup::seq {

/// Room enough for any float_repr text.
inline constexpr std::size_t kFloatReprMax = 32;

namespace float_detail {

// Python's words for a value that is not finite, or nullptr for a finite one.
inline const char* nonfinite_word(double x) noexcept {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    return nullptr;
}

// The shortest digits that round-trip a finite double, without sign or point:
// value = 0.digits * 10^(exp10 + 1).
struct ShortestDigits {
    bool negative = false;
    char digits[32] = {};  // the first nd are set
    std::size_t nd = 0;
    int exp10 = 0;
};

inline ShortestDigits shortest_digits(double x) {
    char sci[64];
    const char* sci_end =
        std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
    // sci: [-]d[.ddd]e(+|-)XX
    const char* p = sci;
    ShortestDigits out;
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    for (; *p != 'e'; ++p)
        if (*p != '.') out.digits[out.nd++] = *p;
    std::from_chars(p[1] == '+' ? p + 2 : p + 1, sci_end, out.exp10);
    return out;
}

// d.ddde+XX, with at least two exponent digits.
inline char* write_exponent_form(const ShortestDigits& sd, char* o) {
    *o++ = sd.digits[0];
    if (sd.nd > 1) {
        *o++ = '.';
        std::memcpy(o, sd.digits + 1, sd.nd - 1);
        o += sd.nd - 1;
    }
    *o++ = 'e';
    *o++ = sd.exp10 < 0 ? '-' : '+';
    const int mag = sd.exp10 < 0 ? -sd.exp10 : sd.exp10;
    if (mag < 10) *o++ = '0';
    return std::to_chars(o, o + 4, mag).ptr;
}

// Plain decimals, with ".0" on an integral value.
inline char* write_positional_form(const ShortestDigits& sd, char* o) {
    const int decpt = sd.exp10 + 1;  // value = 0.digits * 10^decpt
    const auto ndigits = static_cast<int>(sd.nd);
    if (decpt <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -decpt; ++i)
            *o++ = '0';
        std::memcpy(o, sd.digits, sd.nd);
        return o + sd.nd;
    }
    if (decpt < ndigits) {
        std::memcpy(o, sd.digits, static_cast<std::size_t>(decpt));
        o += decpt;
        *o++ = '.';
        std::memcpy(o, sd.digits + decpt, sd.nd - static_cast<std::size_t>(decpt));
        return o + (ndigits - decpt);
    }
    std::memcpy(o, sd.digits, sd.nd);
    o += sd.nd;
    for (int i = ndigits; i < decpt; ++i)
        *o++ = '0';
    *o++ = '.';
    *o++ = '0';
    return o;
}

}  // namespace float_detail

/// repr() of a float into `out` (kFloatReprMax bytes): the shortest digits that
/// round-trip, laid out as Python does (positional for decimal exponents -4..16,
/// else d.ddde+XX; ".0" on integral values). Returns the length.
inline std::size_t float_repr(double x, char* out) {
    namespace fd = float_detail;
    if (const char* word = fd::nonfinite_word(x)) {
        const std::string_view w(word);
        std::copy(w.begin(), w.end(), out);
        return w.size();
    }
    const fd::ShortestDigits sd = fd::shortest_digits(x);
    char* o = out;
    if (sd.negative) *o++ = '-';
    const int decpt = sd.exp10 + 1;
    o = decpt <= -4 || decpt > 16 ? fd::write_exponent_form(sd, o)
                                  : fd::write_positional_form(sd, o);
    return static_cast<std::size_t>(o - out);
}

}  // namespace markup::seq
