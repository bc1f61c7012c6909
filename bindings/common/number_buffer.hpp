#pragma once
// Numbers read straight from an array (an ndarray or an ndarray subclass
// whose items are its numbers, memoryview, array.array, bytearray) in one
// pass, with no Python object per element.  Each element is cast exactly as
// pybind11's number caster casts the item that iterating the object yields:
// a native NumPy scalar from an ndarray (of either byte order), a Python int,
// float or bool from the others.  So the answers, and the refusals, are those
// of the sequence path; any other exporter, layout or item type is left to it.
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

// What iterating the object yields, which decides the casts.
enum class Items { NumpyScalars, PythonScalars };

enum class Element { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float16, Float32, Float64 };

// `count` elements, `stride` bytes apart (negative for a reversed view).
struct Line {
    const char* data;
    py::ssize_t count;
    py::ssize_t stride;
};

// How a buffer's elements read: their type, what iterating yields, and
// whether they are stored in the other byte order (an ndarray's items are
// native scalars all the same).
struct Form {
    Element element = Element::Float64;
    Items items = Items::NumpyScalars;
    bool swapped = false;

    bool operator==(const Form&) const = default;
};

enum class Kind { Bool, Signed, Unsigned, Float };

// The element of a kind and width; false for widths the kind does not have.
inline bool elementOf(Kind kind, py::ssize_t size, Element& out) {
    switch (kind) {
        case Kind::Bool: out = Element::Bool; return size == 1;
        case Kind::Float:
            out = size == 2 ? Element::Float16 : size == 4 ? Element::Float32 : Element::Float64;
            return size == 2 || size == 4 || size == 8;
        case Kind::Signed:
            out = size == 1 ? Element::Int8 : size == 2 ? Element::Int16 : size == 4 ? Element::Int32 : Element::Int64;
            return size == 1 || size == 2 || size == 4 || size == 8;
        case Kind::Unsigned:
            out = size == 1   ? Element::UInt8
                  : size == 2 ? Element::UInt16
                  : size == 4 ? Element::UInt32
                              : Element::UInt64;
            return size == 1 || size == 2 || size == 4 || size == 8;
    }
    return false;
}

// The element type of a single-item struct format in native order and
// alignment ("d", "@l" ...), the only formats a memoryview iterates; the
// letter gives the kind and `itemsize` the width, checked against the
// letter's size.  False for anything else.
inline bool elementOfFormat(const char* format, py::ssize_t itemsize, Element& out) {
    if (format == nullptr) return false;
    if (*format == '@') ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    Kind kind;
    py::ssize_t size = 0;
    switch (format[0]) {
        case '?': kind = Kind::Bool, size = 1; break;
        case 'b': kind = Kind::Signed, size = 1; break;
        case 'B': kind = Kind::Unsigned, size = 1; break;
        case 'h': kind = Kind::Signed, size = 2; break;
        case 'H': kind = Kind::Unsigned, size = 2; break;
        case 'i': kind = Kind::Signed, size = 4; break;
        case 'I': kind = Kind::Unsigned, size = 4; break;
        case 'l': kind = Kind::Signed, size = sizeof(long); break;
        case 'L': kind = Kind::Unsigned, size = sizeof(unsigned long); break;
        case 'q': kind = Kind::Signed, size = 8; break;
        case 'Q': kind = Kind::Unsigned, size = 8; break;
        case 'n': kind = Kind::Signed, size = sizeof(py::ssize_t); break;
        case 'N': kind = Kind::Unsigned, size = sizeof(size_t); break;
        case 'e': kind = Kind::Float, size = 2; break;
        case 'f': kind = Kind::Float, size = 4; break;
        case 'd': kind = Kind::Float, size = 8; break;
        default: return false;
    }
    return size == itemsize && elementOf(kind, size, out);
}

// The element type of a NumPy dtype number; false for the types whose items
// are not plain numbers (long double, complex, object, dates, text, records).
inline bool elementOfDtype(int typeNum, py::ssize_t size, Element& out) {
    using api = py::detail::npy_api;
    constexpr int kHalf = 23;  // NPY_HALF, which pybind11 does not name
    switch (typeNum) {
        case api::NPY_BOOL_: return elementOf(Kind::Bool, size, out);
        case api::NPY_BYTE_:
        case api::NPY_SHORT_:
        case api::NPY_INT_:
        case api::NPY_LONG_:
        case api::NPY_LONGLONG_: return elementOf(Kind::Signed, size, out);
        case api::NPY_UBYTE_:
        case api::NPY_USHORT_:
        case api::NPY_UINT_:
        case api::NPY_ULONG_:
        case api::NPY_ULONGLONG_: return elementOf(Kind::Unsigned, size, out);
        case kHalf: return size == 2 && elementOf(Kind::Float, size, out);
        case api::NPY_FLOAT_: return size == 4 && elementOf(Kind::Float, size, out);
        case api::NPY_DOUBLE_: return size == 8 && elementOf(Kind::Float, size, out);
        default: return false;
    }
}

// numpy.ndarray when `type` is it or derives from it, else null.  NumPy is
// asked only for a type whose bases name numpy.ndarray, so a call that never
// sees an array never loads it.
inline PyTypeObject* ndarrayBase(PyTypeObject* type) {
    static PyTypeObject* known = nullptr;  // once NumPy has answered (the GIL orders the writes)
    if (type == known) return type;
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
    for (py::ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (std::strcmp(base->tp_name, "numpy.ndarray") != 0) continue;
        try {
            known = py::detail::npy_api::get().PyArray_Type_;
            return base == known ? base : nullptr;
        } catch (const py::error_already_set&) {
            return nullptr;
        }
    }
    return nullptr;
}

// A module already imported, read from sys.modules and its dict without
// running any Python code; null when there is none (or sys.modules is not a dict).
inline PyObject* loadedModuleDict(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules)) return nullptr;
    PyObject* module = PyDict_GetItemString(modules, name);
    return module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
}

// A type of an imported module, or null.
inline PyTypeObject* loadedType(const char* module, const char* name) {
    PyObject* dict = loadedModuleDict(module);
    PyObject* type = dict != nullptr && PyDict_CheckExact(dict) ? PyDict_GetItemString(dict, name) : nullptr;
    return type != nullptr && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type) : nullptr;
}

// Whether the items of an ndarray subclass are those of ndarray itself, for
// an array of `ndim` dimensions: it iterates, measures and indexes as
// ndarray does, and for rows, which are views of the subclass, sets up views
// as ndarray does.  np.memmap's item access and view set-up only keep track of
// the mapping, so its subclasses qualify too.  Masked arrays, np.matrix and
// any class that overrides these do not.
inline bool itemsAreNumbers(PyTypeObject* type, PyTypeObject* ndarray, int ndim) {
    if (type == ndarray) return true;
    static PyObject* const iter = PyUnicode_InternFromString("__iter__");
    static PyObject* const len = PyUnicode_InternFromString("__len__");
    static PyObject* const getitem = PyUnicode_InternFromString("__getitem__");
    static PyObject* const finalize = PyUnicode_InternFromString("__array_finalize__");
    if (iter == nullptr || len == nullptr || getitem == nullptr || finalize == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyTypeObject* memmap = loadedType("numpy", "memmap");
    if (memmap != nullptr && PyType_IsSubtype(type, memmap) == 0) memmap = nullptr;
    // Lookups through the type's MRO, as attribute access would find them, without running any code.
    const auto inherited = [&](PyObject* name, bool memmapToo) {
        PyObject* own = _PyType_Lookup(type, name);
        return own == _PyType_Lookup(ndarray, name) || (memmapToo && memmap && own == _PyType_Lookup(memmap, name));
    };
    return inherited(iter, false) && inherited(len, false) && inherited(getitem, true) &&
           (ndim == 1 || inherited(finalize, true));
}

// array.array itself.  Its name alone proves nothing: type("array.array", ...) has it too.
inline bool isArrayArray(PyTypeObject* type) {
    return std::strcmp(type->tp_name, "array.array") == 0 && type == loadedType("array", "array");
}

// Numbers held open for reading: an ndarray's own memory, described by its
// fields (its items are read from there too, whatever buffer a subclass
// would export), or the buffer of a memoryview, array.array or bytearray.
// Only objects implemented in C are read, so no Python code runs meanwhile.
class NumberBuffer {
public:
    NumberBuffer() = default;
    NumberBuffer(const NumberBuffer&) = delete;
    NumberBuffer& operator=(const NumberBuffer&) = delete;
    ~NumberBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Opens `src` when it is an ndarray (or a subclass whose items are its
    // numbers) of `ndim` dimensions, or (ndim 1) a memoryview, array.array or
    // bytearray, with a numeric element type.  False leaves `src` to the
    // sequence path.
    bool open(py::handle src, int ndim) {
        PyTypeObject* type = Py_TYPE(src.ptr());
        if (type == &PyList_Type || type == &PyTuple_Type) return false;
        if (PyTypeObject* ndarray = ndarrayBase(type))
            return itemsAreNumbers(type, ndarray, ndim) && openArray(src, ndim);
        // The items of these are Python numbers; none of them iterates in more than one dimension.
        if (type == &PyMemoryView_Type || type == &PyByteArray_Type || isArrayArray(type))
            return ndim == 1 && openBuffer(src);
        return false;
    }

    const Form& form() const noexcept { return form_; }
    // Read from the array's own memory, with no buffer held: the line stays
    // valid as long as no Python code runs.
    bool isArray() const noexcept { return !held_; }
    py::ssize_t extent(int axis) const noexcept { return shape_[axis]; }
    Line line() const noexcept { return {data_, shape_[0], strides_[0]}; }
    Line row(py::ssize_t i) const noexcept { return {data_ + i * strides_[0], shape_[1], strides_[1]}; }

private:
    bool openArray(py::handle src, int ndim) {
        const auto* array = py::detail::array_proxy(src.ptr());
        if (array->nd != ndim) return false;
        const auto* descr = py::detail::array_descriptor_proxy(array->descr);
        const py::ssize_t itemsize = py::detail::npy_api::get().PyArray_RUNTIME_VERSION_ < 0x12
                                         ? py::detail::array_descriptor1_proxy(array->descr)->elsize
                                         : py::detail::array_descriptor2_proxy(array->descr)->elsize;
        if (!elementOfDtype(descr->type_num, itemsize, form_.element)) return false;
        constexpr char foreignOrder = std::endian::native == std::endian::little ? '>' : '<';
        form_.swapped = descr->byteorder == foreignOrder;
        form_.items = Items::NumpyScalars;
        data_ = array->data;
        for (int axis = 0; axis < ndim; ++axis) {
            shape_[axis] = array->dimensions[axis];
            strides_[axis] = array->strides[axis];
        }
        return true;
    }

    bool openBuffer(py::handle src) {
        if (PyObject_GetBuffer(src.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        if (view_.ndim == 1 && view_.suboffsets == nullptr &&
            elementOfFormat(view_.format, view_.itemsize, form_.element)) {
            form_.items = Items::PythonScalars;
            data_ = static_cast<const char*>(view_.buf);
            shape_[0] = view_.shape[0];
            strides_[0] = view_.strides[0];
            return true;
        }
        PyBuffer_Release(&view_);
        held_ = false;
        return false;
    }

    Py_buffer view_;  // filled by PyObject_GetBuffer, read only while held_
    bool held_ = false;
    Form form_;
    const char* data_ = nullptr;
    py::ssize_t shape_[2] = {0, 0};
    py::ssize_t strides_[2] = {0, 0};
};

// IEEE half precision, read as the double it is exactly (NumPy's float16
// gives the same value, NaN payloads included, to float()).
struct Half {};

inline double halfToDouble(uint16_t h) noexcept {
    const uint64_t sign = static_cast<uint64_t>(h & 0x8000u) << 48;
    const uint64_t exponent = (h >> 10) & 0x1fu;
    const uint64_t mantissa = h & 0x3ffu;
    if (exponent == 0) return std::copysign(static_cast<double>(mantissa) * 0x1p-24, sign != 0 ? -1.0 : 1.0);
    if (exponent == 0x1f) return std::bit_cast<double>(sign | 0x7ff0000000000000u | (mantissa << 42));
    return std::bit_cast<double>(sign | ((exponent + 1008) << 52) | (mantissa << 42));
}

// The value type an element of S reads as, and its width in memory.
template <typename S>
using ValueOf = std::conditional_t<std::is_same_v<S, Half>, double, S>;
template <typename S>
inline constexpr py::ssize_t kWidth = std::is_same_v<S, Half> ? 2 : sizeof(S);

// S's bytes as stored, reversed when `Swap`.
template <typename S, bool Swap>
S readRaw(const char* p) noexcept {
    using Bits = std::conditional_t<
        sizeof(S) == 1, uint8_t,
        std::conditional_t<sizeof(S) == 2, uint16_t, std::conditional_t<sizeof(S) == 4, uint32_t, uint64_t>>>;
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (Swap && sizeof(S) == 2) bits = __builtin_bswap16(bits);
    if constexpr (Swap && sizeof(S) == 4) bits = __builtin_bswap32(bits);
    if constexpr (Swap && sizeof(S) == 8) bits = __builtin_bswap64(bits);
    return std::bit_cast<S>(bits);
}

// One element; buffers may be unaligned, and a bool byte other than 0 or 1
// reads as True, as NumPy and memoryview read it.
template <typename S, bool Swap>
ValueOf<S> readElement(const char* p) noexcept {
    if constexpr (std::is_same_v<S, bool>) {
        return *reinterpret_cast<const unsigned char*>(p) != 0;
    } else if constexpr (std::is_same_v<S, Half>) {
        return halfToDouble(readRaw<uint16_t, Swap>(p));
    } else {
        return readRaw<S, Swap>(p);
    }
}

// out[i] = cast(element i); the contiguous loop is kept apart so it can vectorise.
template <typename S, bool Swap, typename T, typename Cast>
void castEach(Line line, T* out, Cast cast) noexcept {
    if (line.stride == kWidth<S>) {
        for (py::ssize_t i = 0; i < line.count; ++i) out[i] = cast(readElement<S, Swap>(line.data + i * kWidth<S>));
    } else {
        for (py::ssize_t i = 0; i < line.count; ++i) out[i] = cast(readElement<S, Swap>(line.data + i * line.stride));
    }
}

// Like castEach, but `cast` may refuse an element, which refuses the whole line.
template <typename S, bool Swap, typename T, typename Cast>
bool castEachChecked(Line line, T* out, Cast cast) noexcept {
    for (py::ssize_t i = 0; i < line.count; ++i)
        if (!cast(readElement<S, Swap>(line.data + i * line.stride), out[i])) return false;
    return true;
}

// What int(x) then the integer caster give for a float32 or float16 value:
// truncation, refused for NaN, infinities and values outside T.
template <typename T>
bool truncateInto(double value, T& out) noexcept {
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
//   array.array yield float for "e" and "f" too) passes in both passes, any
//   other number only when converting, through double;
// - integer T: float items are always refused, except that in the converting
//   pass np.float32 and np.float16 (not floats) go through int(), i.e.
//   truncation; ints are range-checked; np.bool_ (no __index__) and NumPy
//   ints into unsigned T (PyLong_AsUnsignedLong takes exact ints only) pass
//   only when converting.
// An empty line converts nothing and so refuses nothing.
template <typename S, bool Swap, typename T>
bool castElements(Line line, Items items, bool convert, T* out) noexcept {
    if (line.count == 0) return true;
    const bool numpy = items == Items::NumpyScalars;
    constexpr bool narrowFloat = std::is_same_v<S, float> || std::is_same_v<S, Half>;
    if constexpr (std::is_floating_point_v<T>) {
        const bool floatItem = std::is_same_v<S, double> || (narrowFloat && !numpy);
        if (!convert && !floatItem) return false;
        castEach<S, Swap>(line, out, [](ValueOf<S> x) { return static_cast<T>(static_cast<double>(x)); });
        return true;
    } else if constexpr (std::is_same_v<S, double>) {
        return false;
    } else if constexpr (narrowFloat) {
        if (!numpy || !convert) return false;
        return castEachChecked<S, Swap>(line, out, [](double x, T& v) { return truncateInto<T>(x, v); });
    } else if constexpr (std::is_same_v<S, bool>) {
        if (numpy && !convert) return false;
        castEach<S, Swap>(line, out, [](bool x) { return static_cast<T>(x ? 1 : 0); });
        return true;
    } else {
        if (numpy && !convert && std::is_unsigned_v<T>) return false;
        return castEachChecked<S, Swap>(line, out, [](S x, T& v) {
            if (!std::in_range<T>(x)) return false;
            v = static_cast<T>(x);
            return true;
        });
    }
}

// fn.template operator()<S, Swap>() for the element type S and byte order
// of `form`, so that a caller casting many lines of one form decides once.
template <typename Fn>
bool visitForm(const Form& form, Fn&& fn) {
    const auto inOrder = [&]<typename S>() {
        if constexpr (kWidth<S> > 1) {
            if (form.swapped) return fn.template operator()<S, true>();
        }
        return fn.template operator()<S, false>();
    };
    switch (form.element) {
        case Element::Bool: return inOrder.template operator()<bool>();
        case Element::Int8: return inOrder.template operator()<int8_t>();
        case Element::Int16: return inOrder.template operator()<int16_t>();
        case Element::Int32: return inOrder.template operator()<int32_t>();
        case Element::Int64: return inOrder.template operator()<int64_t>();
        case Element::UInt8: return inOrder.template operator()<uint8_t>();
        case Element::UInt16: return inOrder.template operator()<uint16_t>();
        case Element::UInt32: return inOrder.template operator()<uint32_t>();
        case Element::UInt64: return inOrder.template operator()<uint64_t>();
        case Element::Float16: return inOrder.template operator()<Half>();
        case Element::Float32: return inOrder.template operator()<float>();
        case Element::Float64: return inOrder.template operator()<double>();
    }
    return false;
}

template <typename T>
bool castLine(const Form& form, const Line& line, bool convert, T* out) noexcept {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "numbers only");
    return visitForm(form,
                     [&]<typename S, bool Swap>() { return castElements<S, Swap>(line, form.items, convert, out); });
}

}  // namespace kavil::bindings::number_buffer
