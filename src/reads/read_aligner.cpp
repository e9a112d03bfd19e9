#include "reads/read_aligner.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "align/banded.hpp"
#include "annotate/strand.hpp"
#include "reads/j_placed.hpp"
#include "reads/query_row.hpp"

namespace markup::reads {

namespace {

using Clock = std::chrono::steady_clock;

// A letter's 4-bit code (1..15), 0 outside the alphabet: eleven letters pack into 44
// bits, so a k-mer of any IUPAC letters has one key.
constexpr std::array<std::uint8_t, 256> letter_codes() {
    std::array<std::uint8_t, 256> codes{};
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        codes[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i + 1);
    return codes;
}
constexpr std::array<std::uint8_t, 256> kCodes = letter_codes();

// Reads far beyond any sequencer's length are refused before an int can overflow.
constexpr std::size_t kMaxLength = std::size_t{1} << 28;

void check_letters(std::string_view seq, const char* what) {
    if (seq.size() > kMaxLength) throw std::invalid_argument(std::string(what) + " too long");
    for (char ch : seq)
        if (auto byte = static_cast<unsigned char>(ch); kCodes[byte] == 0) {
            // The message stays text: a byte outside printable ASCII is given by number.
            std::string shown =
                byte > 32 && byte < 127 ? std::string(1, ch) : "byte " + std::to_string(byte);
            throw std::invalid_argument(std::string(what) + " holds a letter outside " +
                                        std::string(kAlphabet) + ": " + shown);
        }
}

std::uint64_t kmer_key(std::string_view seq, std::size_t p) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(Scoring::k); ++i)
        key = (key << 4U) | kCodes[static_cast<unsigned char>(seq[p + i])];
    return key;
}

// Fibonacci hashing: the top bits of the key times 2^64 / phi.
std::size_t slot_of(std::uint64_t key, std::uint32_t shift) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
}

int length(std::string_view s) {
    return static_cast<int>(s.size());
}

bool fits_trace(std::string_view query, std::string_view ref) {
    return static_cast<std::int64_t>(query.size()) * static_cast<std::int64_t>(ref.size()) <=
           ReadAligner::kTraceCells;
}

// The library takes every sequence with its length and reads no further: a window
// of a read needs no terminator.
const char* chars(std::string_view s) {
    return s.data();  // NOLINT(bugprone-suspicious-stringview-data-usage)
}

// The time spent in the library's calls, added to a counter when the scope ends.
struct LibraryClock {
    std::int64_t ns = 0;
    template <typename F>
    auto operator()(F&& call) {
        auto start = Clock::now();
        auto result = call();
        ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return result;
    }
};

thread_local LibraryClock* library_clock = nullptr;

template <typename F>
auto timed(F&& call) {
    return library_clock != nullptr ? (*library_clock)(std::forward<F>(call)) : call();
}

// What the library allocated, freed by the library's own function (library time too).
template <typename T>
struct Free {
    void (*fn)(T*) = nullptr;
    void operator()(T* p) const {
        if (p != nullptr)
            timed([&] {
                fn(p);
                return 0;
            });
    }
};
template <typename T>
using Owned = std::unique_ptr<T, Free<T>>;

VClusters clusters_of(const std::vector<GroupSeq>& v) {
    std::vector<std::string> seqs;
    std::vector<std::uint32_t> loci;
    for (const GroupSeq& g : v) {
        seqs.push_back(g.sequence);
        loci.push_back(g.locus);
    }
    return {seqs, loci, Scoring::cluster_radius};
}

}  // namespace

ReadAligner::ReadAligner(const ParasailApi& api, std::vector<GroupSeq> v, std::vector<GroupSeq> j,
                         std::vector<GroupSeq> c)
    : api_(api),
      v_(std::move(v)),
      j_(std::move(j)),
      c_(std::move(c)),
      v_clusters_(clusters_of(v_)) {
    for (const auto* groups : {&v_, &j_, &c_})
        for (const GroupSeq& g : *groups) {
            if (g.sequence.empty()) throw std::invalid_argument("germline group without sequence");
            check_letters(g.sequence, "germline sequence");
        }
    for (auto [groups, by_locus] : {std::pair{&j_, &j_by_locus_}, std::pair{&c_, &c_by_locus_}})
        for (std::size_t i = 0; i < groups->size(); ++i) {
            std::uint32_t locus = (*groups)[i].locus;
            if (by_locus->size() <= locus) by_locus->resize(std::size_t{locus} + 1);
            (*by_locus)[locus].push_back(static_cast<std::uint32_t>(i));
        }
    // k-mer -> (group, the k-mer's first position in it)
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::int32_t>>> holders;
    std::vector<std::pair<std::uint64_t, std::int32_t>> at;
    for (std::size_t i = 0; i < v_.size(); ++i) {
        const std::string& s = v_[i].sequence;
        at.clear();
        for (std::size_t p = 0; p + Scoring::k <= s.size(); ++p)
            at.emplace_back(kmer_key(s, p), static_cast<std::int32_t>(p));
        // by k-mer, the first position of each: a stable sort keeps positions ascending
        std::stable_sort(at.begin(), at.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        at.erase(std::unique(at.begin(), at.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 at.end());
        for (const auto& [key, pos] : at)
            holders[key].emplace_back(static_cast<std::uint32_t>(i), pos);
    }
    // a table of at least twice as many slots as k-mers, a power of two
    std::size_t slots = 2;
    index_shift_ = 63;
    while (slots < 2 * holders.size()) {
        slots *= 2;
        --index_shift_;
    }
    index_slots_.assign(slots, Slot{});
    for (auto& [key, groups] : holders) {
        auto first = static_cast<std::uint32_t>(index_groups_.size());
        for (const auto& [group, pos] : groups) {
            index_groups_.push_back(group);
            index_at_.push_back(pos);
        }
        std::size_t slot = slot_of(key, index_shift_);
        while (index_slots_[slot].key != 0)
            slot = (slot + 1) & (slots - 1);
        index_slots_[slot] = Slot{key, Range{first, static_cast<std::uint32_t>(groups.size())}};
    }
    sort_constants();
    matrix_ = api_.matrix_create(kAlphabetText, Scoring::match, Scoring::mismatch);
    if (matrix_ == nullptr) throw std::runtime_error("the aligner library made no matrix");
}

void ReadAligner::sort_constants() {
    c_sorted_.resize(c_by_locus_.size());
    for (std::size_t l = 0; l < c_by_locus_.size(); ++l) {
        std::vector<std::uint32_t> order = c_by_locus_[l];
        std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
            return std::tie(c_[a].sequence, a) < std::tie(c_[b].sequence, b);
        });
        for (std::size_t k = 0; k < order.size(); ++k) {
            std::size_t common = 0;
            if (k > 0) {
                const std::string& a = c_[order[k - 1]].sequence;
                const std::string& b = c_[order[k]].sequence;
                const std::size_t n = std::min(a.size(), b.size());
                while (common < n && a[common] == b[common])
                    ++common;
            }
            c_sorted_[l].emplace_back(order[k], common);
        }
    }
}

namespace {

// A C's join diagonal with the read: of the C starting 0 to 8 read bases in (past a J
// trimmed at its end) or from its second base, the diagonal with most matches over the
// first 64 bases; its matches counted over the whole stretch (up to reach bases of the C),
// so that alleles that part only further in need no alignment; and the best ungapped
// score on it, a bound the local alignment's score cannot fall below.
struct JoinDiagonal {
    int matches = 0;
    int run = 0;
};

JoinDiagonal join_diagonal(std::string_view rest, std::string_view c, std::size_t reach) {
    const auto span = static_cast<std::int64_t>(std::min<std::size_t>(rest.size(), 64));
    const auto c_len = static_cast<std::int64_t>(std::min(c.size(), reach));
    const auto r_len = static_cast<std::int64_t>(rest.size());
    auto same = [&](std::int64_t d, std::int64_t t) {
        return rest[static_cast<std::size_t>(t + d)] == c[static_cast<std::size_t>(t)];
    };
    auto matches = [&](std::int64_t d, std::int64_t end) {
        int n = 0;
        for (std::int64_t t = std::max<std::int64_t>(0, -d); t < c_len && t + d < end; ++t)
            n += static_cast<int>(same(d, t));
        return n;
    };
    int first = -1;
    std::int64_t diagonal = 0;
    for (std::int64_t d = -1; d <= 8; ++d) {  // read position = C position + d
        if (const int n = matches(d, span); n > first) {
            first = n;
            diagonal = d;
        }
    }
    JoinDiagonal out;
    int run = 0;
    for (std::int64_t t = std::max<std::int64_t>(0, -diagonal); t < c_len && t + diagonal < r_len;
         ++t) {
        const bool hit = same(diagonal, t);
        out.matches += static_cast<int>(hit);
        run = std::max(0, run + (hit ? Scoring::match : Scoring::mismatch));
        out.run = std::max(out.run, run);
    }
    return out;
}

// Whether a C hit on the read past the J starts where it may join the J.
bool joins(const std::optional<Hit>& hit) {
    return hit && hit->qbeg <= QueryRows::kMaxJoin && hit->tbeg <= QueryRows::kMaxJoin + 1;
}

// The candidates the read past the J follows base for base, each on one diagonal of its
// first `reach` bases: every read base a match, the most any alignment scores, at one
// cell. Empty when none does, or one does on two diagonals.
struct WholeMatch {
    std::vector<std::uint32_t> top;
    std::size_t ref_start = 0;  // of the first in top
};

WholeMatch whole_matches(std::string_view rest, const std::vector<std::uint32_t>& reps,
                         const std::vector<GroupSeq>& groups, std::size_t reach) {
    WholeMatch out;
    for (std::uint32_t g : reps) {
        const std::string_view ref = std::string_view(groups[g].sequence).substr(0, reach);
        int found = 0;
        std::size_t at = 0;
        for (std::size_t s = 0; s + rest.size() <= ref.size(); ++s)
            if (ref.substr(s, rest.size()) == rest) {
                ++found;
                at = s;
            }
        if (found > 1) return {};
        if (found == 0) continue;
        if (out.top.empty()) out.ref_start = at;
        out.top.push_back(g);
    }
    return out;
}

// Reads past the J no longer than this take the whole-match path (its score an int).
constexpr std::int64_t kWholeMost = 100000;

// Whether a hit's alignment holds an indel.
bool gapped(const std::optional<Hit>& hit) {
    return hit &&
           (hit->qrow.find('-') != std::string::npos || hit->trow.find('-') != std::string::npos);
}

// The 8-bit kernel's scores end at this: a candidate whose score must pass it is scored
// with 16 bits at once.
constexpr int kEightBitTop = 127;

}  // namespace

ReadAligner::Constants ReadAligner::likely_constants(
    std::string_view rest, const std::vector<std::array<std::uint32_t, 3>>& classes,
    std::size_t reach) const {
    // Only classes with the most matches on their join diagonal are aligned: a C joins
    // the row only where it starts right past the J, and classes alike there part by
    // substitutions, which the alignment scores as the diagonal counts them.
    std::vector<JoinDiagonal> score(classes.size());
    int top = 0;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        score[i] = join_diagonal(rest, c_[classes[i][0]].sequence, reach);
        top = std::max(top, score[i].matches);
    }
    Constants out;
    for (std::size_t i = 0; i < classes.size(); ++i)
        if (score[i].matches >= top) {
            out.reps.push_back(classes[i][0]);
            out.past_8_bit = out.past_8_bit && score[i].run > kEightBitTop;
        }
    std::sort(out.reps.begin(), out.reps.end());
    return out;
}

std::optional<Hit> ReadAligner::best_c(std::string_view rest, std::uint32_t locus, int min_score,
                                       std::size_t reach) const {
    if (locus >= c_sorted_.size()) return std::nullopt;
    const auto& sorted = c_sorted_[locus];
    auto stretch = [&](std::size_t k) {
        return std::min(c_[sorted[k].first].sequence.size(), reach);
    };
    // Classes of groups alike on their stretch: runs of the sorted order. Each is aligned
    // through its lowest group index.
    std::vector<std::array<std::uint32_t, 3>> classes;  // lowest index, first, end (sorted)
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        const auto at = static_cast<std::uint32_t>(k);
        if (k == 0 || sorted[k].second < stretch(k) || stretch(k - 1) != stretch(k))
            classes.push_back({sorted[k].first, at, at});
        classes.back()[0] = std::min(classes.back()[0], sorted[k].first);
        classes.back()[2] = at + 1;
    }
    const Constants likely = likely_constants(rest, classes, reach);
    const WholeMatch whole = whole_matches(rest, likely.reps, c_, reach);
    const auto length = static_cast<std::int64_t>(rest.size());
    std::optional<Hit> hit;
    if (!whole.top.empty() && length * Scoring::match >= min_score && length <= kWholeMost) {
        // The scoring pass would give the top these scores and the first of them this end;
        // the trace is taken as after it.
        const auto score = static_cast<int>(length * Scoring::match);
        const std::string_view full = std::string_view(c_[whole.top[0]].sequence).substr(0, reach);
        hit = trace_best(rest, full, score, static_cast<int>(length - 1),
                         static_cast<int>(whole.ref_start + rest.size() - 1));
        hit->groups = whole.top;
    } else {
        // Scored as before, where the 8-bit pass would only saturate: with 16 bits at once.
        hit = best(rest, likely.reps, c_, min_score, likely.past_8_bit, {}, reach, false);
    }
    const bool can_score = static_cast<std::int64_t>(rest.size()) * Scoring::match >= min_score;
    if ((!joins(hit) || gapped(hit)) && can_score) {
        // The screen counts matches on the join's diagonal, which an indel in the C leaves:
        // past it the counts are chance, and they may rank another allele first, or another
        // gene, which does not join. Every class is scored instead.
        std::vector<std::uint32_t> every;
        every.reserve(classes.size());
        for (const auto& c : classes)
            every.push_back(c[0]);
        std::sort(every.begin(), every.end());
        hit = best(rest, every, c_, min_score, false, {}, reach);
    }
    if (!hit) return hit;
    // Ascending, as best lists the candidates it ties: the traced group, the lowest, first.
    std::vector<std::uint32_t> all;
    for (const auto& c : classes)
        if (std::find(hit->groups.begin(), hit->groups.end(), c[0]) != hit->groups.end())
            for (std::uint32_t k = c[1]; k < c[2]; ++k)
                all.push_back(sorted[k].first);
    std::sort(all.begin(), all.end());
    hit->groups = std::move(all);
    return hit;
}

ReadAligner::~ReadAligner() {
    if (matrix_ != nullptr) api_.matrix_free(matrix_);
}

double ReadAligner::library_seconds() const noexcept {
    return static_cast<double>(library_ns_.load()) * 1e-9;
}

const ReadAligner::Range* ReadAligner::find(std::uint64_t key) const {
    const std::size_t mask = index_slots_.size() - 1;
    for (std::size_t slot = slot_of(key, index_shift_);; slot = (slot + 1) & mask) {
        const Slot& at = index_slots_[slot];
        if (at.key == key) return &at.range;
        if (at.key == 0) return nullptr;
    }
}

std::vector<std::int32_t> ReadAligner::counts(std::string_view seq, int step, int start,
                                              std::vector<Range>& found) const {
    std::vector<std::int32_t> n(v_.size(), 0);
    found.clear();
    // The k-mers' slots are fetched a few lookups ahead: each lookup is a miss in a
    // table far larger than the cache.
    constexpr std::size_t ahead = 4;
    const auto stride = static_cast<std::size_t>(step);
    for (std::size_t p = static_cast<std::size_t>(start), next = p + ahead * stride;
         p + Scoring::k <= seq.size(); p += stride, next += stride) {
        if (next + Scoring::k <= seq.size())
            __builtin_prefetch(&index_slots_[slot_of(kmer_key(seq, next), index_shift_)]);
        const Range* at = find(kmer_key(seq, p));
        if (at == nullptr) {
            found.emplace_back(0, 0);
            continue;
        }
        auto [first, count] = *at;
        found.emplace_back(first, count);
        for (std::uint32_t i = first; i < first + count; ++i)
            ++n[index_groups_[i]];
    }
    return n;
}

ReadAligner::Chain ReadAligner::chain(std::string_view seq, std::vector<int>& diagonals,
                                      std::uint32_t group, ChainScratch& scratch) const {
    const std::string& ref = v_[group].sequence;
    const int n = length(ref), len = length(seq);
    const Ungapped u = ungapped_score(seq, ref, diagonals, scratch);
    Chain out;
    out.score = u.score;
    if (!u.voted) {
        out.hi = len;
        return out;
    }
    out.lo = std::max(0, u.low - Scoring::window_slack);
    out.hi = std::min(len, u.high + n + Scoring::window_slack);
    out.diagonals = std::pair{u.best_low, u.best_high};
    return out;
}

namespace {

// The library's CIGAR as runs of M, I and D.
std::vector<std::pair<char, int>> merged_ops(const ParasailApi& api,
                                             const parasail_cigar_t& cigar) {
    std::vector<std::pair<char, int>> ops;
    for (int i = 0; i < cigar.len; ++i) {
        std::uint32_t code = cigar.seq[i];
        char op = api.cigar_decode_op(code);
        auto n = static_cast<int>(api.cigar_decode_len(code));
        if (op == '=' || op == 'X') op = 'M';
        if (!ops.empty() && ops.back().first == op)
            ops.back().second += n;
        else
            ops.emplace_back(op, n);
    }
    return ops;
}

// A local alignment never starts or ends with a gap: the runs the library's traceback adds
// at index 0 are dropped and the begins moved past them; t gets the ops and its span.
void trim_ops(const std::vector<std::pair<char, int>>& ops, int qbeg, int tbeg,
              ReadAligner::Trace& t) {
    t.qbeg = qbeg;
    t.tbeg = tbeg;
    std::size_t first = 0;
    for (; first < ops.size() && ops[first].first != 'M'; ++first)
        (ops[first].first == 'I' ? t.qbeg : t.tbeg) += ops[first].second;
    std::size_t last = ops.size();
    while (last > first && ops[last - 1].first != 'M')
        --last;
    t.ops.assign(ops.begin() + static_cast<std::ptrdiff_t>(first),
                 ops.begin() + static_cast<std::ptrdiff_t>(last));
    t.qend = t.qbeg;
    t.tend = t.tbeg;
    for (auto [op, n] : t.ops) {
        if (op != 'D') t.qend += n;
        if (op != 'I') t.tend += n;
    }
}

}  // namespace

ReadAligner::Trace ReadAligner::local_trace(std::string_view query, std::string_view ref,
                                            const parasail_profile_t* profile) const {
    check_letters(query, "query");
    check_letters(ref, "reference");
    Trace t;
    if (query.empty() || ref.empty()) return t;
    Owned<parasail_result_t> res(
        timed([&] {
            return profile != nullptr
                       ? api_.sw_trace_scan_profile_16(profile, chars(ref), length(ref),
                                                       Scoring::gap_open, Scoring::gap_extend)
                       : api_.sw_trace_scan_16(chars(query), length(query), chars(ref), length(ref),
                                               Scoring::gap_open, Scoring::gap_extend, matrix_);
        }),
        Free<parasail_result_t>{api_.result_free});
    if (res && api_.result_is_saturated(res.get()) != 0)
        // 16 bits overflow on reads of some hundred thousand bases: again with 32
        res.reset(timed([&] {
            return api_.sw_trace_scan_32(chars(query), length(query), chars(ref), length(ref),
                                         Scoring::gap_open, Scoring::gap_extend, matrix_);
        }));
    if (!res) throw std::runtime_error("the aligner library's traceback failed");
    Owned<parasail_cigar_t> cigar(timed([&] {
                                      return api_.result_get_cigar(res.get(), chars(query),
                                                                   length(query), chars(ref),
                                                                   length(ref), matrix_);
                                  }),
                                  Free<parasail_cigar_t>{api_.cigar_free});
    if (!cigar) throw std::runtime_error("the aligner library gave no CIGAR");
    trim_ops(merged_ops(api_, *cigar), cigar->beg_query, cigar->beg_ref, t);
    if (t.qend != res->end_query + 1 || t.tend != res->end_ref + 1 || t.qbeg < 0 || t.tbeg < 0 ||
        t.qend > length(query) || t.tend > length(ref)) {
        // The library's own CIGAR, spelt out only for the message.
        std::string text;
        for (int i = 0; i < cigar->len; ++i)
            text += std::to_string(api_.cigar_decode_len(cigar->seq[i])) +
                    api_.cigar_decode_op(cigar->seq[i]);
        throw TraceMismatch("aligner CIGAR " + text + " does not end at (" +
                            std::to_string(res->end_query) + ", " + std::to_string(res->end_ref) +
                            ")");
    }
    t.score = res->score;
    return t;
}

ReadAligner::Scored ReadAligner::scored(std::string_view query, std::string_view ref) const {
    Free<parasail_profile_t> free_profile{api_.profile_free};
    Free<parasail_result_t> free_result{api_.result_free};
    Scored out;
    for (auto [create, align] : {std::pair{api_.profile_create_16, api_.sw_scan_profile_16},
                                 std::pair{api_.profile_create_32, api_.sw_scan_profile_32}}) {
        Owned<parasail_profile_t> profile(
            timed([&] { return create(chars(query), length(query), matrix_); }), free_profile);
        if (!profile) throw std::runtime_error("the aligner library made no profile");
        Owned<parasail_result_t> res(timed([&] {
                                         return align(profile.get(), chars(ref), length(ref),
                                                      Scoring::gap_open, Scoring::gap_extend);
                                     }),
                                     free_result);
        if (!res) throw std::runtime_error("the aligner library's scoring failed");
        out = Scored{res->score, res->end_query, res->end_ref};
        if (api_.result_is_saturated(res.get()) == 0) break;  // else again with 32 bits
    }
    return out;
}

ReadAligner::Trace ReadAligner::boxed_trace(std::string_view query, std::string_view ref, int end_q,
                                            int end_t, int score) const {
    // The best alignment of both strings reversed from the end found gives its begin.
    std::string rq(query.substr(0, static_cast<std::size_t>(end_q) + 1));
    std::string rr(ref.substr(0, static_cast<std::size_t>(end_t) + 1));
    std::reverse(rq.begin(), rq.end());
    std::reverse(rr.begin(), rr.end());
    const Scored back = scored(rq, rr);
    const int qb = end_q - back.end_q, tb = end_t - back.end_t;
    std::string_view q =
        query.substr(static_cast<std::size_t>(qb), static_cast<std::size_t>(end_q + 1 - qb));
    std::string_view r =
        ref.substr(static_cast<std::size_t>(tb), static_cast<std::size_t>(end_t + 1 - tb));
    const auto too_large = [&] {
        return TraceTooLarge("an alignment too large to trace: " + std::to_string(q.size()) +
                             " read bases on " + std::to_string(r.size()) + " allele bases, past " +
                             std::to_string(kTraceCells) + " cells");
    };
    if (back.score != score || !fits_trace(q, r)) throw too_large();
    Trace t = local_trace(q, r);
    if (t.score != score) throw too_large();  // a tie elsewhere gave the begin
    t.qbeg += qb;
    t.qend += qb;
    t.tbeg += tb;
    t.tend += tb;
    return t;
}

namespace {

// The letters a trace aligns (its M columns), and how many of them differ.
int aligned(const ReadAligner::Trace& t) {
    int n = 0;
    for (auto [op, count] : t.ops)
        if (op == 'M') n += count;
    return n;
}

int mismatches(std::string_view query, std::string_view ref, const ReadAligner::Trace& t) {
    auto q = static_cast<std::size_t>(t.qbeg), r = static_cast<std::size_t>(t.tbeg);
    int x = 0;
    for (auto [op, count] : t.ops) {
        const auto n = static_cast<std::size_t>(count);
        if (op == 'M')
            for (std::size_t i = 0; i < n; ++i)
                x += query[q + i] != ref[r + i] ? 1 : 0;
        if (op != 'D') q += n;
        if (op != 'I') r += n;
    }
    return x;
}

}  // namespace

namespace {

// One query's profiles for the library's kernels, each made when a score first needs it.
// Scores come from the 8-bit kernel (twice the lanes of the 16-bit one) unless wide is
// set; a score that saturates is taken again with 16 bits, and again with 32 (on reads
// of some hundred thousand bases), so every score is exact.
class Profiles {
  public:
    // striped: 16-bit scores by the striped kernel (faster on many references; the ends
    // it reports on equal scores may differ from the scan kernel's).
    Profiles(const ParasailApi& api, const parasail_matrix_t* matrix, std::string_view query,
             bool wide, bool striped = false)
        : api_(api),
          matrix_(matrix),
          query_(query),
          free_{api.profile_free},
          kernel16_(striped ? api.sw_striped_profile_16 : api.sw_scan_profile_16) {
        if (!wide) p8_ = make(api_.profile_create_8);  // else the 16-bit one, when first needed
    }
    parasail_profile_t* wide() {
        if (!p16_) p16_ = make(api_.profile_create_16);
        return p16_.get();
    }
    // The exact score of the query against ref, and where it ends.
    std::tuple<int, int, int> score(std::string_view ref) {
        Owned<parasail_result_t> res(nullptr, Free<parasail_result_t>{api_.result_free});
        if (p8_) {
            res.reset(run(api_.sw_striped_profile_8, p8_.get(), ref));
            if (api_.result_is_saturated(res.get()) != 0) res.reset();
        }
        if (!res) {
            res.reset(run(kernel16_, wide(), ref));
            if (api_.result_is_saturated(res.get()) != 0) {
                if (!p32_) p32_ = make(api_.profile_create_32);
                res.reset(run(api_.sw_scan_profile_32, p32_.get(), ref));
            }
        }
        return {res->score, res->end_query, res->end_ref};
    }

  private:
    using Profile = Owned<parasail_profile_t>;
    template <typename Create>
    Profile make(Create create) {
        Profile p(timed([&] { return create(chars(query_), length(query_), matrix_); }), free_);
        if (!p) throw std::runtime_error("the aligner library made no profile");
        return p;
    }
    template <typename Kernel>
    parasail_result_t* run(Kernel kernel, parasail_profile_t* profile, std::string_view ref) {
        parasail_result_t* res = timed([&] {
            return kernel(profile, chars(ref), length(ref), Scoring::gap_open, Scoring::gap_extend);
        });
        if (res == nullptr) throw std::runtime_error("the aligner library's scoring failed");
        return res;
    }
    const ParasailApi& api_;
    const parasail_matrix_t* matrix_;
    std::string_view query_;
    Free<parasail_profile_t> free_;
    decltype(ParasailApi::sw_scan_profile_16) kernel16_;
    Profile p8_{nullptr, free_}, p16_{nullptr, free_}, p32_{nullptr, free_};
};

// The hit of a trace (its query positions from q0 on), with its alignment rows.
Hit hit_of(std::string_view query, std::string_view full, const ReadAligner::Trace& t, int q0) {
    Hit hit;
    hit.score = t.score;
    hit.qbeg = t.qbeg + q0;
    hit.qend = t.qend + q0;
    hit.tbeg = t.tbeg;
    hit.tend = t.tend;
    auto q = static_cast<std::size_t>(hit.qbeg), r = static_cast<std::size_t>(hit.tbeg);
    std::size_t columns = 0;
    for (auto [op, n_ops] : t.ops)
        columns += static_cast<std::size_t>(n_ops);
    hit.qrow.reserve(columns);
    hit.trow.reserve(columns);
    for (auto [op, n_ops] : t.ops) {
        auto n = static_cast<std::size_t>(n_ops);
        if (op == 'D')
            hit.qrow.append(n, '-');
        else
            hit.qrow.append(query, q, n);
        if (op == 'I')
            hit.trow.append(n, '-');
        else
            hit.trow.append(full, r, n);
        if (op != 'D') q += n;
        if (op != 'I') r += n;
    }
    return hit;
}

}  // namespace

std::optional<ReadAligner::Trace> ReadAligner::banded_trace(std::string_view query,
                                                            std::string_view ref,
                                                            const Band& band) const {
    // A band as wide as a quarter of the allele saves little over the whole window.
    if (!band || 4 * (band->second - band->first + 1) > length(ref)) return std::nullopt;
    const markup::align::BandScores scores{Scoring::match, Scoring::mismatch, Scoring::gap_open,
                                           Scoring::gap_extend};
    markup::align::BandedAlignment a =
        markup::align::banded_local(query, ref, band->first, band->second, scores);
    Trace t{a.score, a.qbeg, a.qend, a.tbeg, a.tend, std::move(a.ops)};
    // An alignment over most of the allele and this close to the read leaves no room for
    // one off its voted diagonals that scores better; on a more mutated or shorter one the
    // votes may have missed the best diagonal.
    const int letters = aligned(t);
    if (a.at_edge || 4 * letters < 3 * length(ref) ||
        100 * mismatches(query, ref, t) > Scoring::close_divergence * letters)
        return std::nullopt;
    return t;
}

// V scores always exceed the 8-bit range: V asks for wide. A wide search traces its first
// candidate at once, which gives its score as well: the first is the likeliest best, whose
// trace is then not taken twice.
std::optional<Hit> ReadAligner::best(std::string_view query,
                                     const std::vector<std::uint32_t>& candidates,
                                     const std::vector<GroupSeq>& groups, int min_score, bool wide,
                                     const std::vector<int>& chains, std::size_t reach,
                                     bool trace_first, const Band& band) const {
    Profiles profiles(api_, matrix_, query, wide);
    std::vector<std::uint32_t> top;
    int top_score = min_score - 1, end_q = 0, end_t = 0;
    std::optional<Trace> first;
    const int top_chain = chains.empty() ? 0 : *std::max_element(chains.begin(), chains.end());
    bool close = false;  // only the candidates within the close margin are scored
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const std::uint32_t g = candidates[k];
        const std::string_view ref = std::string_view(groups[g].sequence).substr(0, reach);
        // the first candidate, unless its trace on the whole window would not fit
        if (wide && trace_first && k == 0 && fits_trace(query, ref)) {
            first = banded_trace(query, ref, band);
            // kept only where the whole window's best score ends where the band's does: a
            // better alignment off the voted diagonals can stay clear of the band's edge
            if (first && std::make_tuple(first->score, first->qend - 1, first->tend - 1) !=
                             profiles.score(ref))
                first.reset();
            if (!first) first = local_trace(query, ref, profiles.wide());
            if (first->score > top_score) {
                top.assign(1, g);
                top_score = first->score;
            }
            close =
                !chains.empty() && first->score == chains[0] &&
                100 * mismatches(query, ref, *first) <= Scoring::close_divergence * aligned(*first);
            continue;
        }
        if (close && chains[k] < top_chain - Scoring::close_margin) continue;
        const auto [score, q_end, t_end] = profiles.score(ref);
        if (score > top_score) {
            top.assign(1, g);
            top_score = score;
            end_q = q_end;
            end_t = t_end;
        } else if (score == top_score && score >= min_score) {
            top.push_back(g);
        }
    }
    if (top.empty()) return std::nullopt;
    const bool traced = first && top[0] == candidates.front();
    const std::string_view full = std::string_view(groups[top[0]].sequence).substr(0, reach);
    Hit hit =
        traced ? hit_of(query, full, *first, 0) : trace_best(query, full, top_score, end_q, end_t);
    hit.groups = std::move(top);
    return hit;
}

// The traceback only on the stretch that can hold the best hit: it ends where the
// score-only pass found its end, and cannot be longer than the allele plus a few
// inserted bases; on the whole read if the stretch missed part of the hit.
Hit ReadAligner::trace_best(std::string_view query, std::string_view full, int score, int end_q,
                            int end_t) const {
    const std::string_view ref = full.substr(0, static_cast<std::size_t>(end_t) + 1);
    int q0 = std::max(0, end_q + 1 - length(ref) - Scoring::trace_slack);
    const std::string_view stretch =
        query.substr(static_cast<std::size_t>(q0), static_cast<std::size_t>(end_q + 1 - q0));
    Trace t;
    if (fits_trace(stretch, ref)) t = local_trace(stretch, ref);
    if (!fits_trace(stretch, ref) || t.score != score) {
        q0 = 0;
        t = fits_trace(query, full) ? local_trace(query, full)
                                    : boxed_trace(query, full, end_q, end_t, score);
    }
    return hit_of(query, full, t, q0);
}

std::optional<Hit> ReadAligner::after(std::string_view seq, const std::optional<Hit>& prev,
                                      const std::vector<GroupSeq>& groups,
                                      const std::vector<std::vector<std::uint32_t>>& by_locus,
                                      std::uint32_t locus, int min_score, bool bounded) const {
    if (!prev || locus >= by_locus.size() || by_locus[locus].empty() ||
        static_cast<std::size_t>(prev->qend) >= seq.size())
        return std::nullopt;
    const std::string_view rest = seq.substr(static_cast<std::size_t>(prev->qend));
    std::optional<Hit> hit =
        bounded ? best_c(rest, locus, min_score,
                         rest.size() + static_cast<std::size_t>(Scoring::c_reach_slack))
                : best(rest, j_screen_.candidates(rest, by_locus[locus], groups), groups, min_score,
                       false);
    if (hit) {
        hit->qbeg += prev->qend;
        hit->qend += prev->qend;
    }
    return hit;
}

std::optional<Hit> ReadAligner::placed_after(std::string_view seq, const Hit& v,
                                             std::uint32_t locus) const {
    if (locus >= j_by_locus_.size() || static_cast<std::size_t>(v.qend) >= seq.size())
        return std::nullopt;
    std::optional<Hit> hit =
        placed_j(seq.substr(static_cast<std::size_t>(v.qend)), j_by_locus_[locus], j_);
    if (hit) {
        hit->qbeg += v.qend;
        hit->qend += v.qend;
    }
    return hit;
}

// The strand from a sparse screen of both; the candidates' counts from a denser one on
// that strand, which adds the k-mers between those already counted. Each pass keeps the
// index entries it found (the diagonals are read from them): found[0] and found[1] of the
// read and its reverse complement, found[2] of the denser pass.
std::vector<std::int32_t> ReadAligner::screen(std::string_view read, ReadHits& out,
                                              std::array<std::vector<Range>, 3>& found) const {
    std::string rc = markup::annotate::reverse_strand(read);
    std::vector<std::int32_t> fwd = counts(read, Scoring::strand_step, 0, found[0]);
    std::vector<std::int32_t> rev = counts(rc, Scoring::strand_step, 0, found[1]);
    auto top = [](const std::vector<std::int32_t>& n) {
        return n.empty() ? 0 : std::max(0, *std::max_element(n.begin(), n.end()));
    };
    out.rev_comp = top(rev) > top(fwd);
    std::vector<std::int32_t> n = std::move(out.rev_comp ? rev : fwd);
    out.sequence = out.rev_comp ? std::move(rc) : std::string(read);
    std::vector<std::int32_t> more =
        counts(out.sequence, Scoring::strand_step, Scoring::strand_step / 2, found[2]);
    for (std::size_t i = 0; i < n.size(); ++i)
        n[i] += more[i];
    return n;
}

// The V groups to align: the best-screened first (equal counts in germline order), at
// most max_v_tied. Few k-mers survive (a hypermutated or short V): the screen ranks
// poorly, so every candidate is scored. Otherwise every group within the margin of the
// best count: the equal-best by score sit there.
std::vector<std::uint32_t> ReadAligner::v_candidates(const std::vector<std::int32_t>& n) {
    std::vector<std::uint32_t> hit;
    for (std::size_t i = 0; i < n.size(); ++i)
        if (n[i] != 0) hit.push_back(static_cast<std::uint32_t>(i));
    if (hit.empty()) return hit;
    std::stable_sort(hit.begin(), hit.end(),
                     [&n](std::uint32_t a, std::uint32_t b) { return n[a] > n[b]; });
    if (hit.size() > Scoring::max_v_tied) hit.resize(Scoring::max_v_tied);
    const std::int32_t best_count = n[hit[0]];
    const std::int32_t floor = best_count < Scoring::weak_screen
                                   ? 1
                                   : best_count - best_count * Scoring::screen_margin / 100;
    std::vector<std::uint32_t> chosen;
    for (std::uint32_t i : hit)
        if (n[i] >= floor) chosen.push_back(i);
    return chosen;
}

// Aligned: the chosen groups whose ungapped score is near the best, on the stretch of the
// read their diagonals reach. The diagonals (read position - germline position) the
// read's k-mers at 0, 2, 4... vote for in each chosen group come from the index entries
// the two passes on this strand found (even: k-mers at 0, 4, 8...; odd: at 2, 6, 10...).
std::optional<Hit> ReadAligner::v_hit(const std::string& seq,
                                      const std::vector<std::uint32_t>& chosen,
                                      const std::vector<Range>& even,
                                      const std::vector<Range>& odd) const {
    std::vector<std::int32_t> slot(v_.size(), -1);
    for (std::size_t c = 0; c < chosen.size(); ++c)
        slot[chosen[c]] = static_cast<std::int32_t>(c);
    std::vector<std::vector<int>> diagonals(chosen.size());
    constexpr auto step = static_cast<std::size_t>(Scoring::strand_step);
    for (std::size_t p = 0; p + Scoring::k <= seq.size(); p += step / 2) {
        auto [first, count] = p % step == 0 ? even[p / step] : odd[p / step];
        for (std::uint32_t i = first; i < first + count; ++i)
            if (std::int32_t c = slot[index_groups_[i]]; c >= 0)
                diagonals[static_cast<std::size_t>(c)].push_back(static_cast<int>(p) -
                                                                 index_at_[i]);
    }
    ChainScratch scratch;
    std::vector<Chain> chains;
    chains.reserve(chosen.size());
    int top_chain = 0;
    for (std::size_t c = 0; c < chosen.size(); ++c) {
        chains.push_back(chain(seq, diagonals[c], chosen[c], scratch));
        top_chain = std::max(top_chain, chains.back().score);
    }
    std::vector<std::uint32_t> kept;
    std::vector<int> kept_chains;
    int lo = length(seq), hi = 0;
    for (std::size_t c = 0; c < chosen.size(); ++c)
        if (chains[c].score >= top_chain - Scoring::chain_margin) {
            kept.push_back(chosen[c]);
            kept_chains.push_back(chains[c].score);
            lo = std::min(lo, chains[c].lo);
            hi = std::max(hi, chains[c].hi);
        }
    const std::string_view window = std::string_view(seq).substr(static_cast<std::size_t>(lo),
                                                                 static_cast<std::size_t>(hi - lo));
    Band band;
    const auto at = std::find(chosen.begin(), chosen.end(), kept.front()) - chosen.begin();
    if (const Band& taken = chains[static_cast<std::size_t>(at)].diagonals; taken.has_value())
        band = std::pair{taken->first - lo - Scoring::band_slack,
                         taken->second - lo + Scoring::band_slack};
    std::optional<Hit> v = best(window, kept, v_, Scoring::v_min_score, true, kept_chains,
                                std::string_view::npos, true, band);
    if (v) {
        v->qbeg += lo;
        v->qend += lo;
    }
    return v;
}

namespace {

// Whether a hit differs from the read at more than Scoring::exact_divergence % of the
// letters it aligns, or starts past Scoring::unreached_start bases of both.
bool divergent(const Hit& hit) {
    if (std::min(hit.qbeg, hit.tbeg) > Scoring::unreached_start) return true;
    int aligned = 0, differ = 0;
    for (std::size_t i = 0; i < hit.qrow.size(); ++i)
        if (hit.qrow[i] != '-' && hit.trow[i] != '-') {
            ++aligned;
            differ += hit.qrow[i] != hit.trow[i] ? 1 : 0;
        }
    return 100 * differ > Scoring::exact_divergence * aligned;
}

}  // namespace

std::optional<Hit> ReadAligner::exact_v(const std::string& seq, std::uint32_t locus,
                                        const std::optional<Hit>& found) const {
    const auto& clusters = v_clusters_.of_locus(locus);
    Profiles profiles(api_, matrix_, seq, false, true);
    struct RepScore {
        std::uint32_t group;
        int score, end_q, end_t;
    };
    std::vector<RepScore> reps;
    for (const auto& c : clusters) {
        const auto [score, q, t] = profiles.score(v_[c.rep].sequence);
        reps.push_back({c.rep, score, q, t});
    }
    std::vector<std::size_t> order(clusters.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return reps[a].score > reps[b].score; });
    // The screen's hit is a local alignment on part of the read: a floor of the best.
    int top = std::max(Scoring::v_min_score, found ? found->score : 0);
    std::vector<RepScore> all = reps;
    for (std::size_t c : order) {
        top = std::max(top, reps[c].score);
        for (const auto& m : clusters[c].members) {
            if (reps[c].score + m.bound < top) continue;  // cannot reach the best
            const auto [score, q, t] = profiles.score(v_[m.group].sequence);
            all.push_back({m.group, score, q, t});
            top = std::max(top, score);
        }
    }
    std::vector<std::uint32_t> tied;
    const RepScore* traced = nullptr;
    for (const RepScore& s : all)
        if (s.score == top) {
            tied.push_back(s.group);
            if (traced == nullptr || s.group < traced->group) traced = &s;
        }
    if (traced == nullptr) return found;
    std::sort(tied.begin(), tied.end());
    Hit hit = trace_best(seq, v_[traced->group].sequence, top, traced->end_q, traced->end_t);
    hit.groups = std::move(tied);
    return hit;
}

std::pair<std::uint32_t, int> ReadAligner::likeliest(std::string_view seq) const {
    std::pair<std::uint32_t, int> best{0, -1};
    std::unordered_set<std::uint64_t> seen;  // (group, diagonal) already scored
    std::vector<std::int8_t> column;
    std::vector<int> end, start;
    for (std::size_t p = 0; p + Scoring::k <= seq.size(); p += Scoring::strand_step / 2) {
        const Range* at = find(kmer_key(seq, p));
        if (at == nullptr) continue;
        for (std::uint32_t i = at->first; i < at->first + at->second; ++i) {
            const std::pair<std::uint32_t, int> key{index_groups_[i],
                                                    static_cast<int>(p) - index_at_[i]};
            if (!seen.insert((std::uint64_t{key.first} << 32U) |
                             static_cast<std::uint32_t>(key.second))
                     .second)
                continue;
            const int score =
                diagonal_runs(seq, v_[key.first].sequence, key.second, column, end, start);
            if (score > best.second) best = {key.first, score};
        }
    }
    return best;
}

std::optional<Hit> ReadAligner::exact_if_v_like(const std::string& seq) const {
    const auto [group, score] = likeliest(seq);
    if (score < Scoring::v_like_chain) return std::nullopt;
    return exact_v(seq, v_[group].locus, std::nullopt);
}

ReadHits ReadAligner::align(std::string_view read) const {
    check_letters(read, "read");
    LibraryClock clock;
    library_clock = &clock;
    struct Reset {
        ~Reset() { library_clock = nullptr; }
    } reset;
    ReadHits out;
    std::array<std::vector<Range>, 3> found;
    const std::vector<std::uint32_t> chosen = v_candidates(screen(read, out, found));
    if (!chosen.empty()) out.v = v_hit(out.sequence, chosen, found[out.rev_comp ? 1 : 0], found[2]);
    if (out.v && divergent(*out.v))
        out.v = exact_v(out.sequence, v_[out.v->groups[0]].locus, out.v);
    if (!out.v) out.v = exact_if_v_like(out.sequence);
    if (!out.v) {  // no V on the strand screened: the other, the same way
        std::string seq = out.rev_comp ? std::string(read) : markup::annotate::reverse_strand(read);
        if (std::optional<Hit> v = exact_if_v_like(seq)) {
            out.rev_comp = !out.rev_comp;
            out.sequence = std::move(seq);
            out.v = std::move(v);
        }
    }
    if (out.v) {
        std::uint32_t locus = v_[out.v->groups[0]].locus;
        out.j = after(out.sequence, out.v, j_, j_by_locus_, locus, Scoring::j_min_score);
        if (!out.j) out.j = placed_after(out.sequence, *out.v, locus);
        out.c = after(out.sequence, out.j, c_, c_by_locus_, locus, Scoring::c_min_score, true);
    }
    library_ns_ += clock.ns;
    return out;
}

}  // namespace markup::reads
