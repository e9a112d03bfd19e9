// C++ tests of the core (seq/, align/ and the annotate row), called directly with no Python in
// between: worked examples of each function, checked on the plain kernels and
// again on the vector ones where the processor has them, and the kernel choice.
//
//   test_core [GROUP]   GROUP: seq, transfer, identity, segments, construct,
//                       annotate or kernels; all of them when none is named
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "align/construct.hpp"
#include "align/identity.hpp"
#include "align/segments.hpp"
#include "align/transfer.hpp"
#include "annotate/row.hpp"
#include "seq/kernels.hpp"
#include "seq/tools.hpp"

namespace {

namespace kn = markup::kernels;
namespace al = markup::align;
namespace sq = markup::seq;

int g_checks = 0;
int g_failed = 0;

void check(bool ok, const char* what, int line) {
    ++g_checks;
    if (ok) return;
    ++g_failed;
    std::fprintf(stderr, "test_core.cpp:%d: failed on the %s kernels: %s\n", line,
                 kn::active().name, what);
}

#define CHECK(cond) check((cond), #cond, __LINE__)

// The message of the std::invalid_argument that f throws, or "" when it throws none.
template <class F>
std::string invalid_argument_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

void test_seq() {
    CHECK(sq::translate("ATGGCCTAA", 0) == "MA*");
    CHECK(sq::translate("ATGGCCTAA", 1) == "WP");
    CHECK(sq::translate("ATGGCCTAA", -5) == "MA*");  // a negative frame reads from 0
    CHECK(sq::translate("ATGGCCTAA", 7).empty());    // no whole codon from 7 on
    CHECK(sq::translate("ATGNNNTAA", 0) == "MX*");
    CHECK(sq::translate("AC", 0).empty());
    CHECK(sq::detect_coding_frame("TAAGTAA") == 2);
    CHECK(sq::detect_coding_frame("ATGTAA") == 1);  // frames 1 and 2 tie: the lower wins
    CHECK(sq::detect_coding_frame("") == 0);
    CHECK(sq::reverse_complement("acgtn") == "NACGT");
    CHECK(sq::reverse_complement("").empty());
    CHECK(sq::back_translate("MXK", "NNN") == "ATGNNNAAG");
    CHECK(sq::back_translate("MXK", "---") == "ATG---AAG");
    CHECK(sq::back_translate("MX", "??") == "ATG??");        // an unknown of any length
    CHECK(sq::back_translate("mW*", "NNN") == "NNNTGGNNN");  // only uppercase residues
    CHECK(sq::common_prefix("ACGT", "ACGA") == 3);
    CHECK(sq::common_suffix("TTACG", "AACG") == 3);
    CHECK(sq::common_prefix("", "ACGT") == 0 && sq::common_suffix("ACGT", "") == 0);
    // Longer than a vector: the first difference at 70 of 100.
    std::string a;
    for (int i = 0; i < 25; ++i)
        a += "ACGT";
    std::string b = a;
    b[70] = 'T';
    CHECK(sq::common_prefix(a, b) == 70);
    CHECK(sq::common_suffix(a, b) == 29);
}

void test_transfer() {
    using al::Interval;
    CHECK(al::project_region("AC-GTTA", "ACGG-TA", 0, 0, 1, 4) == Interval(1, 4));
    CHECK(al::project_region("AC-GTTA", "ACGG-TA", 0, 0, 5, 9) == Interval(5, 5));
    // Target position 2 faces a query gap: no aligned column.
    CHECK(al::project_region("AC-GTTA", "ACGG-TA", 0, 0, 2, 2) == Interval(-1, -1));
    CHECK(al::project_region("AC-GTTA", "ACGG-TA", 0, 0, 4, 1) == Interval(-1, -1));
    const std::vector<Interval> placed =
        al::transfer_regions("AC-GTTA", "ACGG-TA", 1, 1, {2, 3, 11}, {5, 3, 20});
    CHECK(placed == (std::vector<Interval>{{2, 5}, {-1, -1}, {-1, -1}}));
    CHECK(al::transfer_regions("AC-GTTA", "ACGG-TA", 1, 1, {}, {}).empty());
    CHECK(invalid_argument_of([] { al::transfer_regions("AC", "AC", 1, 1, {1, 2}, {2}); }) ==
          "transfer_regions: region_ends has fewer entries than region_starts");
}

void test_identity() {
    CHECK(al::aln_identity("ac-gTTA", "ACGG-TA", 1, 2, 5) == 0.75);
    CHECK(al::aln_identity("ac-gTTA", "ACGG-TA", 1, 1, 1) == 1.0);  // ASCII case folded
    CHECK(al::aln_identity("ACGT", "ACGA", 1, 1, 4) == 0.75);
    CHECK(al::aln_identity("ac-gTTA", "ACGG-TA", 1, 9, 12) == -1.0);  // past the row
    CHECK(al::aln_identity("ACGT", "ACGT", 1, 3, 2) == -1.0);         // an empty range
}

void test_segments() {
    const std::map<std::string, std::string> want{{"c_cigar", "11S2M7S"},
                                                  {"j_cigar", "8S1M1D2M9S"},
                                                  {"j_mutations", "T4C"},
                                                  {"v_cigar", "1S2N2M1I2M14S"},
                                                  {"v_mutations", "C4T,T6A"}};
    CHECK(al::segment_cigars("ATGgACGA-NCAG", "AC-GTGGACGTAC", 2, 3, 20, 6, 9, 12) == want);
    const al::SegmentFields fields =
        al::segment_fields("ATGgACGA-NCAG", "AC-GTGGACGTAC", 2, 3, 20, 6, 9, 12);
    for (int k = 0; k < 5; ++k)
        CHECK(fields.present[k] && fields.value[k] == want.at(al::kSegmentFields[k]));
    // The numbers the CIGARs spell: query span, germline span, first aligned column.
    struct Span {
        std::int64_t q0, q1, g0, g1;
        bool anchored;
        std::int64_t aq, at;
    };
    const Span spans[3] = {
        {2, 6, 3, 6, true, 2, 3}, {9, 11, 1, 4, true, 9, 9}, {12, 13, 1, 2, true, 12, 13}};
    for (int k = 0; k < 3; ++k) {
        const al::SegmentSpan& got = fields.spans[k];
        const Span& w = spans[k];
        CHECK(got.present && got.query_first == w.q0 && got.query_last == w.q1 &&
              got.germline_start == w.g0 && got.germline_end == w.g1 &&
              got.anchored == w.anchored && got.anchor_query == w.aq &&
              got.anchor_scaffold == w.at);
    }
    // A J that opens with an insertion is anchored at its first aligned column; one that
    // holds an insertion alone has no anchor and no germline residue.
    const al::SegmentSpan opens = al::segment_fields("AGC", "A-C", 1, 1, 3, 1, 2, 3).spans[1];
    CHECK(opens.query_first == 2 && opens.anchored && opens.anchor_query == 3 &&
          opens.anchor_scaffold == 2 && opens.germline_start == 1 && opens.germline_end == 1);
    const al::SegmentSpan lone = al::segment_fields("AG", "A-", 1, 1, 2, 1, 2, 3).spans[1];
    CHECK(lone.present && !lone.anchored && lone.germline_start == 0 && lone.query_last == 2);
    CHECK(!al::segment_fields("AG", "A-", 1, 1, 2, 1, 2, 3).spans[2].present);
    // No boundary set: no segment, no field; a V end alone: a V segment.
    CHECK(al::segment_cigars("ACGT", "ACGT", 1, 1, 4, 0, 0, 0).empty());
    CHECK(al::segment_cigars("ACGT", "ACGT", 1, 1, 4, 4, 0, 0) ==
          (std::map<std::string, std::string>{{"v_cigar", "4M"}}));
}

// The message merge_alignment fails with on these reads ("" when it does not fail).
std::string merge_error(const std::vector<std::string>& qalns,
                        const std::vector<std::string>& talns,
                        const std::vector<std::int32_t>& qstarts,
                        const std::vector<std::int32_t>& tstarts,
                        const std::vector<std::int32_t>& offsets, std::string_view contig) {
    return invalid_argument_of(
        [&] { al::merge_alignment(qalns, talns, qstarts, tstarts, offsets, contig); });
}

void test_construct() {
    CHECK(al::d_local_align("ACGT", "CG") == al::DHit(2, 1, 2, 0, 1));
    CHECK(al::d_local_align("ttACGTAcc", "acgta") == al::DHit(5, 2, 6, 0, 4));
    CHECK(al::d_local_align("AAAA", "GG") == al::DHit(0, -1, -1, -1, -1));
    CHECK(al::d_local_align("", "") == al::DHit(0, -1, -1, -1, -1));

    CHECK(al::merge_alignment({"ACGTGA", "TGATGT"}, {"ACGT-A", "T-ACGT"}, {1, 2}, {101, 104},
                              {2, 4}, "TTACGTGACGT") ==
          al::Stitched("ACGTGACGT", "ACGT-ACGT", 3, 11, 101, 108));
    // An insertion in the only read.
    CHECK(al::merge_alignment({"ACG"}, {"A-G"}, {1}, {5}, {0}, "ACG") ==
          al::Stitched("ACG", "A-G", 1, 3, 5, 6));
    CHECK(merge_error({}, {}, {}, {}, {}, "A") == "merge_alignment: no reads");
    CHECK(merge_error({"AC"}, {}, {1}, {1}, {0}, "AC") ==
          "merge_alignment: talns has fewer entries than qalns");
    CHECK(merge_error({"AC"}, {"AC"}, {1}, {1}, {5}, "AC") ==
          "merge_alignment: read offset outside contig");
    CHECK(merge_error({"AC", "AC"}, {"AC", "AC"}, {1, 1}, {1, 10}, {0, 0}, "ACGT") ==
          "merge_alignment: uncovered scaffold column (coverage gap)");
    // The read's rows are walked over their common length: the target's third letter
    // is in the window but no read claims it.
    CHECK(merge_error({"AG"}, {"ACG"}, {1}, {5}, {0}, "AG") ==
          "merge_alignment: uncovered scaffold column (coverage gap)");
}

namespace an = markup::annotate;

// A scaffold V ATGAAACCC (1-9), D GGGTTT (10-15), J TGGGGC (16-21), C AAA (22-24),
// and the query table's eight columns in their usual order.
an::Config annotate_config() {
    an::Config cf;
    cf.fields = an::Fields{0, 1, 2, 3, 4, 5, 6, 7, 8, {}, {}};
    an::Scaffold s{"s",
                   "IGH",
                   "V1",
                   "J1",
                   "C1",
                   9,
                   16,
                   21,
                   "ATGAAACCCGGGTTTTGGGGCAAA",
                   an::RegionLayout({{"junction", 7, 21}, {"cdr3", 10, 18}, {"other", 1, 2}})};
    s.check();
    cf.scaffolds.emplace("s", s);
    cf.d_genes = {{"D1", "GGGTTT"}};
    cf.d_min_score = 3;
    return cf;
}

std::map<std::string, std::string> annotated(const an::Config& cf, const std::string& line) {
    std::string out;
    an::Reject reject;
    std::map<std::string, std::string> cells;
    if (an::annotate_line(line, cf, nullptr, out, reject) != an::Status::row) return cells;
    const std::vector<std::string> names = an::column_names();
    std::size_t from = 0;
    for (const std::string& name : names) {
        const std::size_t end = out.find_first_of("\t\n", from);
        cells[name] = out.substr(from, end - from);
        from = end + 1;
    }
    CHECK(from == out.size());
    return cells;
}

// A reject's values, copied out of the line they view.
struct Refused {
    an::Reason reason;
    std::string sequence_id, text;
    std::int64_t first, second;
};

Refused rejected(const an::Config& cf, const std::string& line) {
    std::string out;
    an::Reject r;
    CHECK(an::annotate_line(line, cf, nullptr, out, r) == an::Status::reject && out.empty());
    return {r.reason, std::string(r.sequence_id), std::string(r.text), r.first, r.second};
}

void test_annotate() {
    const an::Config cf = annotate_config();
    const std::string seq = "ATGAAACCCGGGTTTTGGGGCAAA";
    auto row = annotated(cf, "q\t" + seq + "\tF\ts\t1\t1\t" + seq + "\t" + seq);
    CHECK(row.size() == 74);
    CHECK(row["v_cigar"] == "9M15S" && row["j_cigar"] == "15S6M3S" && row["c_cigar"] == "21S3M");
    CHECK(row["j_sequence_start"] == "16" && row["j_germline_end"] == "6");
    CHECK(row["v_identity"] == "1.0" && row["d_identity"] == "1.0");
    CHECK(row["d_call"] == "D1" && row["d_cigar"] == "9S6M9S" && row["d_sequence_start"] == "10");
    CHECK(row["sequence_aa"] == "MKPGFWGK" && row["junction_aa"] == "PGFWG");
    CHECK(row["junction_length"] == "15" && row["cdr3"] == "GGGTTTTGG" && row["cdr3_end"] == "18");
    CHECK(row["vj_in_frame"] == "T" && row["stop_codon"] == "F" && row["productive"] == "T");
    // the junction's ends code the scaffold's own amino acids there: nothing lost
    CHECK(row["productive_reason"].empty() && row["complete_vdj"] == "T");
    CHECK(row["locus"] == "IGH" && row["v_mutations"].empty());
    // One insertion in V moves J out of frame.
    const std::string ins = "ATGAAAACCCGGGTTTTGGGGCAAA";
    row = annotated(cf, "q\t" + ins +
                            "\tF\ts\t1\t1\tATGAAAACCCGGGTTTTGGGGCAAA\t"
                            "ATGAA-ACCCGGGTTTTGGGGCAAA");
    CHECK(row["v_cigar"] == "5M1I4M15S" && row["vj_in_frame"] == "F" && row["productive"] == "F");
    CHECK(row["productive_reason"] == "out_of_frame");

    // Rejects, in the order the checks run, with their values.
    Refused r = rejected(cf, "q\tshort");
    CHECK(r.reason == an::Reason::field_count && r.first == 2 && r.second == 8);
    r = rejected(cf, "q\t" + seq + "\tF\tnone\tx\t1\t" + seq + "\t" + seq);
    CHECK(r.reason == an::Reason::unknown_scaffold && r.text == "none" && r.sequence_id == "q");
    r = rejected(cf, "q\t" + seq + "\tF\ts\t0\ty\t" + seq + "\t" + seq);
    CHECK(r.reason == an::Reason::tstart_not_integer && r.text == "y");
    r = rejected(cf, "q\t" + seq + "\tF\ts\t0\t1\t" + seq + "\t" + seq);
    CHECK(r.reason == an::Reason::qstart_out_of_range && r.text == "0");
    r = rejected(cf, "q\t" + seq + "\tF\ts\t1\t1\tATGC\tATGA");
    CHECK(r.reason == an::Reason::query_departs && r.first == 4);
    r = rejected(cf, "q\t" + seq + "\tF\ts\t1\t2\tATGA\tATGA");
    CHECK(r.reason == an::Reason::target_departs && r.first == 2);
    CHECK(invalid_argument_of([] { an::RegionLayout({{"cdr1", 5, 4}}); }) ==
          "region 'cdr1' has start 5 and end 4");
}

// The kernels behind the functions above, on rows that cross several vector widths.
void test_kernel_values() {
    const kn::Table& k = kn::active();
    CHECK(k.count_residues(bytes("AC--GT-A"), 8) == 5);
    CHECK(k.nth_residue(bytes("AC--GT-A"), 8, 2) == 4);
    CHECK(k.nth_residue(bytes("AC--GT-A"), 8, 4) == 7);
    CHECK(k.nth_residue(bytes("AC--GT-A"), 8, 5) == 8);  // no sixth residue
    std::string row;
    for (int i = 0; i < 50; ++i)
        row += "A-";
    CHECK(k.count_residues(bytes(row), row.size()) == 50);
    CHECK(k.nth_residue(bytes(row), row.size(), 40) == 80);
    std::int64_t covered = 0;
    std::int64_t same = 0;
    k.identity_counts(bytes("ACGTaN"), bytes("AC-TAG"), 6, covered, same);
    CHECK(covered == 5 && same == 4);
}

// select() picks the plain kernels when asked to, else the vector ones where there are any.
void test_kernel_choice() {
    const kn::Table& before = kn::active();
    kn::select(true);
    CHECK(&kn::active() == &kn::scalar());
    kn::select(false);
    CHECK(&kn::active() == (kn::vector() != nullptr ? kn::vector() : &kn::scalar()));
    kn::select(&before == &kn::scalar());
}

struct Group {
    const char* name;
    void (*run)();
};

constexpr Group kGroups[] = {
    {"seq", test_seq},
    {"transfer", test_transfer},
    {"identity", test_identity},
    {"segments", test_segments},
    {"construct", test_construct},
    {"annotate", test_annotate},
    {"kernels", test_kernel_values},
};

}  // namespace

int main(int argc, char** argv) {
    const char* only = argc > 1 ? argv[1] : nullptr;
    bool known = only == nullptr;
    for (const Group& g : kGroups)
        known = known || std::strcmp(only, g.name) == 0;
    if (!known) {
        std::fprintf(stderr, "test_core: no group named %s\n", only);
        return 2;
    }
    if (only == nullptr || std::strcmp(only, "kernels") == 0) test_kernel_choice();
    // Every group on each kernel set this processor has.
    for (const bool force_scalar : {true, false}) {
        kn::select(force_scalar);
        if (!force_scalar && kn::vector() == nullptr) break;
        for (const Group& g : kGroups)
            if (only == nullptr || std::strcmp(only, g.name) == 0) g.run();
    }
    std::printf("test_core %s: %d checks, %d failed\n", only != nullptr ? only : "all", g_checks,
                g_failed);
    return g_failed == 0 ? 0 : 1;
}
