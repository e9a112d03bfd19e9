/*
 * Reads a scaffold name back into group indices and positions, using a table from allele name to
 * segment and group that the constructor fills once from the germline set. A name is cut at '+',
 * its numbers are parsed, and only then are its calls looked up in the table. The first piece that
 * does not parse or match ends the reading with nothing. Positions are not held against allele
 * lengths here.
 */
#include "reads/scaffold_names.hpp"

#include <limits>
#include <vector>

namespace markup::reads {
namespace {

// Empty pieces are kept, so the result holds at least one: "a,,b" gives three and an empty text
// gives one empty piece. The pieces are views into text and live no longer than it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(sep, from);
        out.push_back(text.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// A decimal number (an optional sign, then ASCII digits) that fits 64 bits.
std::optional<std::int64_t> number(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the smallest value.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Division truncates toward zero, so this refuses a step below lowest before it can
        // overflow: after 922337203685477580 a digit 8 passes and lands on lowest, a digit 9 does
        // not.
        if (v < (lowest + digit) / 10) return std::nullopt;
        v = v * 10 - digit;
    }
    // The smallest value has no positive counterpart, and negating it would overflow.
    if (!negative && v == lowest) return std::nullopt;
    return negative ? v : -v;
}

// A call and a position after its last ':'; nothing without one.
std::optional<std::pair<std::string_view, std::int64_t>> at(std::string_view part) {
    const std::size_t colon = part.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto n = number(part.substr(colon + 1));
    if (!n) return std::nullopt;
    return std::make_pair(part.substr(0, colon), *n);
}

}  // namespace

ScaffoldNames::ScaffoldNames(const GermlineSet& set) {
    const std::pair<const std::vector<GroupInfo>*, Segment> segments[] = {
        {&set.v, Segment::v}, {&set.j, Segment::j}, {&set.c, Segment::c}};
    for (const auto& [groups, segment] : segments)
        for (std::size_t i = 0; i < groups->size(); ++i)
            for (std::string_view name : split((*groups)[i].call, ','))
                // As the package's names: a later group's allele of the same name wins.
                alleles_.insert_or_assign(std::string(name),
                                          std::make_pair(segment, static_cast<std::uint32_t>(i)));
}

// Each name must be known and of the segment, or the whole call is refused; the index is that of
// the first name, and the other names' groups are not compared with it.
std::optional<std::uint32_t> ScaffoldNames::group(std::string_view calls, Segment segment) const {
    std::optional<std::uint32_t> first;
    for (std::string_view name : split(calls, ',')) {
        const auto found = alleles_.find(name);
        if (found == alleles_.end() || found->second.first != segment) return std::nullopt;
        if (!first) first = found->second.second;
    }
    return first;
}

std::optional<ScaffoldParts> ScaffoldNames::parts(std::string_view name) const {
    const std::vector<std::string_view> p = split(name, '+');
    if (p.size() < 2 || p.size() > 4) return std::nullopt;
    const auto v = at(p[0]);
    const auto np = number(p[1]);
    if (!v || !np) return std::nullopt;
    ScaffoldParts out;
    out.name = std::string(name);
    out.v_call = std::string(v->first);
    out.v_end = v->second;
    out.np = *np;
    if (p.size() >= 3) {
        const auto j = at(p[2]);
        if (!j) return std::nullopt;
        out.j_call = std::string(j->first);
        out.j_start = j->second;
    }
    std::string_view c_call = p.size() == 4 ? p[3] : std::string_view();
    if (c_call.find(':') != std::string_view::npos) {
        const auto c = at(c_call);
        if (!c) return std::nullopt;
        c_call = c->first;
        out.c_start = c->second;
    }
    out.c_call = std::string(c_call);
    const auto vg = group(out.v_call, Segment::v);
    if (!vg) return std::nullopt;
    out.v = *vg;
    // An empty call with a position, as in a third part ":1", leaves j unset, which is how a name
    // can carry a C without a J.
    if (!out.j_call.empty()) {
        out.j = group(out.j_call, Segment::j);
        if (!out.j) return std::nullopt;
    }
    if (!c_call.empty()) {
        out.c = group(c_call, Segment::c);
        if (!out.c) return std::nullopt;
    }
    if (out.c_start != 1 && out.c_start != 2) return std::nullopt;
    return out;
}

}  // namespace markup::reads
