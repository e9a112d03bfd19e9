// velm_markup._rows: the annotate job's row for whole chunks of lines, behind named
// types (region, region layout, scaffold, fields, configuration, outcome, reject).
// The row and its checks are the core's (src/annotate/); this glue converts.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "align/cigar_parts.hpp"
#include "annotate/row.hpp"
#include "annotate/strand.hpp"
#include "module/kernel_choice.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace an = markup::annotate;

namespace {

/// A line refused: its index in the chunk, and the reason with its values.
struct PyReject {
    // Counted from 0 in the list the caller passed, with refused lines counted too, so it indexes
    // straight back into that list.
    std::size_t line = 0;
    // Both strings are owned copies: a reject stays readable in Python after the lines it came
    // from have been dropped.
    std::string sequence_id;
    an::Reason reason = an::Reason::field_count;
    std::string text;
    std::int64_t first = 0, second = 0;
};

/// What a chunk of lines gave: the rows' text, how many rows, and the rejects.
struct Outcome {
    // Being a Python object, this member ties the whole struct to the interpreter lock: an Outcome
    // may only be built, copied or destroyed while the lock is held.
    py::str text;
    std::size_t rows = 0;
    std::vector<PyReject> rejects;
};

// Decodes strictly: one malformed byte raises UnicodeDecodeError instead of being replaced, and
// through `rows` that fails the whole chunk, not a single line.
py::str utf8_str(std::string_view s) {
    PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (text == nullptr) throw py::error_already_set();
    // The decoder returned a new reference, so it is stolen; borrowing it would leak one string
    // per call.
    return py::reinterpret_steal<py::str>(text);
}

an::Scaffold make_scaffold(std::string name, std::string locus, std::string v_call,
                           std::string j_call, std::string c_call, std::int32_t v_end,
                           std::int32_t j_start, std::int32_t j_end, std::string sequence,
                           an::RegionLayout layout) {
    // The values go in by position, and v_end, j_start and j_end share a type: swapping two of
    // them here or in the parameter list still compiles.
    an::Scaffold s{std::move(name),
                   std::move(locus),
                   std::move(v_call),
                   std::move(j_call),
                   std::move(c_call),
                   v_end,
                   j_start,
                   j_end,
                   std::move(sequence),
                   std::move(layout)};
    // Runs inside the factory, so an exception from it reaches Python in place of an object.
    // Nothing is returned, so throwing is the only way it can refuse.
    s.check();
    return s;
}

an::Fields make_fields(std::size_t sequence_id, std::size_t sequence, std::size_t rev_comp,
                       std::size_t scaffold, std::size_t qstart, std::size_t tstart,
                       std::size_t qaln, std::size_t taln, std::size_t count,
                       std::vector<std::size_t> through, const std::vector<std::size_t>& integers,
                       const std::vector<std::size_t>& numbers,
                       const std::vector<std::size_t>& booleans) {
    // Positional again, with nine neighbouring values of one type; the trailing {} leaves the
    // checks empty for the loop below to fill.
    an::Fields f{sequence_id, sequence, rev_comp, scaffold,           qstart, tstart,
                 qaln,        taln,     count,    std::move(through), {}};
    // Merges three lists of column indexes into one list of (index, kind). With integers {7, 3}
    // and booleans {5} it gathers 7, 3, 5, which the sort turns into 3 integer, 5 boolean, 7
    // integer. The pairs hold pointers, so the caller's vectors are not copied.
    for (const auto& [list, kind] :
         {std::pair{&integers, an::Kind::integer}, std::pair{&numbers, an::Kind::number},
          std::pair{&booleans, an::Kind::boolean}})
        for (std::size_t at : *list)
            f.checks.emplace_back(at, kind);
    // In field order: the first bad field of a line is the one reported.
    std::sort(f.checks.begin(), f.checks.end());
    // Comes after the sort, so it sees the column checks in their final order.
    f.check();
    return f;
}

// Gathers what every line shares, with the scaffolds keyed by name. An empty scaffold list is
// accepted here.
an::Config make_config(an::Fields fields, const std::vector<const an::Scaffold*>& scaffolds,
                       std::vector<std::pair<std::string, std::string>> d_genes,
                       std::int64_t d_min_score, bool d_ties) {
    an::Config c{std::move(fields), {}, std::move(d_genes), d_min_score, d_ties};
    for (const an::Scaffold* s : scaffolds) {
        // pybind11 turns a None inside the list into a null pointer, which has to be caught before
        // the name is read through it.
        if (s == nullptr) throw py::type_error("Config: a scaffold is None");
        // emplace leaves an existing entry alone and reports false, so a repeated name raises
        // rather than letting the first or the last one win silently.
        if (!c.scaffolds.emplace(s->name, *s).second)
            throw py::value_error("Config: scaffold '" + s->name + "' is given twice");
    }
    return c;
}

// Each of n lines' scaffold: `scaffold` for all, or one of `scaffolds` each (kept in `keep`).
std::vector<const an::Scaffold*> line_scaffolds(std::size_t n, const an::Scaffold* scaffold,
                                                const py::object& scaffolds,
                                                std::vector<py::object>& keep) {
    // Starts with the same pointer for every line. When neither argument was given that pointer is
    // null, and the line's own scaffold field decides.
    std::vector<const an::Scaffold*> per_line(n, scaffold);
    if (scaffolds.is_none()) return per_line;
    if (scaffold != nullptr)
        throw py::value_error("Config.rows: give scaffold or scaffolds, not both");
    if (!PyList_Check(scaffolds.ptr()))
        throw py::type_error("Config.rows: scaffolds must be a list of Scaffold");
    const auto given = py::reinterpret_borrow<py::list>(scaffolds);
    // Entries pair with lines by index, so a length mismatch is an error: 3 scaffolds for 4 lines
    // raises instead of leaving the last line to another rule.
    if (given.size() != n)
        throw py::value_error("Config.rows: " + std::to_string(given.size()) + " scaffolds for " +
                              std::to_string(n) + " lines");
    for (std::size_t i = 0; i < n; ++i) {
        py::object item = given[i];
        // None fails this test as well, so a single line cannot opt out of the list; without the
        // test, None would cast to a null pointer.
        if (!py::isinstance<an::Scaffold>(item))
            throw py::type_error("Config.rows: scaffolds must be a list of Scaffold");
        // The pointer leads into the C++ object owned by the Python instance, hence the reference
        // stored in `keep` on the next line.
        per_line[i] = item.cast<const an::Scaffold*>();
        keep.push_back(std::move(item));
    }
    return per_line;
}

// Every line annotated with the interpreter released: the lines' text is held by
// `keep` meanwhile, so a thread that changes the list changes nothing read here.
// `scaffolds`, when given, holds one scaffold per line, also kept in `keep`.
Outcome rows(const an::Config& config, const py::list& lines, const an::Scaffold* scaffold,
             const py::object& scaffolds) {
    // Taken once; the views, flags and per-line scaffolds are all sized by it and share its index.
    const std::size_t n = lines.size();
    std::vector<py::object> keep;
    std::vector<std::string_view> views(n);
    std::vector<bool> not_text(n, false);
    // Room for the largest case, one scaffold and one line text for each of the n lines.
    keep.reserve(2 * n);
    const std::vector<const an::Scaffold*> per_line = line_scaffolds(n, scaffold, scaffolds, keep);
    for (std::size_t i = 0; i < n; ++i) {
        py::object item = lines[i];
        // A wrong type is the caller's mistake and raises for the whole call, whereas a str that
        // cannot be encoded only costs its own line.
        if (!PyUnicode_Check(item.ptr())) throw py::type_error("Config.rows: lines must be str");
        Py_ssize_t size = 0;
        // The bytes are cached inside the str object and live as long as it does, so the view
        // needs no copy but does need the object kept.
        const char* utf8 = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
        if (utf8 == nullptr) {  // a lone surrogate: no bytes to read, the line is refused
            // The failed encoding left an exception pending. Returning a normal result with it
            // still set would make Python raise SystemError.
            PyErr_Clear();
            not_text[i] = true;
        } else {
            views[i] = std::string_view(utf8, static_cast<std::size_t>(size));
        }
        // Moves only the handle; the str object stays where it is, so the view taken above still
        // points at its bytes.
        keep.push_back(std::move(item));
    }
    std::string out;
    std::size_t count = 0;
    std::vector<std::pair<std::size_t, an::Reject>> rejects;
    {
        // Until this block closes, no Python object may be created, touched or have its reference
        // count changed; the loop works on views, raw pointers and C++ containers. The destructor
        // takes the lock back, also when an exception leaves the block.
        py::gil_scoped_release released;
        // One object reused for all lines: its content means something only right after a reject
        // status, when it is copied into the list.
        an::Reject reject;
        for (std::size_t i = 0; i < n; ++i) {
            if (not_text[i]) {
                // Recorded in the same pass as the other rejects, which keeps the list in
                // ascending line order.
                rejects.emplace_back(i, an::Reject{an::Reason::not_text, {}, {}, 0, 0});
                continue;
            }
            const an::Status st = an::annotate_line(views[i], config, per_line[i], out, reject);
            if (st == an::Status::row) ++count;
            if (st == an::Status::reject) rejects.emplace_back(i, reject);
        }
    }
    // Building a Python str needs the lock, so this has to stay after the released block.
    Outcome result{utf8_str(out), count, {}};
    // Turns each core reject into one with its own strings while `keep` still holds the line
    // texts; `keep` ends with this function.
    for (const auto& [i, r] : rejects)
        result.rejects.push_back(PyReject{i, std::string(r.sequence_id), r.reason,
                                          std::string(r.text), r.first, r.second});
    return result;
}

void bind_reason(py::module_& m) {
    // An IntEnum, so members compare equal to plain integers in Python. The chain must end in
    // finalize(), which is what actually creates the enum and adds it to the module.
    py::native_enum<an::Reason>(m, "Reason", "enum.IntEnum",
                                "Why a line is not annotated; Reject carries its values.")
        .value("FIELD_COUNT", an::Reason::field_count)
        .value("CARRIAGE_RETURN", an::Reason::carriage_return)
        .value("UNKNOWN_SCAFFOLD", an::Reason::unknown_scaffold)
        .value("REV_COMP", an::Reason::rev_comp)
        .value("QSTART_NOT_INTEGER", an::Reason::qstart_not_integer)
        .value("TSTART_NOT_INTEGER", an::Reason::tstart_not_integer)
        .value("QSTART_OUT_OF_RANGE", an::Reason::qstart_out_of_range)
        .value("TSTART_OUT_OF_RANGE", an::Reason::tstart_out_of_range)
        .value("NOT_ASCII", an::Reason::not_ascii)
        .value("ROW_LENGTHS", an::Reason::row_lengths)
        .value("NO_RESIDUES", an::Reason::no_residues)
        .value("QUERY_DEPARTS", an::Reason::query_departs)
        .value("TARGET_DEPARTS", an::Reason::target_departs)
        .value("TOO_LONG", an::Reason::too_long)
        .value("PASSTHROUGH_TYPE", an::Reason::passthrough_type)
        .value("NOT_TEXT", an::Reason::not_text)
        .finalize();
}

// Bound from the inside out, Region, then RegionLayout, then Scaffold, so that each signature in
// the docstrings can show the Python name of the type it takes. Fields are read-only, so Python
// cannot alter a scaffold after its check.
void bind_scaffold(py::module_& m) {
    py::class_<an::Region>(m, "Region", "A named stretch of a scaffold, 1-based closed.")
        .def(py::init([](std::string name, std::int32_t start, std::int32_t end) {
                 return an::Region{std::move(name), start, end};
             }),
             "name"_a, "start"_a, "end"_a)
        .def_readonly("name", &an::Region::name)
        .def_readonly("start", &an::Region::start)
        .def_readonly("end", &an::Region::end);

    py::class_<an::RegionLayout>(m, "RegionLayout", "A scaffold's regions, checked.")
        .def(py::init<std::vector<an::Region>>(), "regions"_a)
        .def_property_readonly("regions", &an::RegionLayout::regions);

    py::class_<an::Scaffold>(m, "Scaffold", "A germline scaffold and its region layout, checked.")
        .def(py::init(&make_scaffold), "name"_a, "locus"_a, "v_call"_a, "j_call"_a, "c_call"_a,
             "v_end"_a, "j_start"_a, "j_end"_a, "sequence"_a, "layout"_a)
        .def_readonly("name", &an::Scaffold::name)
        .def_readonly("locus", &an::Scaffold::locus)
        .def_readonly("v_call", &an::Scaffold::v_call)
        .def_readonly("j_call", &an::Scaffold::j_call)
        .def_readonly("c_call", &an::Scaffold::c_call)
        .def_readonly("v_end", &an::Scaffold::v_end)
        .def_readonly("j_start", &an::Scaffold::j_start)
        .def_readonly("j_end", &an::Scaffold::j_end)
        .def_readonly("sequence", &an::Scaffold::sequence)
        .def_readonly("layout", &an::Scaffold::layout);
}

// The audit's reading of a CIGAR, as a named type.
void bind_cigar(py::module_& m) {
    namespace al = markup::align;
    // The constructor raises ValueError for text that does not parse, while read_cigar below gives
    // None for the same text; callers choose between the two by how they want to handle bad input.
    py::class_<al::CigarParts>(m, "Cigar",
                               "A CIGAR cut into its parts: leading clip and germline skip, "
                               "body (M, = and X runs merged into M), trailing clip and skip.")
        .def(py::init([](std::string_view text) {
                 auto parts = al::read_cigar(text);
                 if (!parts) throw py::value_error("Cigar: not a CIGAR: " + std::string(text));
                 return *std::move(parts);
             }),
             "text"_a)
        .def_readonly("lead_s", &al::CigarParts::lead_s)
        .def_readonly("lead_n", &al::CigarParts::lead_n)
        .def_readonly("lead_d", &al::CigarParts::lead_d)
        .def_readonly("trail_d", &al::CigarParts::trail_d)
        .def_readonly("trail_s", &al::CigarParts::trail_s)
        .def_readonly("trail_n", &al::CigarParts::trail_n)
        .def_readonly("eq_x", &al::CigarParts::eq_x)
        .def_readonly("n_first", &al::CigarParts::n_first)
        .def_readonly("matches", &al::CigarParts::matches)
        .def_readonly("body", &al::CigarParts::body)
        .def("query_letters", &al::CigarParts::query_letters, "swapped"_a = false,
             "The query letters the body spans (M and I; M and D when swapped).");
    m.def(
        "read_cigar", [](std::string_view text) { return al::read_cigar(text); }, "text"_a,
        "The CIGAR's parts; None for an empty text, one that is not a run of operations (ASCII "
        "digits, then one of MIDNSHP=X), or a count past 2**40.");
}

}  // namespace

PYBIND11_MODULE(_rows, m) {
    m.doc() = "The annotate job's row: query lines to AIRR rows or rejects, behind named types.";
    // Runs once, at import.
    m.attr("KERNELS") = markup::module::choose_kernels();

    bind_reason(m);
    bind_cigar(m);

    m.def(
        "reverse_strand", [](std::string_view nt) { return an::reverse_strand(nt); }, "nt"_a,
        "The uppercase reverse complement, IUPAC codes complemented (R and Y, K and M, B and V, "
        "D and H; S, W, N their own); any other letter gives N.");

    // Collected in a list, then published as a tuple so importers cannot change the shared column
    // names.
    py::list names;
    for (const std::string& name : an::column_names())
        names.append(name);
    m.attr("COLUMNS") = py::tuple(names);

    // Precedes Config, whose constructor and `rows` take Scaffold in their signatures.
    bind_scaffold(m);

    // Keyword-only, because nine arguments are plain indexes that a positional call could swap
    // unnoticed.
    py::class_<an::Fields>(m, "Fields", "Where a query line's columns are; what passes through.")
        .def(py::init(&make_fields), py::kw_only(), "sequence_id"_a, "sequence"_a, "rev_comp"_a,
             "scaffold"_a, "qstart"_a, "tstart"_a, "qaln"_a, "taln"_a, "count"_a, "through"_a,
             "integers"_a, "numbers"_a, "booleans"_a)
        .def_readonly("count", &an::Fields::count);

    // No constructor is bound here or for Outcome: Python receives these from `rows` and cannot
    // make its own.
    py::class_<PyReject>(m, "Reject", "A refused line: its index in the chunk and the reason.")
        .def_readonly("line", &PyReject::line)
        .def_readonly("sequence_id", &PyReject::sequence_id)
        .def_readonly("reason", &PyReject::reason)
        .def_readonly("text", &PyReject::text)
        .def_readonly("first", &PyReject::first)
        .def_readonly("second", &PyReject::second);

    // Reading `rejects` converts the vector to a new list each time, so code that loops over it by
    // index should fetch it once.
    py::class_<Outcome>(m, "Outcome", "A chunk's rows as TSV text, their count, the rejects.")
        .def_readonly("text", &Outcome::text)
        .def_readonly("rows", &Outcome::rows)
        .def_readonly("rejects", &Outcome::rejects);

    // None for `scaffold` arrives in `rows` as a null pointer, and `scaffolds` stays a plain
    // object so that line_scaffolds can tell None from a list and word its own errors.
    py::class_<an::Config>(m, "Config", "What every line's row is built from; annotates lines.")
        .def(py::init(&make_config), py::kw_only(), "fields"_a, "scaffolds"_a, "d_genes"_a,
             "d_min_score"_a, "d_ties"_a = false)
        .def("rows", &rows, "lines"_a, "scaffold"_a = py::none(), py::kw_only(),
             "scaffolds"_a = py::none(),
             "Annotate every line: against `scaffold` when given, or against its own of "
             "`scaffolds` (one per line), else against the scaffold its scaffold field names.");
}
