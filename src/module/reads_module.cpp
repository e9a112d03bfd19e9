// velm_markup._reads: a read's strand, V, J and C against a germline set, behind named
// types (hit, read hits, trace, aligner). The aligner is the core's (src/reads/);
// this glue converts and releases the interpreter while a read is aligned.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "align/banded.hpp"
#include "module/kernel_choice.hpp"
#include "reads/query_row.hpp"
#include "reads/read_aligner.hpp"
#include "reads/reads_job.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace rd = markup::reads;

namespace {

// Pairs every sequence with the locus at the same index, so a group's index in the aligner is its
// position in the Python list. The sequences come by value so that each can be moved out instead
// of copied; segment only names the offending list in the error.
std::vector<rd::GroupSeq> groups(std::vector<std::string> sequences,
                                 const std::vector<std::uint32_t>& loci, const char* segment) {
    // The loop below reads loci by the sequence's index, so a shorter loci list would be read past
    // its end.
    if (sequences.size() != loci.size())
        throw py::value_error(std::string(segment) + ": one locus per sequence");
    std::vector<rd::GroupSeq> out(sequences.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = rd::GroupSeq{std::move(sequences[i]), loci[i]};
    return out;
}

// Loads the library first, so a failure there is raised before any list length is checked. The
// three groups calls are arguments of one call and C++ leaves their order open: with several
// mismatched segments, which one the ValueError names is not fixed.
std::unique_ptr<rd::ReadAligner> make_aligner(const std::string& library,
                                              std::vector<std::string> v,
                                              const std::vector<std::uint32_t>& v_loci,
                                              std::vector<std::string> j,
                                              const std::vector<std::uint32_t>& j_loci,
                                              std::vector<std::string> c,
                                              const std::vector<std::uint32_t>& c_loci) {
    const rd::ParasailApi& api = rd::ParasailApi::load(library);
    return std::make_unique<rd::ReadAligner>(api, groups(std::move(v), v_loci, "v"),
                                             groups(std::move(j), j_loci, "j"),
                                             groups(std::move(c), c_loci, "c"));
}

/// A trace with its CIGAR spelt out (M, I, D).
struct PyTrace {
    int score = 0, qbeg = 0, qend = 0, tbeg = 0, tend = 0;
    // Run length first, then the operation letter, with runs in the order the aligner gives them:
    // 12 M, 1 I, 7 M reads 12M1I7M. It stays empty when there are no runs.
    std::string cigar;
};

/// A banded alignment with its CIGAR spelt out (M, I, D).
struct PyBanded {
    PyTrace trace;
    bool at_edge = false;
};

/// A chunk's rows as text, and its refused reads.
struct PyOutcome {
    // A Python reference, so an outcome may be made, moved and destroyed only while the
    // interpreter lock is held. That is why the callers fill a plain C++ result while the lock is
    // released and build this one afterwards.
    py::str text;
    std::vector<rd::ReadReject> rejects;
};

// Views of a list of str, kept alive by the list's caller; a str that is not text (a
// lone surrogate) reads as a letter no read holds, so the job refuses it.
std::vector<std::string_view> views(const py::list& items, const char* what) {
    // One view per item and in list order, refused items included, because callers match results
    // to reads by index. Each view points at the UTF-8 form the str object caches, so it is valid
    // only as long as that str.
    std::vector<std::string_view> out;
    out.reserve(items.size());
    for (py::handle item : items) {
        // Without this check a bytes or None item would reach the null branch below, have its
        // error cleared and pass for a refused read instead of raising TypeError.
        if (!PyUnicode_Check(item.ptr()))
            throw py::type_error(std::string("ReadsJob.process: ") + what + " must be str");
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
        if (utf8 == nullptr) {
            // The failed encoding leaves a Python error set. It must be cleared, since the call
            // carries on and would otherwise return a result with an error pending.
            PyErr_Clear();
            // The literal has static storage, so this view needs no owner. A lone 0x80 is a UTF-8
            // continuation byte and cannot be the whole of a valid text, so it never equals the
            // view of a real item.
            out.emplace_back("\x80");
        } else {
            // The length comes from Python and not from a terminator, so a NUL inside the str
            // stays part of the view.
            out.emplace_back(utf8, static_cast<std::size_t>(size));
        }
    }
    return out;
}

// Works in three steps: views are taken under the interpreter lock, the job runs without it on
// those views alone, and the text is decoded once the lock is back. A refused read does not raise;
// it comes back in rejects beside the other reads' rows.
PyOutcome process_reads(const rd::ReadsJob& job, const py::list& ids, const py::list& reads,
                        const py::list& tails) {
    const py::list keep_ids = ids, keep_reads = reads, keep_tails = tails;  // held meanwhile
    const auto id_views = views(keep_ids, "ids"), read_views = views(keep_reads, "reads");
    const auto tail_views = views(keep_tails, "tails");
    rd::ReadsOutcome done;
    {
        // Nothing in this block may touch a Python object. The destructor takes the lock back at
        // the closing brace, also when process throws, so the exception is translated to Python
        // with the lock held.
        py::gil_scoped_release released;
        done = job.process(id_views, read_views, tail_views);
    }
    // Strict decoding raises UnicodeDecodeError on bytes that are not UTF-8 instead of replacing
    // them. The call returns a new reference, which is why it is stolen below; borrowing it would
    // leak the whole text.
    PyObject* text =
        PyUnicode_DecodeUTF8(done.text.data(), static_cast<Py_ssize_t>(done.text.size()), "strict");
    if (text == nullptr) throw py::error_already_set();
    return PyOutcome{py::reinterpret_steal<py::str>(text), std::move(done.rejects)};
}

// The reads' cells of the named columns, by name (None for a refused read), and the
// refused reads.
struct PyFields {
    // One slot per read, so rows[i] belongs to reads[i] even when earlier reads were refused.
    py::list rows;
    std::vector<rd::ReadReject> rejects;
};

// Turns column names into positions in the job's own column list, asks the job for those cells
// only, and builds one dict per read. A column named twice ends as a single key, since the second
// assignment replaces the first with the same column's cell.
PyFields read_fields(const rd::ReadsJob& job, const py::list& reads,
                     const std::vector<std::string>& columns) {
    const auto& names = job.columns();
    std::vector<std::size_t> picks;
    for (const std::string& c : columns) {
        const auto found = std::find(names.begin(), names.end(), c);
        // Names are resolved before the reads are looked at, so a misspelt column fails at once
        // and not after the alignment work.
        if (found == names.end()) throw py::value_error("ReadsJob.fields: no column " + c);
        // With job columns a, b, c and a request for c, a, picks is 2, 0. The cells come back in
        // that order, so cell k of a row goes with columns[k].
        picks.push_back(static_cast<std::size_t>(found - names.begin()));
    }
    const py::list keep_reads = reads;  // held meanwhile
    const auto read_views = views(keep_reads, "reads");
    rd::ReadsCells done;
    {
        py::gil_scoped_release released;
        done = job.cells(read_views, picks);
    }
    // The key objects are made once and shared by all the dicts, which saves building the same str
    // again for each read.
    std::vector<py::str> keys(columns.begin(), columns.end());
    std::vector<bool> refused(done.rows.size());
    // done.rows has a slot for a refused read too, so a reject's index is valid here. This loop
    // has to run before the rejects are moved into the result below.
    for (const rd::ReadReject& rj : done.rejects)
        refused[rj.index] = true;
    // The list is created at its full size with its slots still unset, so the loop must fill every
    // one, with None or a dict, before Python sees the list.
    PyFields out{py::list(done.rows.size()), std::move(done.rejects)};
    for (std::size_t i = 0; i < done.rows.size(); ++i) {
        if (refused[i]) {
            out.rows[i] = py::none();
            continue;
        }
        py::dict row;
        for (std::size_t k = 0; k < keys.size(); ++k)
            row[keys[k]] = py::str(done.rows[i][k]);
        out.rows[i] = std::move(row);
    }
    return out;
}

// The order of the locals matters. They are destroyed in reverse, so the lock is taken back first
// and only then is the list reference dropped, which needs the lock. The returned value is built
// before that, while the lock is still released.
rd::ReadsQueries read_queries(const rd::ReadsJob& job, const py::list& reads) {
    const py::list keep_reads = reads;  // held meanwhile
    const auto read_views = views(keep_reads, "reads");
    py::gil_scoped_release released;
    return job.queries(read_views);
}

// The QUERIES rows' fields, column by column, as the job's rows; each list as long as
// the first.
std::vector<rd::QueryFields> query_fields(
    const std::vector<std::vector<std::string_view>>& cols,
    const std::vector<std::vector<std::string_view>>& through) {
    // Needs at least one column; annotate_queries passes eleven. Empty columns give n = 0 and no
    // rows, provided through is empty as well.
    const std::size_t n = cols[0].size();
    for (const auto& col : cols)
        if (col.size() != n)
            throw py::value_error("ReadsJob.annotate_queries: one field of each column per row");
    if (through.size() != n)
        throw py::value_error("ReadsJob.annotate_queries: one list of through fields per row");
    std::vector<rd::QueryFields> rows(n);
    // Turns columns into rows purely by position: cols[0] is sequence_id and cols[10] is j_score,
    // following the names array in annotate_queries. Most of these fields are plain text views, so
    // a change of order in one place only would still compile and mix up the fields.
    for (std::size_t i = 0; i < n; ++i)
        rows[i] = rd::QueryFields{cols[0][i], cols[1][i], cols[2][i],  cols[3][i],
                                  cols[4][i], cols[5][i], cols[6][i],  cols[7][i],
                                  cols[8][i], cols[9][i], cols[10][i], through[i]};
    return rows;
}

// Each row's typed passed-through fields, by index and AIRR type; every row must hold them.
std::vector<rd::ThroughCheck> through_checks(
    const std::vector<std::size_t>& integers, const std::vector<std::size_t>& numbers,
    const std::vector<std::size_t>& booleans,
    const std::vector<std::vector<std::string_view>>& through) {
    namespace an = markup::annotate;
    // Integers {4} and numbers {1} come out as (1, number), (4, integer). An index given in two
    // lists keeps both entries.
    std::vector<rd::ThroughCheck> out;
    for (const auto& [indices, kind] :
         {std::make_pair(&integers, an::Kind::integer), std::make_pair(&numbers, an::Kind::number),
          std::make_pair(&booleans, an::Kind::boolean)})
        for (std::size_t at : *indices)
            out.emplace_back(at, kind);
    // Sorting by index puts the largest one last, so the loop below needs a single comparison per
    // row.
    std::sort(out.begin(), out.end());
    // With 4 as the largest index a row needs at least five through fields; one with four raises.
    // When no field is typed, rows of any length pass.
    for (const auto& row : through)
        if (!out.empty() && out.back().first >= row.size())
            throw py::value_error("ReadsJob.annotate_queries: a typed field past a row's");
    return out;
}

// Takes the table as a dict of column lists plus one list of through fields per row. A wrong shape
// raises and fails the whole call before the job starts, whereas a row the job cannot use is
// returned in rejects.
PyOutcome annotate_queries(const rd::ReadsJob& job, const py::dict& columns,
                           const py::list& through_lists, const std::vector<std::size_t>& integers,
                           const std::vector<std::size_t>& numbers,
                           const std::vector<std::size_t>& booleans) {
    // The order is a contract with query_fields, which picks columns by number. Other keys in the
    // dict are ignored.
    static const char* const names[] = {"sequence_id", "sequence", "rev_comp", "scaffold",
                                        "qstart",      "tstart",   "qaln",     "taln",
                                        "locus",       "v_score",  "j_score"};
    // Holds one reference for each column list and each through list. The views point into the str
    // objects and not into this vector, so they do not depend on where its elements are stored.
    std::vector<py::list> keep;  // held meanwhile
    keep.reserve(std::size(names) + through_lists.size());
    std::vector<std::vector<std::string_view>> cols;
    for (const char* name : names) {
        // Gives a ValueError that names the missing column, where the plain lookup would raise a
        // KeyError.
        if (!columns.contains(name))
            throw py::value_error(std::string("ReadsJob.annotate_queries: no column ") + name);
        keep.push_back(columns[name].cast<py::list>());
        cols.push_back(views(keep.back(), name));
    }
    std::vector<std::vector<std::string_view>> through;
    for (py::handle row : through_lists) {
        keep.push_back(row.cast<py::list>());
        through.push_back(views(keep.back(), "through"));
    }
    const auto rows = query_fields(cols, through);
    const auto checks = through_checks(integers, numbers, booleans, through);
    rd::ReadsOutcome done;
    {
        py::gil_scoped_release released;
        done = job.annotate_queries(rows, checks);
    }
    PyObject* text =
        PyUnicode_DecodeUTF8(done.text.data(), static_cast<Py_ssize_t>(done.text.size()), "strict");
    if (text == nullptr) throw py::error_already_set();
    return PyOutcome{py::reinterpret_steal<py::str>(text), std::move(done.rejects)};
}

// The germline set arrives as a copy of the Python object's value, so moving it into the job
// leaves the caller's GermlineSet usable for another job.
std::unique_ptr<rd::ReadsJob> make_job(const std::string& library, rd::GermlineSet set,
                                       const std::vector<std::string>& columns,
                                       const std::vector<std::string>& filled,
                                       std::int64_t d_min_score, std::size_t through) {
    return std::make_unique<rd::ReadsJob>(rd::ParasailApi::load(library), std::move(set), columns,
                                          filled, d_min_score, through);
}

// Why a read gives no row, and the values its reason carries.
void bind_rejects(py::module_& m) {
    // Makes a real Python IntEnum, so members compare equal to plain ints. The type is only
    // created by finalize, so each value has to be added before that call.
    py::native_enum<rd::ReadReason>(m, "ReadReason", "enum.IntEnum",
                                    "Why a read gives no row; ReadReject carries its values.")
        .value("EMPTY", rd::ReadReason::empty)
        .value("NOT_NUCLEOTIDE", rd::ReadReason::not_nucleotide)
        .value("UNKNOWN_SCAFFOLD", rd::ReadReason::unknown_scaffold)
        .value("ANNOTATE", rd::ReadReason::annotate)
        .value("UNEXPECTED_ROW", rd::ReadReason::unexpected_row)
        .value("REFUSED", rd::ReadReason::refused)
        .value("UNEXPECTED", rd::ReadReason::unexpected)
        .finalize();
    // index is the read's position in the list passed in, which is how read_fields finds the slot
    // to set to None.
    py::class_<rd::ReadReject>(m, "ReadReject", "A refused read: its index and the reason.")
        .def_readonly("index", &rd::ReadReject::index)
        .def_readonly("reason", &rd::ReadReject::reason)
        .def_readonly("row", &rd::ReadReject::row, "the annotate row's reason, for ANNOTATE")
        .def_readonly("text", &rd::ReadReject::text)
        .def_readonly("kind", &rd::ReadReject::kind)
        .def_readonly("first", &rd::ReadReject::first)
        .def_readonly("second", &rd::ReadReject::second);
}

// Runs after bind_rows, because GermlineSet's constructor takes GroupInfo lists and signatures
// show Python names only for types already registered.
void bind_job(py::module_& m) {
    py::class_<rd::DGroup>(m, "DGroup", "A D gene group of the germline set.")
        .def(py::init([](std::string call, std::string sequence, std::string locus,
                         std::vector<std::string> names) {
                 return rd::DGroup{std::move(call), std::move(sequence), std::move(locus),
                                   std::move(names)};
             }),
             py::kw_only(), "call"_a, "sequence"_a, "locus"_a, "names"_a);
    py::class_<rd::GermlineSet>(m, "GermlineSet", "The germline set the reads job holds.")
        .def(
            py::init([](std::vector<rd::GroupInfo> v, std::vector<rd::GroupInfo> j,
                        std::vector<rd::GroupInfo> c,
                        std::vector<std::optional<std::string>> gapped, std::vector<rd::DGroup> d) {
                rd::GermlineSet set{std::move(v), std::move(j), std::move(c), {}, std::move(d)};
                // A None becomes an empty string instead of being skipped, so entry i of v_gapped
                // still answers to item i of the input. From here on None and an empty string are
                // the same.
                for (auto& g : gapped)
                    set.v_gapped.push_back(g ? std::move(*g) : std::string());
                return set;
            }),
            py::kw_only(), "v"_a, "j"_a, "c"_a, "v_gapped"_a, "d"_a);
    bind_rejects(m);
    // rejects is a C++ vector and is converted to a new list on each access, so Python code that
    // reads it in a loop should keep it in a variable.
    py::class_<PyOutcome>(m, "ReadsOutcome", "A chunk's rows as TSV text, and its refused reads.")
        .def_readonly("text", &PyOutcome::text)
        .def_readonly("rejects", &PyOutcome::rejects);
    py::class_<PyFields>(m, "ReadFields",
                         "Named cells of the reads' rows (None for a refused read), and the "
                         "refused reads.")
        .def_readonly("rows", &PyFields::rows)
        .def_readonly("rejects", &PyFields::rejects);
    py::class_<rd::ReadsQueries>(
        m, "ReadQueries",
        "The reads' QUERIES rows (None for a refused read), and the refused reads.")
        .def_readonly("rows", &rd::ReadsQueries::rows)
        .def_readonly("rejects", &rd::ReadsQueries::rejects);
    // The argument names are matched to make_job's parameters by position. columns and filled have
    // the same type, so swapping their names here would go unnoticed by the compiler; keyword-only
    // arguments spare callers the same mistake.
    py::class_<rd::ReadsJob>(m, "ReadsJob", "Reads to AIRR rows against one germline set.")
        .def(py::init(&make_job), "library"_a, py::kw_only(), "germline"_a, "columns"_a, "filled"_a,
             "d_min_score"_a, "through"_a = 0)
        .def("process", &process_reads, "ids"_a, "reads"_a, "tails"_a,
             "The reads' rows, each followed by its tail, and the refused reads.")
        .def("annotate_queries", &annotate_queries, "columns"_a, py::kw_only(), "through"_a,
             "integers"_a, "numbers"_a, "booleans"_a,
             "QUERIES rows (columns by name) annotated against the scaffolds their names make, "
             "each row followed by its through fields (those at integers, numbers, booleans "
             "typed), and the refused rows.")
        .def("fields", &read_fields, "reads"_a, "columns"_a,
             "The reads' cells of the named columns, by the steps of process.")
        .def("queries", &read_queries, "reads"_a,
             "The reads' QUERIES rows, as align writes them, and the refused reads.")
        .def_property_readonly(
            "library_seconds",
            [](const rd::ReadsJob& job) { return job.aligner().library_seconds(); },
            "seconds spent in the aligner library's calls so far");
}

// Declared ahead because the module body calls them before their definitions. The unnamed
// namespace is reopened after the module body, and within one source file both blocks are the same
// namespace.
void bind_aligner(py::module_& m);
void bind_banded(py::module_& m);
void bind_rows(py::module_& m);
void bind_query_rows(py::module_& m);

}  // namespace

PYBIND11_MODULE(_reads, m) {
    m.doc() = "A read's strand, V, J and C alleles against a germline set, behind named types.";
    // Runs at import, before Python can call an aligner of this module. KERNELS keeps the name of
    // the set in use, so a caller can see whether MARKUP_SCALAR took effect: 1 forces the plain
    // kernels, while 0 or an empty value does not.
    m.attr("KERNELS") = markup::module::choose_kernels();

    // Derives from ValueError, so Python code that catches ValueError catches this as well.
    py::register_exception<rd::TraceMismatch>(m, "TraceMismatch", PyExc_ValueError);
    // A read the aligner refuses: the job rejects it, as it does any record it cannot use.
    py::register_exception<rd::TraceTooLarge>(
        m, "TraceTooLarge", py::module_::import("velm_markup.records").attr("RecordError"));
    // Comes before bind_rows, whose aligned_row takes a ReadAligner.
    bind_aligner(m);
    bind_banded(m);
    // The scaffold and region types are the annotate row's, registered by its module.
    py::module_::import("velm_markup._rows");
    bind_rows(m);
    bind_job(m);
    m.attr("ALPHABET") = std::string(rd::kAlphabet);
}

namespace {

void bind_aligner(py::module_& m) {
    py::class_<rd::Hit>(m, "Hit", "A local alignment of the oriented read and its equal-best ties.")
        .def_readonly("groups", &rd::Hit::groups, "indices of the segment's groups, traced first")
        .def_readonly("score", &rd::Hit::score)
        .def_readonly("qbeg", &rd::Hit::qbeg)
        .def_readonly("qend", &rd::Hit::qend)
        .def_readonly("tbeg", &rd::Hit::tbeg)
        .def_readonly("tend", &rd::Hit::tend)
        .def_readonly("qrow", &rd::Hit::qrow)
        .def_readonly("trow", &rd::Hit::trow);

    py::class_<rd::ReadHits>(m, "ReadHits", "A read's strand and its V, J and C hits.")
        .def_readonly("rev_comp", &rd::ReadHits::rev_comp)
        .def_readonly("sequence", &rd::ReadHits::sequence)
        .def_readonly("v", &rd::ReadHits::v)
        .def_readonly("j", &rd::ReadHits::j)
        .def_readonly("c", &rd::ReadHits::c);

    py::class_<PyTrace>(m, "Trace", "The aligner library's local alignment, its traps removed.")
        .def_readonly("score", &PyTrace::score)
        .def_readonly("qbeg", &PyTrace::qbeg)
        .def_readonly("qend", &PyTrace::qend)
        .def_readonly("tbeg", &PyTrace::tbeg)
        .def_readonly("tend", &PyTrace::tend)
        .def_readonly("cigar", &PyTrace::cigar);

    // The call guard on align drops the interpreter lock for the C++ call only; arguments are
    // converted before it and the result after it. TRACE_CELLS is a static property, so it can be
    // read from the class without building an aligner.
    py::class_<rd::ReadAligner>(m, "ReadAligner",
                                "Aligns reads against V, J and C groups with parasail.")
        .def(py::init(&make_aligner), "library"_a, py::kw_only(), "v"_a, "v_loci"_a, "j"_a,
             "j_loci"_a, "c"_a, "c_loci"_a)
        .def_property_readonly_static(
            "TRACE_CELLS", [](const py::object&) { return rd::ReadAligner::kTraceCells; },
            "cells (read bases times allele bases) a traceback may take")
        .def("align", &rd::ReadAligner::align, "read"_a, py::call_guard<py::gil_scoped_release>(),
             "The read's strand, V, J and C; the read is upper case.")
        .def(
            "local_trace",
            [](const rd::ReadAligner& self, const std::string& query, const std::string& ref) {
                rd::ReadAligner::Trace t;
                {
                    // query and ref are C++ strings copied from the arguments, so they can be used
                    // here without the lock.
                    py::gil_scoped_release released;
                    t = self.local_trace(query, ref);
                }
                PyTrace out{t.score, t.qbeg, t.qend, t.tbeg, t.tend, {}};
                // Each run is stored as operation then length and written the other way round, so
                // (M, 12), (I, 1) becomes 12M1I.
                for (auto [op, n] : t.ops)
                    out.cigar += std::to_string(n) + op;
                return out;
            },
            "query"_a, "ref"_a)
        .def_property_readonly("library_seconds", &rd::ReadAligner::library_seconds,
                               "seconds spent in the aligner library's calls so far");
}

void bind_banded(py::module_& m) {
    // The coordinates sit in the nested trace, which def_readonly cannot reach, hence the small
    // property functions.
    py::class_<PyBanded>(m, "BandedTrace", "A local alignment inside a band of diagonals.")
        .def_property_readonly("score", [](const PyBanded& b) { return b.trace.score; })
        .def_property_readonly("qbeg", [](const PyBanded& b) { return b.trace.qbeg; })
        .def_property_readonly("qend", [](const PyBanded& b) { return b.trace.qend; })
        .def_property_readonly("tbeg", [](const PyBanded& b) { return b.trace.tbeg; })
        .def_property_readonly("tend", [](const PyBanded& b) { return b.trace.tend; })
        .def_property_readonly("cigar", [](const PyBanded& b) { return b.trace.cigar; })
        .def_readonly("at_edge", &PyBanded::at_edge,
                      "whether the traceback reached a diagonal the band cuts off beyond");
    m.def(
        "banded_local",
        [](const std::string& query, const std::string& ref, int low, int high) {
            markup::align::BandedAlignment a;
            {
                py::gil_scoped_release released;
                // Uses the read aligner's own scoring constants, so a banded score can be compared
                // with a local_trace score. A diagonal is query position minus ref position: query
                // 10 against ref 7 lies on diagonal 3, and a negative one has the ref ahead.
                a = markup::align::banded_local(query, ref, low, high,
                                                {rd::Scoring::match, rd::Scoring::mismatch,
                                                 rd::Scoring::gap_open, rd::Scoring::gap_extend});
            }
            PyBanded out{{a.score, a.qbeg, a.qend, a.tbeg, a.tend, {}}, a.at_edge};
            for (auto [op, n] : a.ops)
                out.trace.cigar += std::to_string(n) + op;
            return out;
        },
        "query"_a, "ref"_a, "low"_a, "high"_a,
        "A local alignment in the read aligner's scoring on diagonals low to high (query - ref).");
}

void bind_rows(py::module_& m) {
    py::class_<rd::GroupInfo>(m, "GroupInfo", "What rows and scaffolds need of a group.")
        .def(py::init([](std::string sequence, std::string call, std::string locus,
                         std::int32_t anchor, std::int32_t phase,
                         std::optional<std::vector<markup::annotate::Region>> regions) {
                 // The flag records whether regions were given at all, since the vector alone
                 // cannot tell: None gives false with an empty vector, an empty list gives true
                 // with an empty vector.
                 rd::GroupInfo g{std::move(sequence),
                                 std::move(call),
                                 std::move(locus),
                                 anchor,
                                 phase,
                                 regions.has_value(),
                                 {}};
                 if (regions) g.regions = std::move(*regions);
                 return g;
             }),
             py::kw_only(), "sequence"_a, "call"_a, "locus"_a = "", "anchor"_a = -1, "phase"_a = 0,
             "regions"_a = py::none())
        .def_readonly("sequence", &rd::GroupInfo::sequence)
        .def_readonly("call", &rd::GroupInfo::call)
        .def_readonly("locus", &rd::GroupInfo::locus)
        .def_readonly("anchor", &rd::GroupInfo::anchor);

    py::class_<rd::BuiltScaffold>(m, "BuiltScaffold",
                                  "A scaffold and what completing a row against it needs.")
        .def_readonly("scaffold", &rd::BuiltScaffold::scaffold)
        .def_readonly("v", &rd::BuiltScaffold::v)
        .def_readonly("j_offset", &rd::BuiltScaffold::j_offset)
        .def_readonly("v_pad", &rd::BuiltScaffold::v_pad)
        .def_readonly("v_end", &rd::BuiltScaffold::v_end);

    bind_query_rows(m);
}

void bind_query_rows(py::module_& m) {
    py::class_<rd::QueryRow>(m, "QueryRow", "A read's QUERIES fields after its id and sequence.")
        .def_readonly("rev_comp", &rd::QueryRow::rev_comp)
        .def_readonly("scaffold", &rd::QueryRow::scaffold)
        .def_readonly("qstart", &rd::QueryRow::qstart)
        .def_readonly("tstart", &rd::QueryRow::tstart)
        .def_readonly("qaln", &rd::QueryRow::qaln)
        .def_readonly("taln", &rd::QueryRow::taln)
        .def_readonly("locus", &rd::QueryRow::locus)
        .def_readonly("v_score", &rd::QueryRow::v_score)
        .def_readonly("j_score", &rd::QueryRow::j_score)
        .def_readonly("built", &rd::QueryRow::built);

    // Hits name their groups by index, so the lists given here must be in the same order as those
    // given to the ReadAligner passed to aligned_row; otherwise a hit would pick another group's
    // details.
    py::class_<rd::QueryRows>(m, "QueryRows", "Reads' QUERIES rows from their hits.")
        .def(py::init<std::vector<rd::GroupInfo>, std::vector<rd::GroupInfo>,
                      std::vector<rd::GroupInfo>>(),
             py::kw_only(), "v"_a, "j"_a, "c"_a)
        .def(
            "aligned_row",
            [](const rd::QueryRows& self, const rd::ReadAligner& aligner, std::string_view read) {
                // Both the alignment and the row are computed under the call guard, without the
                // interpreter lock, so neither step may use Python objects.
                return self.row(aligner.align(read));
            },
            "aligner"_a, "read"_a, py::call_guard<py::gil_scoped_release>(),
            "The read's QUERIES fields: its V and J carried over their anchor codons.")
        .def(
            "scaffold",
            [](const rd::QueryRows& self, std::string name, std::string v_call, std::string j_call,
               std::string c_call, std::uint32_t v, std::int64_t v_end, std::int64_t np,
               std::optional<std::uint32_t> j, std::int64_t j_start, std::optional<std::uint32_t> c,
               std::int64_t c_start) {
                // Filled by position, and the order differs from the parameter list: j_start comes
                // before j here. None for j or c is passed on as an empty optional, while v is
                // always required.
                return self.scaffold(rd::ScaffoldParts{std::move(name), std::move(v_call),
                                                       std::move(j_call), std::move(c_call), v,
                                                       v_end, np, j_start, j, c, c_start});
            },
            py::kw_only(), "name"_a, "v_call"_a, "j_call"_a, "c_call"_a, "v"_a, "v_end"_a, "np"_a,
            "j"_a, "j_start"_a, "c"_a, "c_start"_a = 1,
            "The scaffold a name's parts make (groups by index), or None.");
}

}  // namespace
