// Binding glue: string arguments reach the native functions as views of the
// argument's own bytes, with no copy and no per-call bookkeeping.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace markup::module {

/// A byte string argument: a str's UTF-8 form, or the bytes of a bytes or bytearray.
/// It views the immutable str or bytes object itself, which the caller keeps alive for
/// the whole call, and a copy of a bytearray.
struct BytesArg : std::string_view {
    BytesArg() = default;
    BytesArg(const char* data, std::size_t size) : std::string_view(data, size) {}
};

/// Parameter type of the Python-facing wrapper for a native parameter type.
template <class T>
struct wire {
    using type = T;
};
template <>
struct wire<std::string_view> {
    using type = BytesArg;
};

template <auto F, class Sig = decltype(F)>
struct Native;
template <auto F, class R, class... A>
struct Native<F, R (*)(A...)> {
    static R call(typename wire<A>::type... args) { return F(args...); }
};
template <auto F, class R, class... A>
struct Native<F, R (*)(A...) noexcept> {
    static R call(typename wire<A>::type... args) { return F(args...); }
};

/// The native function F, taking its string_view parameters as BytesArg.
template <auto F>
inline constexpr auto native = &Native<F>::call;

}  // namespace markup::module

namespace pybind11::detail {

// Accepts exactly what the library's own string conversion accepts (str and its
// subclasses unless they hold a lone surrogate, bytes, bytearray) and is named "str"
// in signatures, but skips the keep-alive entry that conversion makes per argument.
template <>
struct type_caster<markup::module::BytesArg> {
    PYBIND11_TYPE_CASTER(markup::module::BytesArg, const_name("str"));

    bool load(handle src, bool) {
        PyObject* obj = src.ptr();
        if (obj == nullptr) return false;
        if (PyUnicode_Check(obj)) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
            if (utf8 == nullptr) {
                PyErr_Clear();
                return false;
            }
            value = markup::module::BytesArg(utf8, static_cast<std::size_t>(size));
            return true;
        }
        if (PyBytes_Check(obj)) {
            value = markup::module::BytesArg(PyBytes_AS_STRING(obj),
                                             static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
            return true;
        }
        if (PyByteArray_Check(obj)) {
            // Mutable: converting a later argument may run Python code that resizes it,
            // so it is copied, into storage that lives as long as this caster (the call).
            copy_.assign(PyByteArray_AS_STRING(obj),
                         static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
            value = markup::module::BytesArg(copy_.data(), copy_.size());
            return true;
        }
        return false;
    }

  private:
    std::string copy_;
};

}  // namespace pybind11::detail
