#pragma once
// A parameter documented as a str.  pybind11's std::string conversion also
// takes bytes, so b"\xff" would pass where a text is expected and come back
// out later as a UnicodeDecodeError; `Str` takes str objects only (bytes and
// anything else raise TypeError before the call runs).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "common/item_conversion.hpp"

namespace kavil::bindings {

struct Str {
    std::string value;
    operator const std::string&() const& noexcept { return value; }
    operator std::string() && noexcept { return std::move(value); }
};

// Texts that are raw bytes (a parsed metadata block may hold any).  They reach
// Python with the bytes that are not UTF-8 as surrogate escapes, so reading
// never fails, and such a str converts back to the same bytes; like Str, the
// argument takes str only.
struct RawText {
    std::string value;
};

// A read-write field whose setter takes only what the argument type `Arg`
// accepts and moves its `value` into the field; the getter returns a copy.
template <typename Arg, typename Class, typename Record, typename Field>
Class& defCheckedField(Class& cls, const char* name, Field Record::* member) {
    return cls.def_property(
        name, [member](const Record& r) { return r.*member; },
        [member](Record& r, Arg value) { r.*member = std::move(value.value); });
}

// A read-write std::string field whose setter takes str only.
template <typename Class, typename Record>
Class& defStrField(Class& cls, const char* name, std::string Record::* member) {
    return defCheckedField<Str>(cls, name, member);
}

// Bytes to a Python str that never fails: bytes that are not UTF-8 become
// surrogate escapes.
inline PyObject* surrogateEscapedText(const std::string& bytes) {
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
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
            kavil::bindings::clearConversionFailure();
            return false;
        }
        value.value.assign(data, static_cast<size_t>(size));
        return true;
    }

    static handle cast(const kavil::bindings::Str& s, return_value_policy, handle) {
        return kavil::bindings::surrogateEscapedText(s.value);
    }
};

template <>
struct type_caster<kavil::bindings::RawText> {
    PYBIND11_TYPE_CASTER(kavil::bindings::RawText, const_name("str"));

    bool load(handle src, bool) {
        if (!src || !PyUnicode_Check(src.ptr())) return false;
        object encoded = reinterpret_steal<object>(PyUnicode_AsEncodedString(src.ptr(), "utf-8", "surrogateescape"));
        if (!encoded) {  // surrogates that escape no byte
            kavil::bindings::clearConversionFailure();
            return false;
        }
        value.value.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
        return true;
    }

    static handle cast(const kavil::bindings::RawText& text, return_value_policy, handle) {
        return kavil::bindings::surrogateEscapedText(text.value);
    }
};

}  // namespace pybind11::detail
