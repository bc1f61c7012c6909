#pragma once
// A file path argument.  A str is encoded as os.fsencode encodes it: the file
// system encoding with surrogate escapes, so a name that os.listdir returned
// for bytes that are not UTF-8 names the same file.  pybind11's std::string
// conversion takes UTF-8 only and refuses such a name.
#include <pybind11/pybind11.h>

#include <string>

namespace kavil::bindings {

// str, bytes or bytearray.
struct FilePath {
    std::string value;
    operator const std::string&() const& noexcept { return value; }
};

// A path documented as a str: str only, encoded as FilePath encodes it.
struct StrFilePath {
    std::string value;
    operator const std::string&() const& noexcept { return value; }
};

// The bytes os.fsencode gives for `text`, a str; false (no error set) for one
// it refuses too (a lone surrogate that escapes no byte).
inline bool fsEncoded(pybind11::handle text, std::string& out) {
    const auto encoded = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    out.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    return true;
}

}  // namespace kavil::bindings

namespace pybind11::detail {

template <>
struct type_caster<kavil::bindings::FilePath> {
    PYBIND11_TYPE_CASTER(kavil::bindings::FilePath, const_name("str"));

    bool load(handle src, bool) {
        if (!src) return false;
        PyObject* object = src.ptr();
        if (PyUnicode_Check(object)) return kavil::bindings::fsEncoded(src, value.value);
        if (PyBytes_Check(object)) {
            value.value.assign(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
            return true;
        }
        if (PyByteArray_Check(object)) {
            value.value.assign(PyByteArray_AS_STRING(object), static_cast<size_t>(PyByteArray_GET_SIZE(object)));
            return true;
        }
        return false;
    }
};

template <>
struct type_caster<kavil::bindings::StrFilePath> {
    PYBIND11_TYPE_CASTER(kavil::bindings::StrFilePath, const_name("str"));

    bool load(handle src, bool) {
        return src && PyUnicode_Check(src.ptr()) && kavil::bindings::fsEncoded(src, value.value);
    }
};

}  // namespace pybind11::detail
