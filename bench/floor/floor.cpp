// Benchmark-only extension `_markup_floor`: for every `_markup` function, a function
// with the same parameters, bound the same way, that does none of the work and
// builds a result of the same type and size with constant content, the cheapest way
// the C API offers. Timing a `_markup` call against its floor leaves the function's
// own work: argument conversion, dispatch and building the result cost both alike.
//
// Sizes that only the work would know (the CIGAR dict's value lengths, the stitched
// rows, the TSV text) are set beforehand from the real results, by the shape_*
// functions. Never installed; bench/floor.py builds it.
//
// It also holds the plain forms of the module's tricks, for the benchmark to time them
// against: no-op functions taking their strings through pybind11's own string_view
// caster beside ones taking BytesArg, and the TSV rows rendered with CPython's own
// float repr (PyOS_double_to_string) in place of the module's float_repr.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "module/bytes_arg.hpp"
#include "seq/kernels.hpp"
#include "seq/tools.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using markup::module::BytesArg;

namespace {

// Larger than the small ints CPython caches, as most real positions are.
constexpr std::int64_t kPos = 1000;

py::str filled(std::size_t n, char c) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s == nullptr) throw py::error_already_set();
    std::memset(PyUnicode_DATA(s), c, n);
    return py::reinterpret_steal<py::str>(s);
}

std::vector<std::pair<std::string, std::size_t>> g_cigar_shape;
std::size_t g_stitched_len = 0;
std::size_t g_rows_len = 0;
std::size_t g_pyos_rows_len = 0;

py::str format_rows(const py::sequence&, const py::sequence&) {
    return filled(g_rows_len, 'x');
}

std::uint64_t common_prefix(BytesArg, BytesArg) {
    return kPos;
}
std::uint64_t common_suffix(BytesArg, BytesArg) {
    return kPos;
}

std::pair<std::int64_t, std::int64_t> project_region(BytesArg, BytesArg, std::int32_t, std::int32_t,
                                                     std::int32_t, std::int32_t) {
    return {kPos, kPos};
}

py::list transfer_regions(BytesArg, BytesArg, std::int32_t, std::int32_t,
                          const std::vector<std::int32_t>& starts,
                          const std::vector<std::int32_t>&) {
    py::list out(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i)
        out[i] = py::make_tuple(kPos, kPos);
    return out;
}

py::str translate(BytesArg nt, std::int32_t frame) {
    return filled(markup::seq::translated_length(nt.size(), frame), 'X');
}

std::int32_t detect_coding_frame(BytesArg) {
    return 0;
}

py::str reverse_complement(BytesArg nt) {
    return filled(nt.size(), 'N');
}

py::str back_translate(BytesArg aa, BytesArg) {
    return filled(3 * aa.size(), 'N');
}

py::dict segment_cigars(BytesArg, BytesArg, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                        std::int32_t, std::int32_t) {
    py::dict out;
    for (const auto& [key, len] : g_cigar_shape)
        out[py::str(key)] = filled(len, 'M');
    return out;
}

double aln_identity(BytesArg, BytesArg, std::int32_t, std::int32_t, std::int32_t) {
    return 0.5;
}

std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t> d_local_align(
    BytesArg, BytesArg) {
    return {10, 20, 30, 5, 15};
}

py::tuple merge_alignment(const std::vector<std::string>&, const std::vector<std::string>&,
                          const std::vector<std::int32_t>&, const std::vector<std::int32_t>&,
                          const std::vector<std::int32_t>&, BytesArg) {
    return py::make_tuple(filled(g_stitched_len, 'A'), filled(g_stitched_len, 'A'), kPos, kPos,
                          kPos, kPos);
}

// ---- plain forms of the module's tricks ----------------------------------------

using View = std::string_view;
void noop_bytesarg_2(BytesArg, BytesArg) {}
void noop_view_2(View, View) {}
void noop_bytesarg_6(BytesArg, BytesArg, BytesArg, BytesArg, BytesArg, BytesArg) {}
void noop_view_6(View, View, View, View, View, View) {}

// ASCII text written straight into a str sized beforehand (shape_format_rows_pyos), as the
// module writes its rows, so that only the number formatting differs.
class AsciiOut {
  public:
    explicit AsciiOut(std::size_t cap)
        : text_(filled(cap, ' ')),
          data_(static_cast<char*>(PyUnicode_DATA(text_.ptr()))),
          cap_(cap) {}
    void put(const char* p, std::size_t n) {
        if (cap_ - len_ < n) throw std::length_error("rows longer than the shape set for them");
        std::memcpy(data_ + len_, p, n);
        len_ += n;
    }
    void put(char c) { put(&c, 1); }
    py::str finish() {
        if (len_ == cap_) return text_;
        PyObject* head = PyUnicode_Substring(text_.ptr(), 0, static_cast<Py_ssize_t>(len_));
        if (head == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(head);
    }

  private:
    py::str text_;
    char* data_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

void put_value(AsciiOut& out, PyObject* value) {
    if (PyFloat_CheckExact(value)) {
        const double x = PyFloat_AS_DOUBLE(value);
        const std::unique_ptr<char, void (*)(void*)> text(
            PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), PyMem_Free);
        if (!text) throw py::error_already_set();
        out.put(text.get(), std::strlen(text.get()));
        return;
    }
    // Anything else (not in the float-only workload) through str(), which must be ASCII here.
    py::str text = py::str(py::handle(value));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    out.put(utf8, static_cast<std::size_t>(size));
}

// format_rows for dict records, with each float rendered by PyOS_double_to_string.
py::str format_rows_pyos(const py::sequence& records, const py::sequence& columns) {
    const std::vector<py::object> keys(columns.begin(), columns.end());
    AsciiOut out(g_pyos_rows_len);
    for (const py::handle record : records) {
        for (std::size_t j = 0; j < keys.size(); ++j) {
            if (j > 0) out.put('\t');
            PyObject* value = PyDict_GetItemWithError(record.ptr(), keys[j].ptr());
            if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (value != nullptr && value != Py_None) put_value(out, value);
        }
        out.put('\n');
    }
    return out.finish();
}

}  // namespace

PYBIND11_MODULE(_markup_floor, m) {
    m.doc() = "same-shape no-op floor of every _markup function (benchmark only)";

    m.def(
        "shape_segment_cigars",
        [](const std::vector<std::pair<std::string, std::size_t>>& shape) {
            g_cigar_shape = shape;
        },
        "keys_and_lengths"_a);
    m.def("shape_merge_alignment", [](std::size_t n) { g_stitched_len = n; }, "row_length"_a);
    m.def("shape_format_rows", [](std::size_t n) { g_rows_len = n; }, "text_length"_a);
    m.def("shape_format_rows_pyos", [](std::size_t n) { g_pyos_rows_len = n; }, "text_length"_a);
    m.def(
        "kernels",
        [] {
            return std::string(markup::kernels::vector() ? markup::kernels::vector()->name
                                                         : markup::kernels::scalar().name);
        },
        "Name of the vector kernels this processor runs, or the plain ones'.");

    m.def("format_rows", &format_rows, "records"_a, "columns"_a);
    m.def("common_prefix", &common_prefix, "a"_a, "b"_a);
    m.def("common_suffix", &common_suffix, "a"_a, "b"_a);
    m.def("project_region", &project_region, "qaln"_a, "taln"_a, "ref_aln_offset"_a,
          "qry_aln_offset"_a, "ref_start"_a, "ref_end"_a);
    m.def("transfer_regions", &transfer_regions, "qaln"_a, "taln"_a, "q_start"_a, "t_start"_a,
          "region_starts"_a, "region_ends"_a);
    m.def("translate", &translate, "nt"_a, "frame"_a = 0);
    m.def("detect_coding_frame", &detect_coding_frame, "nt"_a);
    m.def("reverse_complement", &reverse_complement, "nt"_a);
    m.def("back_translate", &back_translate, "aa"_a, "unknown"_a = "NNN");
    m.def("segment_cigars", &segment_cigars, "qaln"_a, "taln"_a, "qstart"_a, "tstart"_a, "qlen"_a,
          "t_vend"_a, "t_jstart"_a, "t_vjend"_a);
    m.def("aln_identity", &aln_identity, "qaln"_a, "taln"_a, "tstart"_a, "t_lo"_a, "t_hi"_a);
    m.def("d_local_align", &d_local_align, "interior"_a, "d"_a);
    m.def("merge_alignment", &merge_alignment, "qalns"_a, "talns"_a, "qstarts"_a, "tstarts"_a,
          "offsets"_a, "contig"_a);

    m.def("noop_bytesarg_2", &noop_bytesarg_2, "a"_a, "b"_a);
    m.def("noop_view_2", &noop_view_2, "a"_a, "b"_a);
    m.def("noop_bytesarg_6", &noop_bytesarg_6, "a"_a, "b"_a, "c"_a, "d"_a, "e"_a, "f"_a);
    m.def("noop_view_6", &noop_view_6, "a"_a, "b"_a, "c"_a, "d"_a, "e"_a, "f"_a);
    m.def("format_rows_pyos", &format_rows_pyos, "records"_a, "columns"_a,
          "format_rows for dict records, floats rendered by PyOS_double_to_string.");
}
