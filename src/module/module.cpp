// The module definition and its one registration table. Argument conversions and the
// translation of native exceptions are the binding library's; the str results of the
// sequence tools and the CIGAR dict are built here, in place.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "align/construct.hpp"
#include "align/identity.hpp"
#include "align/segments.hpp"
#include "align/transfer.hpp"
#include "module/bytes_arg.hpp"
#include "module/format_rows.hpp"
#include "module/kernel_choice.hpp"
#include "seq/kernels.hpp"
#include "seq/tools.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using markup::module::native;

namespace m_seq = markup::seq;
namespace m_align = markup::align;
using markup::module::BytesArg;

namespace {

// A str of n ASCII bytes that fill(char*) writes in place: no intermediate buffer,
// no copy, no decode.
template <class Fill>
py::str ascii_str(std::size_t n, Fill&& fill) {
    // Checked before the cast, because a count above PY_SSIZE_T_MAX would turn negative as a
    // Py_ssize_t. pybind11 hands bad_alloc to Python as a MemoryError.
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    // The limit of 127 asks for the ASCII kind, one byte a character, so the data can be filled as
    // a plain char array. fill must therefore write all n bytes, each below 128, before other code
    // sees the str.
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s == nullptr) throw py::error_already_set();
    // A length of zero gives the interpreter's shared empty str, which has nothing to fill.
    if (n != 0) fill(static_cast<char*>(PyUnicode_DATA(s)));
    return py::reinterpret_steal<py::str>(s);
}

// The str is made to measure before a codon is read, so translated_length and translate_into must
// get the same nt and frame and agree on the count. With frame 0, seven bases give two characters;
// the seventh base is dropped.
py::str translate(BytesArg nt, std::int32_t frame) {
    return ascii_str(m_seq::translated_length(nt.size(), frame),
                     [&](char* out) { m_seq::translate_into(nt, frame, out); });
}

// One output byte per input byte, so the length needs no separate calculation.
py::str reverse_complement(BytesArg nt) {
    return ascii_str(nt.size(), [&](char* out) { m_seq::reverse_complement_into(nt, out); });
}

py::str back_translate(BytesArg aa, BytesArg unknown) {
    // The size is tested first, which keeps the three indexings in range. The casts matter where
    // char is signed: a byte such as 0xC3 would read as negative and pass a plain test for below
    // 128.
    const bool ascii3 = unknown.size() == 3 && static_cast<unsigned char>(unknown[0]) < 128 &&
                        static_cast<unsigned char>(unknown[1]) < 128 &&
                        static_cast<unsigned char>(unknown[2]) < 128;
    if (ascii3) {
        // Dividing the limit keeps the test itself from overflowing; 3 * aa.size() is formed only
        // once it is known to fit. Four residues then make a str of twelve characters.
        if (aa.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX) / 3) throw std::bad_alloc();
        return ascii_str(3 * aa.size(),
                         [&](char* out) { m_seq::back_translate3_into(aa, unknown, out); });
    }
    // Any other `unknown` may be longer, non-ASCII, or (given as bytes) not UTF-8 at all.
    const std::string text = m_seq::back_translate(aa, unknown);
    // A null error handler means strict, so bytes that are not UTF-8 raise UnicodeDecodeError
    // rather than being replaced.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Keys of the CIGAR dict, made at import and kept for the life of the process.
PyObject* g_field_keys[5] = {};

// The CIGAR dict, built straight from the native fields: keys made once, values as
// ASCII strs, in the fields' (ascending) order.
py::typing::Dict<py::str, py::str> segment_cigars(BytesArg qaln, BytesArg taln, std::int32_t qstart,
                                                  std::int32_t tstart, std::int32_t qlen,
                                                  std::int32_t t_vend, std::int32_t t_jstart,
                                                  std::int32_t t_vjend) {
    // The index k ties present, value and g_field_keys together below, so the keys must stay in
    // the order of kSegmentFields.
    const m_align::SegmentFields fields =
        m_align::segment_fields(qaln, taln, qstart, tstart, qlen, t_vend, t_jstart, t_vjend);
    py::typing::Dict<py::str, py::str> out;
    for (int k = 0; k < 5; ++k) {
        // An absent segment gets no key at all, so a caller tests for the key and not for an empty
        // string.
        if (!fields.present[k]) continue;
        const std::string& v = fields.value[k];
        const py::str text =
            ascii_str(v.size(), [&](char* o) { std::memcpy(o, v.data(), v.size()); });
        // PyDict_SetItem takes its own references to key and value, so text can be released at the
        // end of each turn while the dict keeps the str.
        if (PyDict_SetItem(out.ptr(), g_field_keys[k], text.ptr()) < 0)
            throw py::error_already_set();
    }
    return out;
}

// What the functions need before the first call: the kernels, read once and the same
// for the life of the process, and the CIGAR dict's keys.
void prepare_process_state() {
    // The kernels come first, so that whatever runs after the import already uses the chosen set.
    markup::module::choose_kernels();
    for (int k = 0; k < 5; ++k) {
        // Each key is a new reference that the global array holds on to. segment_cigars reads the
        // array without a null check, so a key that cannot be made fails the whole import here.
        g_field_keys[k] = PyUnicode_InternFromString(m_align::kSegmentFields[k]);
        if (g_field_keys[k] == nullptr) throw py::error_already_set();
    }
}

}  // namespace

// The body runs once, at import, and prepares the shared state before it registers a function that
// depends on it. Functions with plain results are bound through native; those that build a str or
// dict are bound to the wrappers above.
PYBIND11_MODULE(_markup, m) {
    m.doc() = "velm markup-transfer hot path (C++/pybind11)";
    m.attr("__version__") = MARKUP_VERSION;  // pyproject.toml's, through the build
    prepare_process_state();

    m.def("format_rows", &markup::module::format_rows, "records"_a, "columns"_a,
          "Format AIRR records as TSV rows (one trailing newline per row). A None value and a "
          "missing key both render as an empty field.");
    m.def("common_prefix", native<&m_seq::common_prefix>, "a"_a, "b"_a,
          "Length of the common prefix of two strings.");
    m.def("common_suffix", native<&m_seq::common_suffix>, "a"_a, "b"_a,
          "Length of the common suffix of two strings.");
    // Intervals are 0-based here but 1-based in transfer_regions below: the first three reference
    // positions are (0, 2) for this function and (1, 3) for that one. Both use (-1, -1) for no
    // result.
    m.def("project_region", native<&m_align::project_region>, "qaln"_a, "taln"_a,
          "ref_aln_offset"_a, "qry_aln_offset"_a, "ref_start"_a, "ref_end"_a,
          "Project a single 0-based inclusive reference interval onto 0-based inclusive query "
          "coordinates. Returns (-1,-1) if no overlap.");
    m.def("transfer_regions", native<&m_align::transfer_regions>, "qaln"_a, "taln"_a, "q_start"_a,
          "t_start"_a, "region_starts"_a, "region_ends"_a,
          "Project multiple 1-based closed reference (target) intervals onto 1-based closed "
          "query coordinates in a single alignment walk. Returns one (q_start, q_end) per "
          "region; (-1,-1) where uncovered.");
    m.def("translate", &translate, "nt"_a, "frame"_a = 0,
          "Translate a nucleotide string from `frame` (0/1/2). Non-ACGT codons -> 'X', stops -> "
          "'*', trailing partial codon dropped.");
    m.def("detect_coding_frame", native<&m_seq::detect_coding_frame>, "nt"_a,
          "Return the reading frame (0/1/2) with the fewest stop codons.");
    m.def("reverse_complement", &reverse_complement, "nt"_a,
          "Reverse-complement a nucleotide string (non-ACGT -> 'N').");
    // The default unknown is three ASCII bytes, so a call that leaves it out takes the in-place
    // path of back_translate.
    m.def("back_translate", &back_translate, "aa"_a, "unknown"_a = "NNN",
          "Mock back-translation using the most-frequent human (Kazusa) codon per amino acid; "
          "unknown residues -> `unknown` (default 'NNN').");
    m.def("segment_cigars", &segment_cigars, "qaln"_a, "taln"_a, "qstart"_a, "tstart"_a, "qlen"_a,
          "t_vend"_a, "t_jstart"_a, "t_vjend"_a,
          "Per-segment AIRR CIGARs {v_cigar, j_cigar, c_cigar} for the segments with a body. "
          "Boundaries are 1-based scaffold positions; 0 means the segment is absent.");
    // The -1.0 lies outside the range of a fraction, so it cannot be confused with an identity of
    // 0.0, where positions are covered but none match.
    m.def("aln_identity", native<&m_align::aln_identity>, "qaln"_a, "taln"_a, "tstart"_a, "t_lo"_a,
          "t_hi"_a,
          "Fractional identity over germline positions in target range [t_lo, t_hi]; -1.0 when "
          "no germline position is covered.");
    m.def("d_local_align", native<&m_align::d_local_align>, "interior"_a, "d"_a,
          "Gapless local alignment (match=+1, mismatch=-1) of a short D germline against a query "
          "interior. Returns (score, i_start, i_end, d_start, d_end) with 0-based inclusive "
          "offsets of the best segment in `interior` and in the D germline; (0,-1,-1,-1,-1) if "
          "none.");
    m.def("merge_alignment", native<&m_align::merge_alignment>, "qalns"_a, "talns"_a, "qstarts"_a,
          "tstarts"_a, "offsets"_a, "contig"_a,
          "Stitch a contig's scaffold alignment from its reads' alignments (the alternative to "
          "re-aligning the contig). Per-read qaln/taln, 1-based read qstart and scaffold tstart, "
          "0-based contig offset, plus the contig string. Returns (qaln, taln, qstart, qend, "
          "tstart, tend). First read wins a column; a coverage gap or out-of-range offset "
          "throws.");
}
