#include "reads/scaffold.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace markup::reads {

void GroupInfo::check() const {
    const auto n = static_cast<std::int64_t>(sequence.size());
    bool ok = n > 0 && n <= std::numeric_limits<std::int32_t>::max() && phase >= 0 && phase <= 2 &&
              (anchor == -1 || (anchor >= 0 && std::int64_t{anchor} + 3 <= n));
    for (const annotate::Region& r : regions)
        ok = ok && r.start >= 1 && r.start <= r.end && r.end <= n;
    if (!ok)
        throw std::invalid_argument("group " + call + ": values no germline set gives (length " +
                                    std::to_string(n) + ", anchor " + std::to_string(anchor) +
                                    ", phase " + std::to_string(phase) + ", or a region)");
}

namespace {

using Span = std::tuple<std::int64_t, std::int64_t, std::string_view>;  // start, end, name

// The spans as regions, in (start, end) order as a stable sort leaves them.
std::vector<annotate::Region> sorted_regions(std::vector<Span> spans) {
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<annotate::Region> regions;
    regions.reserve(spans.size());
    for (const auto& [start, end, name] : spans)
        regions.push_back(annotate::Region{std::string(name), static_cast<std::int32_t>(start),
                                           static_cast<std::int32_t>(end)});
    return regions;
}

// Whether the parts' positions lie inside their alleles and the V's phase is a codon's.
bool fits(const ScaffoldParts& parts, const GroupInfo& v, const GroupInfo* j, const GroupInfo* c) {
    const std::int64_t v_end = parts.v_end, np = parts.np, j_start = parts.j_start;
    if (v_end <= 0 || v_end > static_cast<std::int64_t>(v.sequence.size()) || np < 0 || np > 10000)
        return false;
    if (j != nullptr && (j_start <= 0 || j_start > static_cast<std::int64_t>(j->sequence.size())))
        return false;
    if (v.phase < 0 || v.phase > 2) return false;  // a codon position is 0, 1 or 2
    // A shared base: the J's last, which is the C's first, counts as the C's.
    const std::int64_t shared = parts.c_start - 1;
    return shared == 0 || (shared == 1 && j != nullptr && c != nullptr &&
                           j->sequence.back() == c->sequence.front());
}

}  // namespace

std::optional<BuiltScaffold> build_scaffold(const ScaffoldParts& parts,
                                            const std::vector<GroupInfo>& v_groups,
                                            const std::vector<GroupInfo>& j_groups,
                                            const std::vector<GroupInfo>& c_groups) {
    if (parts.v >= v_groups.size() || (parts.j && *parts.j >= j_groups.size()) ||
        (parts.c && *parts.c >= c_groups.size()))
        return std::nullopt;
    const GroupInfo& v = v_groups[parts.v];
    const GroupInfo* j = parts.j ? &j_groups[*parts.j] : nullptr;
    const GroupInfo* c = parts.c ? &c_groups[*parts.c] : nullptr;
    if (!fits(parts, v, j, c)) return std::nullopt;
    const std::int64_t v_end = parts.v_end, np = parts.np, j_start = parts.j_start;
    const std::int64_t pad = v.phase;
    const std::int64_t shared = parts.c_start - 1;
    std::vector<Span> spans;
    // The V's regions it holds up to v_end, moved by the pad.
    if (v.gapped)
        for (const annotate::Region& r : v.regions)
            if (r.end <= v_end) spans.emplace_back(r.start + pad, r.end + pad, r.name);
    // The junction and the regions after it.
    std::string seq = v.sequence.substr(0, static_cast<std::size_t>(v_end));
    seq.append(static_cast<std::size_t>(np), 'N');
    const std::int64_t j_first = v_end + np + 1;
    std::int64_t j_last = j_first;
    if (j != nullptr) {
        seq += std::string_view(j->sequence).substr(static_cast<std::size_t>(j_start - 1));
        j_last = static_cast<std::int64_t>(seq.size()) - shared;
        const std::int64_t cys = v.anchor, motif = j->anchor;
        if (cys >= 0 && cys + 3 <= v_end && motif >= 0 && motif >= j_start - 1) {
            const std::int64_t w = j_first + motif - (j_start - 1);  // the W/F codon
            // CDR3 and FWR4 follow from the anchors, with IMGT gaps or without.
            spans.emplace_back(cys + 1 + pad, w + 2 + pad, "junction");
            if (w - 1 >= cys + 4) spans.emplace_back(cys + 4 + pad, w - 1 + pad, "cdr3");
            spans.emplace_back(w + pad, j_last + pad, "fwr4");
        }
    } else {
        seq += 'N';  // no J: a one-base stand-in that no query residue aligns to
    }
    if (c != nullptr) seq += std::string_view(c->sequence).substr(static_cast<std::size_t>(shared));
    try {
        BuiltScaffold out{
            annotate::Scaffold{parts.name, v.locus, parts.v_call, parts.j_call, parts.c_call,
                               static_cast<std::int32_t>(v_end + pad),
                               static_cast<std::int32_t>(j_first + pad),
                               static_cast<std::int32_t>(j_last + pad),
                               std::string(static_cast<std::size_t>(pad), 'N') + seq,
                               annotate::RegionLayout(sorted_regions(std::move(spans)))},
            parts.v, static_cast<std::int32_t>(j != nullptr ? j_start - 1 : 0),
            static_cast<std::int32_t>(pad), static_cast<std::int32_t>(v_end)};
        out.scaffold.check();
        return out;
    } catch (const std::invalid_argument&) {  // a region or a scaffold its checks refuse
        return std::nullopt;
    }
}

}  // namespace markup::reads
