// velm_markup._rows: the annotate job's native fast path, for whole chunks of lines.
// The configuration comes from the Python job (velm_markup/annotate.py), which holds
// the column layout and every rule; this glue only converts it and the lines.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "annotate/row.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace va = velm::annotate;

namespace {

va::Segment segment(const py::tuple& t) {
    va::Segment s;
    s.key = t[0].cast<std::string>();
    s.first = t[1].cast<std::int32_t>();
    s.last = t[2].cast<std::int32_t>();
    s.call = t[3].cast<std::string>();
    s.at_call = t[4].cast<int>();
    s.at_cigar = t[5].cast<int>();
    s.at_identity = t[6].cast<int>();
    s.at_coords = t[7].cast<int>();
    return s;
}

// One scaffold: its sequence, segment boundaries, segments and regions.
va::Scaffold scaffold(const py::dict& s) {
    va::Scaffold sc;
    sc.locus = s["locus"].cast<std::string>();
    sc.sequence = s["sequence"].cast<std::string>();
    sc.v_end = s["v_end"].cast<std::int32_t>();
    sc.j_start = s["j_start"].cast<std::int32_t>();
    sc.j_end = s["j_end"].cast<std::int32_t>();
    const auto segs = s["segments"].cast<py::list>();
    if (segs.size() != 3) throw py::value_error("Annotator: a scaffold needs three segments");
    for (std::size_t k = 0; k < 3; ++k)
        sc.segments[k] = segment(segs[k].cast<py::tuple>());
    for (const auto& r : s["regions"].cast<py::list>()) {
        const auto t = r.cast<py::tuple>();
        va::Region rg{t[0].cast<std::int32_t>(), t[1].cast<std::int32_t>(), t[2].cast<int>(),
                      t[3].cast<bool>()};
        sc.region_starts.push_back(rg.start);
        sc.region_ends.push_back(rg.end);
        sc.regions.push_back(rg);
    }
    return sc;
}

// The input fields the rows read and pass through, each index inside the line.
void read_fields(const py::dict& d, va::Config& c) {
    const auto in = d["in"].cast<std::vector<std::size_t>>();
    if (in.size() != 8) throw py::value_error("Annotator: 'in' needs eight field indexes");
    std::copy(in.begin(), in.end(), c.in);
    c.nfields = d["nfields"].cast<std::size_t>();
    c.ncomputed = d["ncomputed"].cast<std::size_t>();
    c.through = d["through"].cast<std::vector<std::size_t>>();
    for (const auto& [at, kind] :
         d["checks"].cast<std::vector<std::pair<std::size_t, std::string>>>())
        c.checks.emplace_back(at, kind == "integer"  ? va::Kind::integer
                                  : kind == "number" ? va::Kind::number
                                                     : va::Kind::boolean);
    for (std::size_t at : in)
        if (at >= c.nfields) throw py::value_error("Annotator: a field index is out of range");
    for (std::size_t at : c.through)
        if (at >= c.nfields) throw py::value_error("Annotator: a field index is out of range");
    for (const auto& chk : c.checks)
        if (chk.first >= c.nfields)
            throw py::value_error("Annotator: a field index is out of range");
}

// The output columns of the computed values, each -1 or one of the computed columns.
void read_slots(const py::dict& d, va::Config& c) {
    const auto slots = d["slots"].cast<py::dict>();
    const auto slot = [&](const char* name) {
        const int at = slots[name].cast<int>();
        if (at < -1 || (at >= 0 && static_cast<std::size_t>(at) >= c.ncomputed))
            throw py::value_error(std::string("Annotator: slot out of range: ") + name);
        return at;
    };
    c.at_sequence_id = slot("sequence_id");
    c.at_sequence = slot("sequence");
    c.at_rev_comp = slot("rev_comp");
    c.at_productive = slot("productive");
    c.at_sequence_alignment = slot("sequence_alignment");
    c.at_germline_alignment = slot("germline_alignment");
    c.at_locus = slot("locus");
    c.at_sequence_aa = slot("sequence_aa");
    c.at_stop_codon = slot("stop_codon");
    c.at_vj_in_frame = slot("vj_in_frame");
    c.at_v_mutations = slot("v_mutations");
    c.at_j_mutations = slot("j_mutations");
    c.at_junction = slot("junction");
    c.at_junction_length = slot("junction_length");
    c.at_d_call = slot("d_call");
    c.at_d_cigar = slot("d_cigar");
    c.at_d_score = slot("d_score");
    c.at_d_identity = slot("d_identity");
    c.at_d_coords = slot("d_sequence_start");
}

// Every slot a row writes, the runs of four included, must lie inside the row.
void check_slot_runs(const va::Config& c) {
    const auto fits = [&](int at, int width) {
        return at < 0 ||
               static_cast<std::size_t>(at) + static_cast<std::size_t>(width) <= c.ncomputed;
    };
    bool ok = fits(c.at_d_coords, 4) && fits(c.at_junction, 2);
    for (const auto& [name, sc] : c.scaffolds) {
        for (const auto& sg : sc.segments)
            ok = ok && fits(sg.at_call, 1) && fits(sg.at_cigar, 1) && fits(sg.at_identity, 1) &&
                 fits(sg.at_coords, 4);
        for (const auto& rg : sc.regions)
            ok = ok && fits(rg.at, rg.junction ? 2 : 4);
    }
    if (!ok) throw py::value_error("Annotator: a column slot lies outside the row");
}

va::Config make_config(const py::dict& d) {
    va::Config c;
    for (const auto& [name, value] : d["scaffolds"].cast<py::dict>()) {
        // The value before the name: a scaffold with both wrong reports its value.
        va::Scaffold sc = scaffold(value.cast<py::dict>());
        c.scaffolds.emplace(name.cast<std::string>(), std::move(sc));
    }
    c.d_genes = d["d_genes"].cast<std::vector<std::pair<std::string, std::string>>>();
    c.d_min_score = d["d_min_score"].cast<std::int64_t>();
    read_fields(d, c);
    read_slots(d, c);
    check_slot_runs(c);
    return c;
}

// One rendered row per line, or None for a line the Python job must handle.
py::list rows(const va::Config& config, const py::list& lines) {
    py::list result(lines.size());
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        PyObject* item = PyList_GET_ITEM(lines.ptr(), static_cast<Py_ssize_t>(i));
        if (!PyUnicode_Check(item)) throw py::type_error("Annotator.rows: lines must be str");
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (utf8 == nullptr) throw py::error_already_set();
        out.clear();
        py::object row = py::none();
        if (va::annotate_line(std::string_view(utf8, static_cast<std::size_t>(size)), config,
                              out)) {
            PyObject* text =
                PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
            if (text == nullptr) throw py::error_already_set();
            row = py::reinterpret_steal<py::object>(text);
        }
        result[i] = std::move(row);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_rows, m) {
    m.doc() = "Native fast path of the annotate job: whole chunks of query lines to AIRR rows.";
    py::class_<va::Config>(m, "Annotator")
        .def(py::init(&make_config), "config"_a,
             "Build from the configuration AnnotateJob assembles (scaffolds, D genes, column "
             "slots).")
        .def("rows", &rows, "lines"_a,
             "One TSV row (LF-terminated) per line, or None for a line to annotate in Python.");
}
