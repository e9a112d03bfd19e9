/*
 * Gathers V sequences into clusters, locus by locus, in one greedy pass. Each sequence gets from
 * the seed index one offset per representative it shares a 12-mer with, is priced at that offset,
 * and either joins the representative with the lowest bound or becomes a new one whose seeds later
 * sequences can find. Sequences shorter than 12 bases share no seed and so stay alone.
 */
#include "reads/v_clusters.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace markup::reads {

namespace {

// The bounds hold only for read scores that use these same values.
constexpr int kMatch = 2, kMismatch = -3;
constexpr std::size_t kSeed = 12;  // the offset is voted by shared 12-mers

// Per 12-mer of the representatives so far, each holder and the 12-mer's first
// position in it.
using SeedIndex = std::unordered_map<std::string_view, std::vector<std::pair<std::uint32_t, int>>>;

// The keys are views into rep, so its text must outlive the index. Checking the last holder is
// enough because one representative's seeds are all added before the next one's.
void add_seeds(SeedIndex& index, std::string_view rep, std::uint32_t id) {
    for (std::size_t p = 0; p + kSeed <= rep.size(); ++p) {
        auto& holders = index[rep.substr(p, kSeed)];
        if (holders.empty() || holders.back().first != id)
            holders.emplace_back(id, static_cast<int>(p));
    }
}

// Per representative sharing a 12-mer, the offset (its position - the member's) most
// shared 12-mers vote for, the nearer to 0 on equal votes.
std::map<std::uint32_t, int> offsets(const SeedIndex& index, std::string_view member) {
    std::map<std::pair<std::uint32_t, int>, int> votes;
    for (std::size_t p = 0; p + kSeed <= member.size(); ++p)
        if (auto at = index.find(member.substr(p, kSeed)); at != index.end())
            for (auto [id, pos] : at->second)
                ++votes[{id, pos - static_cast<int>(p)}];
    std::map<std::uint32_t, int> best, most;
    for (const auto& [key, n] : votes) {
        auto [id, d] = key;
        auto [it, fresh] = most.emplace(id, n);
        if (fresh || n > it->second || (n == it->second && std::abs(d) < std::abs(best[id]))) {
            it->second = n;
            best[id] = d;
        }
    }
    return best;
}

// Two mismatches and one base past an end of rep give 2 * 5 + 2 = 12. Bases of rep that member
// does not reach cost nothing, so swapping the two can change the result.
int bound_at(std::string_view member, std::string_view rep, int offset) {
    const int n = static_cast<int>(member.size()), r = static_cast<int>(rep.size());
    int bound = 0;
    for (int p = 0; p < n; ++p) {
        const int q = p + offset;
        if (q < 0 || q >= r)
            bound += kMatch;  // cut from the carried alignment
        else if (member[static_cast<std::size_t>(p)] != rep[static_cast<std::size_t>(q)])
            bound += kMatch - kMismatch;
    }
    return bound;
}

}  // namespace

int VClusters::ungapped_bound(const std::string& member, const std::string& rep) {
    SeedIndex index;
    add_seeds(index, rep, 0);
    const auto found = offsets(index, member);
    return found.empty() ? -1 : bound_at(member, rep, found.begin()->second);
}

VClusters::VClusters(const std::vector<std::string>& sequences,
                     const std::vector<std::uint32_t>& loci, int radius)
    : where_(sequences.size()) {
    // Longest first: a longer allele covers the partial ones at no cost of length.
    std::vector<std::uint32_t> order(sequences.size());
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return sequences[a].size() > sequences[b].size();
    });
    std::vector<SeedIndex> seeds;
    for (std::uint32_t g : order) {
        const std::uint32_t locus = loci[g];
        if (by_locus_.size() <= locus) {
            by_locus_.resize(std::size_t{locus} + 1);
            seeds.resize(std::size_t{locus} + 1);
        }
        auto& clusters = by_locus_[locus];
        // Starting one above radius lets a bound equal to radius join; on equal bounds the earlier
        // cluster stays, and at left at clusters.size() means none was near enough.
        int nearest = radius + 1;
        std::size_t at = clusters.size();
        for (auto [c, offset] : offsets(seeds[locus], sequences[g]))
            if (const int b = bound_at(sequences[g], sequences[clusters[c].rep], offset);
                b < nearest) {
                nearest = b;
                at = c;
            }
        if (at == clusters.size()) {
            // Only representatives are indexed, under their cluster's index rather than the
            // group's, so each member's bound is measured directly against its representative.
            add_seeds(seeds[locus], sequences[g], static_cast<std::uint32_t>(at));
            clusters.push_back(Cluster{g, {}});
        } else {
            clusters[at].members.push_back(Member{g, nearest});
        }
        where_[g] = {locus, static_cast<std::uint32_t>(at)};
    }
}

// The empty list is static because a reference to it is returned.
const std::vector<VClusters::Cluster>& VClusters::of_locus(std::uint32_t locus) const {
    static const std::vector<Cluster> none;
    return locus < by_locus_.size() ? by_locus_[locus] : none;
}

}  // namespace markup::reads
