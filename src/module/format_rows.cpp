// TSV row formatting over arbitrary Python records. Every reference taken is
// held by an owning handle, so each exit, normal or by exception, releases it.
#include "module/format_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "seq/float_repr.hpp"

namespace py = pybind11;

namespace markup::module {
namespace {

// Own a new reference, or raise the Python error that produced a null.
py::object own_or_raise(PyObject* obj) {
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

constexpr std::size_t kNumberBuf = 64;

// The rows' text. While every byte is ASCII it is written straight into a Python str
// of ASCII kind, which grows in place and is handed back without a second copy or a
// decode; the first non-ASCII text moves it to a UTF-8 byte buffer decoded at the end.
class Output {
  public:
    explicit Output(std::size_t reserve) {
        text_ = PyUnicode_New(static_cast<Py_ssize_t>(reserve), 127);
        if (text_ == nullptr) throw py::error_already_set();
        data_ = static_cast<char*>(PyUnicode_DATA(text_));
        cap_ = reserve;
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { Py_XDECREF(text_); }

    void push(char c) { append_bytes(&c, 1); }

    // Append bytes that are ASCII, or any UTF-8 once the output has left the str.
    void append_bytes(const char* p, std::size_t n) {
        if (text_ == nullptr) {
            utf8_.append(p, n);
            return;
        }
        if (cap_ - len_ < n) grow(len_ + n);
        std::memcpy(data_ + len_, p, n);
        len_ += n;
    }

    // Append the UTF-8 form of a str.
    void append(PyObject* str) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
        if (utf8 == nullptr) throw py::error_already_set();
        const auto n = static_cast<std::size_t>(size);
        if (text_ != nullptr && !PyUnicode_IS_ASCII(str)) leave_ascii(n);
        append_bytes(utf8, n);
    }

    py::str finish() {
        if (text_ == nullptr) {
            PyObject* decoded =
                PyUnicode_DecodeUTF8(utf8_.data(), static_cast<Py_ssize_t>(utf8_.size()), nullptr);
            if (decoded == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::str>(decoded);
        }
        resize(len_);
        PyObject* done = text_;
        text_ = nullptr;
        return py::reinterpret_steal<py::str>(done);
    }

  private:
    void grow(std::size_t need) {
        const std::size_t room = static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2;
        if (need > room) throw std::bad_alloc();
        resize(std::max(need, cap_ < room ? cap_ + cap_ / 2 + 64 : need));
    }
    void resize(std::size_t cap) {
        // On failure the string is left as it was, still ours to release.
        if (PyUnicode_Resize(&text_, static_cast<Py_ssize_t>(cap)) < 0)
            throw py::error_already_set();
        data_ = static_cast<char*>(PyUnicode_DATA(text_));
        cap_ = cap;
    }
    void leave_ascii(std::size_t more) {
        utf8_.reserve(std::max(cap_, len_ + more));
        utf8_.assign(data_, len_);
        Py_CLEAR(text_);
        data_ = nullptr;
    }

    PyObject* text_ = nullptr;
    char* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
    std::string utf8_;
};

// Text of an exact int, bool or float without building a str object; false for any
// other value. The text is what str() gives: these types' __str__ cannot be replaced.
bool builtin_number_text(PyObject* value, char* buf, std::size_t& len) {
    char* const end = buf + kNumberBuf;
    if (Py_IS_TYPE(value, &PyBool_Type)) {
        const char* word = value == Py_True ? "True" : "False";
        len = std::strlen(word);
        std::memcpy(buf, word, len);
        return true;
    }
    if (Py_IS_TYPE(value, &PyLong_Type)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) return false;  // big ints take str()
        len = static_cast<std::size_t>(std::to_chars(buf, end, v).ptr - buf);
        return true;
    }
    if (Py_IS_TYPE(value, &PyFloat_Type)) {
        len = markup::seq::float_repr(PyFloat_AS_DOUBLE(value), buf);
        return true;
    }
    return false;
}

}  // namespace

py::str format_rows(const py::sequence& records, const py::sequence& columns) {
    const Py_ssize_t nrec = length(records);
    const Py_ssize_t ncol = length(columns);
    if (nrec == 0) return py::str("");

    std::vector<py::object> keys;
    keys.reserve(static_cast<std::size_t>(ncol));
    for (Py_ssize_t j = 0; j < ncol; ++j)
        keys.push_back(own_or_raise(PySequence_GetItem(columns.ptr(), j)));

    // Six bytes a cell up front; a reservation that cannot be met is a MemoryError
    // before any record is read.
    const auto n = static_cast<std::size_t>(nrec);
    const auto m = static_cast<std::size_t>(ncol);
    if (m != 0 && n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / 8 / m) throw std::bad_alloc();
    Output out(6 * n * m);
    char number[kNumberBuf];

    for (Py_ssize_t r = 0; r < nrec; ++r) {
        const py::object record = own_or_raise(PySequence_GetItem(records.ptr(), r));
        const bool exact_dict = Py_IS_TYPE(record.ptr(), &PyDict_Type);
        for (std::size_t j = 0; j < m; ++j) {
            if (j > 0) out.push('\t');
            const py::object value = lookup(record.ptr(), exact_dict, keys[j].ptr());
            if (!value || value.is_none()) continue;
            std::size_t len = 0;
            if (Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) {
                out.append(value.ptr());
            } else if (builtin_number_text(value.ptr(), number, len)) {
                out.append_bytes(number, len);
            } else {
                const py::object text = own_or_raise(PyObject_Str(value.ptr()));
                out.append(text.ptr());
            }
        }
        out.push('\n');
    }
    return out.finish();
}

}  // namespace markup::module
