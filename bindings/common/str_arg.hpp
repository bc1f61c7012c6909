#pragma once
// A parameter documented as a str.  pybind11's std::string conversion also
// takes bytes, so b"\xff" would pass where a text is expected and come back
// out later as a UnicodeDecodeError; `Str` takes str objects only (bytes and
// anything else raise TypeError before the call runs).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace kavil::bindings {

struct Str {
    std::string value;
    operator const std::string&() const& noexcept { return value; }
    operator std::string() && noexcept { return std::move(value); }
};

// A read-write std::string field whose setter takes str only.
template <typename Class, typename Record>
Class& defStrField(Class& cls, const char* name, std::string Record::*member) {
    return cls.def_property(
        name, [member](const Record& r) { return r.*member; },
        [member](Record& r, Str value) { r.*member = std::move(value.value); });
}

}  // namespace kavil::bindings

namespace pybind11::detail {

template <>
struct type_caster<kavil::bindings::Str> {
    PYBIND11_TYPE_CASTER(kavil::bindings::Str, const_name("str"));

    bool load(handle src, bool) {
        if (!src || !PyUnicode_Check(src.ptr())) return false;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
        if (data == nullptr) {  // lone surrogates have no UTF-8 form
            PyErr_Clear();
            return false;
        }
        value.value.assign(data, static_cast<size_t>(size));
        return true;
    }

    static handle cast(const kavil::bindings::Str& s, return_value_policy, handle) {
        return PyUnicode_DecodeUTF8(s.value.data(), static_cast<Py_ssize_t>(s.value.size()), "surrogateescape");
    }
};

}  // namespace pybind11::detail
