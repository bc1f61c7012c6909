#pragma once
// Numbers read straight from a buffer (ndarray, memoryview, array.array,
// bytearray) in one pass, with no Python object per element.  Each element is
// cast exactly as pybind11's number caster casts the item that iterating the
// object yields: a NumPy scalar from an ndarray, a Python int, float or bool
// from the others.  So the answers, and the refusals, are those of the
// sequence path; any other exporter, layout or item format is left to it.
#include <pybind11/numpy.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace kavil::bindings::number_buffer {

namespace py = pybind11;

// What iterating the exporter yields, which decides the casts.
enum class Items { NumpyScalars, PythonScalars };

enum class Element { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64 };

// `count` elements, `stride` bytes apart (negative for a reversed view).
struct Line {
    const char* data;
    py::ssize_t count;
    py::ssize_t stride;
};

// The element type of a single-item struct format ("d", "@l", "=q" ...) whose
// byte order is the machine's; false for anything else.  The letter gives
// the kind and `itemsize` the width, checked against the letter's size:
// native ("@" or none) or standard ("=", "<"/">").  `nativeOnly` refuses the
// standard forms, which a memoryview cannot iterate.
inline bool elementOf(const char* format, py::ssize_t itemsize, Element& out, bool nativeOnly = false) {
    if (format == nullptr) return false;
    constexpr char nativeOrder = std::endian::native == std::endian::little ? '<' : '>';
    bool standard = false;
    if (*format == '@') {
        ++format;
    } else if (!nativeOnly && (*format == '=' || *format == nativeOrder)) {
        standard = true;
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') return false;
    enum { Bool, Signed, Unsigned, Float } kind;
    py::ssize_t size = 0;
    switch (format[0]) {
        case '?': kind = Bool, size = 1; break;
        case 'b': kind = Signed, size = 1; break;
        case 'B': kind = Unsigned, size = 1; break;
        case 'h': kind = Signed, size = 2; break;
        case 'H': kind = Unsigned, size = 2; break;
        case 'i': kind = Signed, size = 4; break;
        case 'I': kind = Unsigned, size = 4; break;
        case 'l': kind = Signed, size = standard ? 4 : sizeof(long); break;
        case 'L': kind = Unsigned, size = standard ? 4 : sizeof(unsigned long); break;
        case 'q': kind = Signed, size = 8; break;
        case 'Q': kind = Unsigned, size = 8; break;
        case 'n': kind = Signed, size = standard ? 0 : sizeof(py::ssize_t); break;
        case 'N': kind = Unsigned, size = standard ? 0 : sizeof(size_t); break;
        case 'f': kind = Float, size = 4; break;
        case 'd': kind = Float, size = 8; break;
        default: return false;
    }
    if (size != itemsize) return false;
    switch (kind) {
        case Bool: out = Element::Bool; return true;
        case Float: out = size == 4 ? Element::Float32 : Element::Float64; return true;
        case Signed:
            out = size == 1 ? Element::Int8 : size == 2 ? Element::Int16 : size == 4 ? Element::Int32 : Element::Int64;
            return true;
        case Unsigned:
            out = size == 1   ? Element::UInt8
                  : size == 2 ? Element::UInt16
                  : size == 4 ? Element::UInt32
                              : Element::UInt64;
            return true;
    }
    return false;
}

// numpy.ndarray itself: a subclass may iterate differently (np.matrix).
inline bool isNdarray(PyTypeObject* type) {
    if (std::strcmp(type->tp_name, "numpy.ndarray") != 0) return false;
    try {
        return type == py::detail::npy_api::get().PyArray_Type_;
    } catch (const py::error_already_set&) {
        return false;
    }
}

// array.array itself.  Its name alone proves nothing: type("array.array", ...) has it too.
inline bool isArrayArray(PyTypeObject* type) {
    if (std::strcmp(type->tp_name, "array.array") != 0) return false;
    const py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("array").ptr()));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    const py::object arrayType = py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "array"));
    if (!arrayType) PyErr_Clear();
    return arrayType.ptr() == reinterpret_cast<PyObject*>(type);
}

// A buffer of numbers held open for reading.  Only exporters implemented in
// C are opened, so no Python code runs while the buffer is read.
class NumberBuffer {
public:
    NumberBuffer() = default;
    NumberBuffer(const NumberBuffer&) = delete;
    NumberBuffer& operator=(const NumberBuffer&) = delete;
    ~NumberBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Opens `src` when it is an ndarray of `ndim` dimensions, or (ndim 1) a
    // memoryview, array.array or bytearray, with a numeric item format.
    // False leaves `src` to the sequence path.
    bool open(py::handle src, int ndim) {
        PyTypeObject* type = Py_TYPE(src.ptr());
        if (type == &PyList_Type || type == &PyTuple_Type) return false;
        if (type == &PyMemoryView_Type || type == &PyByteArray_Type || isArrayArray(type)) {
            // Their items are Python numbers; none of them iterates in more than one dimension.
            if (ndim != 1) return false;
            items_ = Items::PythonScalars;
        } else if (isNdarray(type)) {
            items_ = Items::NumpyScalars;
        } else {
            return false;
        }
        if (PyObject_GetBuffer(src.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();  // datetime and other dtypes without a buffer form
            return false;
        }
        held_ = true;
        if (view_.ndim == ndim && view_.suboffsets == nullptr &&
            elementOf(view_.format, view_.itemsize, element_, items_ == Items::PythonScalars))
            return true;
        PyBuffer_Release(&view_);
        held_ = false;
        return false;
    }

    Items items() const noexcept { return items_; }
    Element element() const noexcept { return element_; }
    py::ssize_t extent(int axis) const noexcept { return view_.shape[axis]; }
    Line line() const noexcept { return {static_cast<const char*>(view_.buf), view_.shape[0], view_.strides[0]}; }
    Line row(py::ssize_t i) const noexcept {
        return {static_cast<const char*>(view_.buf) + i * view_.strides[0], view_.shape[1], view_.strides[1]};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    Items items_ = Items::NumpyScalars;
    Element element_ = Element::Float64;
};

// One element; buffers may be unaligned, and a bool byte other than 0 or 1
// reads as True, as NumPy and memoryview read it.
template <typename S>
S readElement(const char* p) noexcept {
    if constexpr (std::is_same_v<S, bool>) {
        return *reinterpret_cast<const unsigned char*>(p) != 0;
    } else {
        S x;
        std::memcpy(&x, p, sizeof(S));
        return x;
    }
}

// out[i] = cast(element i); the contiguous loop is kept apart so it can vectorise.
template <typename S, typename T, typename Cast>
void castEach(Line line, T* out, Cast cast) noexcept {
    if (line.stride == static_cast<py::ssize_t>(sizeof(S))) {
        for (py::ssize_t i = 0; i < line.count; ++i) out[i] = cast(readElement<S>(line.data + i * sizeof(S)));
    } else {
        for (py::ssize_t i = 0; i < line.count; ++i) out[i] = cast(readElement<S>(line.data + i * line.stride));
    }
}

// Like castEach, but `cast` may refuse an element, which refuses the whole line.
template <typename S, typename T, typename Cast>
bool castEachChecked(Line line, T* out, Cast cast) noexcept {
    for (py::ssize_t i = 0; i < line.count; ++i)
        if (!cast(readElement<S>(line.data + i * line.stride), out[i])) return false;
    return true;
}

// What int(x) then the integer caster give for a float32 value: truncation,
// refused for NaN, infinities and values outside T.
template <typename T>
bool truncateInto(float x, T& out) noexcept {
    const double value = x;
    if (!std::isfinite(value)) return false;
    const double t = std::trunc(value);
    // Both bounds are powers of two (or zero), exact in double.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double highExclusive = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (!(t >= low && t < highExclusive)) return false;
    out = static_cast<T>(t);
    return true;
}

// Casts one line of S elements into T, deciding once per line what depends
// only on the item type and per element what depends on the value.  The
// rules are pybind11's type_caster for arithmetic T, applied to the item:
// - float T: a float item (np.float64 subclasses float; memoryview and
//   array.array yield float for "f" too) passes in both passes, any other
//   number only when converting, through double;
// - integer T: float items are always refused, except that in the converting
//   pass np.float32 (not a float) goes through int(), i.e. truncation; ints
//   are range-checked; np.bool_ (no __index__) and NumPy ints into unsigned
//   T (PyLong_AsUnsignedLong takes exact ints only) pass only when converting.
// An empty line converts nothing and so refuses nothing.
template <typename S, typename T>
bool castLine(Line line, Items items, bool convert, T* out) noexcept {
    if (line.count == 0) return true;
    const bool numpy = items == Items::NumpyScalars;
    if constexpr (std::is_floating_point_v<T>) {
        const bool floatItem = std::is_same_v<S, double> || (std::is_same_v<S, float> && !numpy);
        if (!convert && !floatItem) return false;
        castEach<S>(line, out, [](S x) { return static_cast<T>(static_cast<double>(x)); });
        return true;
    } else if constexpr (std::is_same_v<S, double>) {
        return false;
    } else if constexpr (std::is_same_v<S, float>) {
        if (!numpy || !convert) return false;
        return castEachChecked<S>(line, out, [](float x, T& v) { return truncateInto<T>(x, v); });
    } else if constexpr (std::is_same_v<S, bool>) {
        if (numpy && !convert) return false;
        castEach<S>(line, out, [](bool x) { return static_cast<T>(x ? 1 : 0); });
        return true;
    } else {
        if (numpy && !convert && std::is_unsigned_v<T>) return false;
        return castEachChecked<S>(line, out, [](S x, T& v) {
            if (!std::in_range<T>(x)) return false;
            v = static_cast<T>(x);
            return true;
        });
    }
}

template <typename T>
bool castLine(const NumberBuffer& buffer, Line line, bool convert, T* out) noexcept {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "numbers only");
    const Items items = buffer.items();
    switch (buffer.element()) {
        case Element::Bool: return castLine<bool>(line, items, convert, out);
        case Element::Int8: return castLine<int8_t>(line, items, convert, out);
        case Element::Int16: return castLine<int16_t>(line, items, convert, out);
        case Element::Int32: return castLine<int32_t>(line, items, convert, out);
        case Element::Int64: return castLine<int64_t>(line, items, convert, out);
        case Element::UInt8: return castLine<uint8_t>(line, items, convert, out);
        case Element::UInt16: return castLine<uint16_t>(line, items, convert, out);
        case Element::UInt32: return castLine<uint32_t>(line, items, convert, out);
        case Element::UInt64: return castLine<uint64_t>(line, items, convert, out);
        case Element::Float32: return castLine<float>(line, items, convert, out);
        case Element::Float64: return castLine<double>(line, items, convert, out);
    }
    return false;
}

}  // namespace kavil::bindings::number_buffer
