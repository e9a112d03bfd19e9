// Helpers over alignment rows and their texts, shared by the query rows and the
// completion of annotate rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace markup::reads {

// A stretch of a text as a slice s[a:b] reads it: negative ends count from its end,
// both are clamped to the text, and an end before the start gives nothing.
inline std::string_view slice(std::string_view s, std::int64_t a, std::int64_t b) {
    const auto n = static_cast<std::int64_t>(s.size());
    auto clamp = [n](std::int64_t x) {
        if (x < 0) x += n;
        return std::clamp<std::int64_t>(x, 0, n);
    };
    a = clamp(a);
    b = clamp(b);
    if (b <= a) return {};
    return s.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
}

// The column of the k-th residue (0-based) of an alignment row, or -1 past its last.
class Columns {
  public:
    explicit Columns(std::string_view row) : size_(static_cast<std::int64_t>(row.size())) {
        for (std::size_t at = row.find('-'); at != std::string_view::npos;
             at = row.find('-', at + 1))
            gaps_.push_back(static_cast<std::int64_t>(at));
    }
    std::int64_t of(std::int64_t k) const {
        std::int64_t col = k;
        for (std::int64_t g : gaps_) {  // ascending: each gap before the column shifts it
            if (g > col) break;
            ++col;
        }
        return col < size_ ? col : -1;
    }

  private:
    std::int64_t size_;
    std::vector<std::int64_t> gaps_;
};

}  // namespace markup::reads
