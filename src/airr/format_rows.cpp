// TSV row formatting over arbitrary Python records. Every reference taken is
// held by an owning handle, so each exit, normal or by exception, releases it.
#include "airr/format_rows.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

namespace markup::airr {
namespace {

// Steal a new reference, or raise the Python error that produced a null.
py::object take(PyObject* obj) {
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

Py_ssize_t length(const py::handle& seq) {
    const Py_ssize_t n = PyObject_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// The value under `key`, or a null handle for a missing key or a failed lookup.
py::object lookup(PyObject* record, bool exact_dict, PyObject* key) {
    if (exact_dict) {
        // Borrowed, and it never raises; own it until its text is appended.
        return py::reinterpret_borrow<py::object>(PyDict_GetItem(record, key));
    }
    PyObject* value = PyObject_GetItem(record, key);
    if (value == nullptr) PyErr_Clear();
    return py::reinterpret_steal<py::object>(value);
}

void append_text(std::string& out, PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) throw py::error_already_set();
    out.append(utf8, static_cast<std::size_t>(size));
}

}  // namespace

py::str format_rows(const py::sequence& records, const py::sequence& columns) {
    const Py_ssize_t nrec = length(records);
    const Py_ssize_t ncol = length(columns);
    if (nrec == 0) return py::str("");

    std::vector<py::object> keys;
    keys.reserve(static_cast<std::size_t>(ncol));
    for (Py_ssize_t j = 0; j < ncol; ++j) keys.push_back(take(PySequence_GetItem(columns.ptr(), j)));

    // Six bytes a cell up front; a reservation that cannot be met is a MemoryError
    // before any record is read.
    std::string out;
    {
        const auto n = static_cast<std::size_t>(nrec);
        const auto m = static_cast<std::size_t>(ncol);
        const std::size_t limit = std::min<std::size_t>(out.max_size(), PY_SSIZE_T_MAX);
        if (m != 0 && n > limit / 6 / m) throw std::bad_alloc();
        out.reserve(6 * n * m);
    }

    for (Py_ssize_t r = 0; r < nrec; ++r) {
        const py::object record = take(PySequence_GetItem(records.ptr(), r));
        const bool exact_dict = Py_IS_TYPE(record.ptr(), &PyDict_Type);
        for (Py_ssize_t j = 0; j < ncol; ++j) {
            if (j > 0) out += '\t';
            const py::object value =
                lookup(record.ptr(), exact_dict, keys[static_cast<std::size_t>(j)].ptr());
            if (!value || value.is_none()) continue;
            if (Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) {
                append_text(out, value.ptr());
            } else {
                const py::object text = take(PyObject_Str(value.ptr()));
                append_text(out, text.ptr());
            }
        }
        out += '\n';
    }
    PyObject* text = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace markup::airr
