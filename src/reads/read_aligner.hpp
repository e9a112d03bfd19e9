// A read against a germline set: its strand, its V, J and C alleles and their local
// alignments. A k-mer screen over the V groups on both strands gives the strand and the
// V candidates (the groups within a margin of the best count), an ungapped score on the
// diagonals their shared k-mers vote for keeps those near the best; parasail aligns the
// read's stretch those diagonals reach against each (Smith-Waterman: the first traced
// at once, in a band around its diagonals when the band holds it, the others score only,
// a better one traced after; when the first's score is its ungapped one and it differs
// from the read at few letters, only those closest on that score are aligned); the J
// groups of that V's locus a k-mer screen keeps are scored on the read past the V
// (where none scores enough, every J of the locus laid ungapped along it), and the C
// groups past the J (8-bit striped kernel, 16-bit again when it saturates). A
// 16-bit score or trace that saturates, as on reads of about 2^18 bases, is taken again
// with 32 bits. Equal-best scores are ties: every group with the best score is
// reported, the traced one first. A divergent V, or a read with no V though its screen
// looks like one, is searched exactly over the V groups of its locus (VClusters).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reads/diagonals.hpp"
#include "reads/j_screen.hpp"
#include "reads/parasail_api.hpp"
#include "reads/v_clusters.hpp"

namespace markup::reads {

/// Scores and limits; the defaults are the aligner's.
struct Scoring {
    static constexpr int match = 2, mismatch = -3, gap_open = 12, gap_extend = 2;
    static constexpr int k = 11;                   // V screen k-mer length
    static constexpr std::size_t max_v_tied = 24;  // at most this many V groups are scored
    static constexpr int screen_margin = 15;       // % below the best k-mer count still scored
    static constexpr int weak_screen = 50;         // below this best count, all max_v_tied are
    static constexpr int trace_slack = 30;         // inserted bases a traced hit may hold
    static constexpr int strand_step = 4;          // every 4th k-mer tells the strand
    // Screened V groups whose ungapped score (best diagonal, or two joined by one gap)
    // falls this far below the best group's are not aligned.
    static constexpr int chain_margin = 10;
    // Once the first is traced, its score is its ungapped one (the read's indels, if any,
    // are those the ungapped score models) and it differs from the read at no more than
    // close_divergence % of its aligned letters, only the groups less than one
    // substitution (match - mismatch) below the best ungapped score are aligned further;
    // on a more mutated V the ungapped scores rank too loosely for that.
    static constexpr int close_margin = 4;
    static constexpr int close_divergence = 10;
    static constexpr int window_slack = 15;  // read bases scored beyond a V's diagonals
    // The first V candidate is traced inside a band this many diagonals beyond those its
    // ungapped score took; a trace that reaches the band's edge is taken again on the
    // whole window.
    static constexpr int band_slack = 4;
    // A V whose trace differs from the read at more than this % of its aligned letters, or
    // a read the screen finds V k-mers in but no V, is searched again over every V group
    // of its locus, representatives first, members only where their bound reaches the
    // best score (VClusters): the screen ranks such reads too loosely to be trusted. At
    // 10 % the search took a third of real hypermutated IGH reads, 3.5 times the time, and
    // changed no call on them; from 15 % its gain on simulated reads is the same to 0.1 %.
    static constexpr int exact_divergence = 15;
    // ... and so is a V hit with more than this many bases of both the read and the allele
    // before it: a stretch of another V, where the read's own is too mutated to show.
    static constexpr int unreached_start = 30;
    static constexpr int cluster_radius = 60;  // a member's bound: twelve substitutions
    // A read without a V hit is searched exactly only where the ungapped score on one of
    // its k-mers' diagonals reaches this: chance diagonals of an unrelated read score less.
    static constexpr int v_like_chain = 40;
    static constexpr int v_min_score = 60, j_min_score = 24, c_min_score = 40;
    // Where no J scores j_min_score locally past the V, a J laid ungapped on at least
    // j_placed_overlap of the read's bases that scores j_placed_min_score over them all
    // (60 % alike) is called (j_placed.hpp).
    static constexpr int j_placed_overlap = 30, j_placed_min_score = 0;
    // A C is aligned on its first bases only, as many as the read holds past the J and
    // this many more (bases the read lacks): a constant gene is about a kilobase, the
    // stretch a read reaches past the J some tens to hundreds.
    static constexpr int c_reach_slack = 8;
};

/// The letters a read and an allele may hold; IUPAC codes align as mismatches.
inline constexpr char kAlphabetText[] = "ACGTNRYKMSWBDHV";  // NOLINT(*-avoid-c-arrays)
inline constexpr std::string_view kAlphabet = kAlphabetText;

/// One germline group: alleles of one segment that share a sequence.
struct GroupSeq {
    std::string sequence;  // upper case, letters of kAlphabet, not empty
    std::uint32_t locus = 0;
};

/// A local alignment of the oriented read against one group, with its equal-best ties.
struct Hit {
    std::vector<std::uint32_t> groups;  // indices into the segment's groups, traced first
    int score = 0;
    int qbeg = 0, qend = 0;  // 0-based, half-open read positions
    int tbeg = 0, tend = 0;  // 0-based, half-open germline positions
    std::string qrow, trow;  // the alignment rows, '-' for a gap
};

struct ReadHits {
    bool rev_comp = false;
    std::string sequence;  // the read as aligned: reverse-complemented when rev_comp
    std::optional<Hit> v, j, c;
};

/// Not the aligner's CIGAR contract: the library's traceback and its end positions
/// disagree.
struct TraceMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A hit whose traceback would need more than ReadAligner::kTraceCells cells even on
/// its own stretch of read and allele: the read is refused, not the process's memory.
struct TraceTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ReadAligner {
  public:
    /// Groups of each segment, in germline order; a locus is any number shared by the
    /// V groups and the J and C groups of that locus. Throws std::invalid_argument on a
    /// group with no sequence or a letter outside kAlphabet.
    ReadAligner(const ParasailApi& api, std::vector<GroupSeq> v, std::vector<GroupSeq> j,
                std::vector<GroupSeq> c);
    ~ReadAligner();
    ReadAligner(const ReadAligner&) = delete;
    ReadAligner& operator=(const ReadAligner&) = delete;

    /// The read's strand, V, J and C; read is upper case over kAlphabet (else
    /// std::invalid_argument). Thread-safe: no state changes but the time counter.
    ReadHits align(std::string_view read) const;

    /// Seconds spent inside the aligner library's calls, over every align() so far.
    double library_seconds() const noexcept;

    /// The (0-based, half-open) begins and ends and CIGAR (M, I, D) of the library's
    /// local alignment with traceback, without the leading and trailing gap runs its
    /// traceback adds when a hit starts at index 0 of either sequence.
    struct Trace {
        int score = 0, qbeg = 0, qend = 0, tbeg = 0, tend = 0;
        std::vector<std::pair<char, int>> ops;
    };
    /// With a profile, it is the library's 16-bit profile of exactly this query.
    Trace local_trace(std::string_view query, std::string_view ref,
                      const parasail_profile_t* profile = nullptr) const;

    /// Cells (query letters times reference letters) a traceback may take: the library
    /// keeps a few bytes a cell. A larger one is taken on the hit's own stretch alone.
    static constexpr std::int64_t kTraceCells = std::int64_t{1} << 23;

  private:
    // The trace of a hit whose score-only pass ended at (end_q, end_t) with that score,
    // on its own stretch of query and ref (a reverse pass finds where it begins); its
    // positions are those of query and ref. TraceTooLarge past kTraceCells.
    Trace boxed_trace(std::string_view query, std::string_view ref, int end_q, int end_t,
                      int score) const;
    // The score and the 0-based end of query's best local alignment on ref, score only.
    struct Scored {
        int score = 0, end_q = 0, end_t = 0;
    };
    Scored scored(std::string_view query, std::string_view ref) const;
    using Range = std::pair<std::uint32_t, std::uint32_t>;  // first, count in index_groups_
    // Per V group, how many of the read's k-mers (every step-th from start) it holds; the
    // index entry of each of those k-mers in found.
    std::vector<std::int32_t> counts(std::string_view seq, int step, int start,
                                     std::vector<Range>& found) const;
    struct Chain {
        int score = 0;
        int lo = 0, hi = 0;  // the read positions its diagonals can reach, half-open
        std::optional<std::pair<int, int>> diagonals;  // those its best score took
    };
    using ChainScratch = DiagonalScratch;  // buffers one read's chains share
    // The group's best ungapped score on the read, from the diagonals its k-mers vote for.
    Chain chain(std::string_view seq, std::vector<int>& diagonals, std::uint32_t group,
                ChainScratch& scratch) const;
    // chains: for V, each candidate's ungapped score (the close margin applies); else empty.
    // reach: the germline bases of each group aligned, from its first. wide: scores with
    // 16 bits from the start; trace_first: and the first candidate traced at once.
    // band: the diagonals (query position - germline position) the first candidate's
    // alignment is looked for on first.
    using Band = std::optional<std::pair<int, int>>;
    std::optional<Hit> best(std::string_view query, const std::vector<std::uint32_t>& candidates,
                            const std::vector<GroupSeq>& groups, int min_score, bool wide,
                            const std::vector<int>& chains = {},
                            std::size_t reach = std::string_view::npos, bool trace_first = true,
                            const Band& band = std::nullopt) const;
    // The trace inside the band, unless it reaches the band's edge (or finds nothing).
    std::optional<Trace> banded_trace(std::string_view query, std::string_view ref,
                                      const Band& band) const;
    Hit trace_best(std::string_view query, std::string_view full, int score, int end_q,
                   int end_t) const;
    std::vector<std::int32_t> screen(std::string_view read, ReadHits& out,
                                     std::array<std::vector<Range>, 3>& found) const;
    // Over the diagonal of every V group each of seq's k-mers (every 2nd) is found on, the
    // best ungapped score and its group (the first found on equal scores).
    std::pair<std::uint32_t, int> likeliest(std::string_view seq) const;
    // No V hit on seq: the exact search over the locus of the likeliest group, where its
    // ungapped score reaches Scoring::v_like_chain.
    std::optional<Hit> exact_if_v_like(const std::string& seq) const;
    static std::vector<std::uint32_t> v_candidates(const std::vector<std::int32_t>& n);
    std::optional<Hit> v_hit(const std::string& seq, const std::vector<std::uint32_t>& chosen,
                             const std::vector<Range>& even, const std::vector<Range>& odd) const;
    // Every V group of the locus that can reach the best score on the whole read; found:
    // the screen's hit, if any, whose score is a floor.
    std::optional<Hit> exact_v(const std::string& seq, std::uint32_t locus,
                               const std::optional<Hit>& found) const;
    // bounded (C): each group is aligned on as many bases as the read holds past prev, and
    // Scoring::c_reach_slack more; else (J) the groups the J screen keeps.
    std::optional<Hit> after(std::string_view seq, const std::optional<Hit>& prev,
                             const std::vector<GroupSeq>& groups,
                             const std::vector<std::vector<std::uint32_t>>& by_locus,
                             std::uint32_t locus, int min_score, bool bounded = false) const;
    // The J laid ungapped on the read past v, among the locus's J groups (j_placed.hpp).
    std::optional<Hit> placed_after(std::string_view seq, const Hit& v, std::uint32_t locus) const;

    const ParasailApi& api_;
    parasail_matrix_t* matrix_ = nullptr;
    std::vector<GroupSeq> v_, j_, c_;
    JScreen j_screen_{j_};
    VClusters v_clusters_;  // of v_, declared after it
    std::vector<std::vector<std::uint32_t>> j_by_locus_, c_by_locus_;
    // Per locus, the C groups in the order of their sequences, each with how many bases
    // from its start it shares with the one before: groups alike on the stretch a read
    // reaches are aligned once (alleles of a constant gene differ mostly further on).
    std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> c_sorted_;
    void sort_constants();
    // The best C groups of the locus on their first `reach` bases, every one alike there
    // with a best one among them.
    std::optional<Hit> best_c(std::string_view rest, std::uint32_t locus, int min_score,
                              std::size_t reach) const;
    // Of classes (lowest index, first, end), the lowest indices of those worth aligning
    // on their first `reach` bases, and whether each one's score must pass the 8-bit range.
    struct Constants {
        std::vector<std::uint32_t> reps;
        bool past_8_bit = true;
    };
    Constants likely_constants(std::string_view rest,
                               const std::vector<std::array<std::uint32_t, 3>>& classes,
                               std::size_t reach) const;
    // k-mer (4 bits a letter, never 0) -> the V groups holding it, as a range of
    // index_groups_: open addressing, one probe in most lookups
    struct Slot {  // a key and its range side by side: one cache line read a lookup
        std::uint64_t key = 0;
        Range range{0, 0};
    };
    std::vector<Slot> index_slots_;
    std::uint32_t index_shift_ = 63;
    const Range* find(std::uint64_t key) const;
    std::vector<std::uint32_t> index_groups_;
    std::vector<std::int32_t> index_at_;  // beside each group, the k-mer's first position in it
    mutable std::atomic<std::int64_t> library_ns_{0};
};

}  // namespace markup::reads
