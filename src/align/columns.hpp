// Conventions shared by the walks over a gapped alignment pair.
#pragma once

namespace markup::align {

/// The only gap byte; every other byte of a row is a residue.
inline constexpr char kGap = '-';

/// ASCII upper-casing by arithmetic: no locale, bytes outside a-z unchanged.
inline constexpr char upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

}  // namespace markup::align
