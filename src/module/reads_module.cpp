// velm_markup._reads: a read's strand, V, J and C against a germline set, behind named
// types (hit, read hits, trace, aligner). The aligner is the core's (src/reads/);
// this glue converts and releases the interpreter while a read is aligned.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module/kernel_choice.hpp"
#include "reads/read_aligner.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace rd = markup::reads;

namespace {

std::vector<rd::GroupSeq> groups(std::vector<std::string> sequences,
                                 const std::vector<std::uint32_t>& loci, const char* segment) {
    if (sequences.size() != loci.size())
        throw py::value_error(std::string(segment) + ": one locus per sequence");
    std::vector<rd::GroupSeq> out(sequences.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = rd::GroupSeq{std::move(sequences[i]), loci[i]};
    return out;
}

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
    std::string cigar;
};

}  // namespace

PYBIND11_MODULE(_reads, m) {
    m.doc() = "A read's strand, V, J and C alleles against a germline set, behind named types.";
    m.attr("KERNELS") = markup::module::choose_kernels();

    py::register_exception<rd::TraceMismatch>(m, "TraceMismatch", PyExc_ValueError);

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

    py::class_<rd::ReadAligner>(m, "ReadAligner",
                                "Aligns reads against V, J and C groups with parasail.")
        .def(py::init(&make_aligner), "library"_a, py::kw_only(), "v"_a, "v_loci"_a, "j"_a,
             "j_loci"_a, "c"_a, "c_loci"_a)
        .def("align", &rd::ReadAligner::align, "read"_a, py::call_guard<py::gil_scoped_release>(),
             "The read's strand, V, J and C; the read is upper case.")
        .def(
            "local_trace",
            [](const rd::ReadAligner& self, const std::string& query, const std::string& ref) {
                rd::ReadAligner::Trace t;
                {
                    py::gil_scoped_release released;
                    t = self.local_trace(query, ref);
                }
                PyTrace out{t.score, t.qbeg, t.qend, t.tbeg, t.tend, {}};
                for (auto [op, n] : t.ops)
                    out.cigar += std::to_string(n) + op;
                return out;
            },
            "query"_a, "ref"_a)
        .def_property_readonly("library_seconds", &rd::ReadAligner::library_seconds,
                               "seconds spent in the aligner library's calls so far");
}
