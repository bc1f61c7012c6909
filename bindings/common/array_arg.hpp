#pragma once
// An array argument read before NumPy converts it, so that the call can price
// the converted copy and its result before anything is allocated.  A
// broadcast (10^8, 2) array holds a few bytes; its C-contiguous copy holds
// 800 MB.  It takes what np.asarray takes, read as np.asarray reads it, but
// for masked arrays, whose masked entries read as NaN, as their items do.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/aligned_array.hpp"
#include "common/number_buffer.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::bindings {

namespace py = pybind11;

// guardAllocation naming what needs the memory, with the name built only for
// a refusal: the intakes run on every call.
template <typename Names>
void guardNamed(uint64_t bytes, Names names) {
    if (const uint64_t room = roomFor(bytes); bytes > room) throw AllocationRefused(names(), bytes, room);
}

// How many values NumPy's conversion of `object` holds, found without
// converting it: the extents of the buffer it exports, else of a nested
// sequence the lengths along the first item of each level (NumPy's shape for a
// regular nesting; a ragged one it refuses).  str and bytes are one value.
inline uint64_t convertedCount(py::handle object) {
    const auto& api = py::detail::npy_api::get();
    PyObject* level = object.ptr();
    if (!api.PyArray_Check_(level) && !PyBytes_Check(level) && PyObject_CheckBuffer(level)) {
        Py_buffer view;
        if (PyObject_GetBuffer(level, &view, PyBUF_RECORDS_RO) == 0) {
            uint64_t count = 1;
            for (int i = 0; i < view.ndim; ++i) count = saturatingMul(count, static_cast<uint64_t>(view.shape[i]));
            PyBuffer_Release(&view);
            return count;
        }
        PyErr_Clear();
    }
    uint64_t count = 1;
    py::object held = py::reinterpret_borrow<py::object>(level);
    for (int depth = 0; depth < 64; ++depth) {  // NumPy's most dimensions
        if (api.PyArray_Check_(held.ptr()))
            return saturatingMul(count, static_cast<uint64_t>(py::reinterpret_borrow<py::array>(held).size()));
        if (!PySequence_Check(held.ptr()) || PyUnicode_Check(held.ptr()) || PyBytes_Check(held.ptr())) break;
        const Py_ssize_t length = PySequence_Size(held.ptr());
        if (length < 0) {
            PyErr_Clear();
            break;
        }
        if (length == 0) return 0;
        count = saturatingMul(count, static_cast<uint64_t>(length));
        PyObject* first = PySequence_GetItem(held.ptr(), 0);
        if (first == nullptr) {
            PyErr_Clear();
            break;
        }
        held = py::reinterpret_steal<py::object>(first);
    }
    return count;
}

// Whether NumPy takes `object` as an array of its own making, through
// __array__ or an array interface, rather than as a sequence or a buffer.
inline bool exportsArray(py::handle object) {
    if (PyList_CheckExact(object.ptr()) || PyTuple_CheckExact(object.ptr())) return false;
    for (const char* name : {"__array__", "__array_interface__", "__array_struct__"}) {
        const int found = PyObject_HasAttrStringWithError(object.ptr(), name);
        if (found < 0) throw py::error_already_set();
        if (found > 0) return true;
    }
    return false;
}

// The mask of a masked array with at least one masked entry; null for any
// other array, a masked array with nothing masked included.
inline py::object maskedEntries(const py::array& array) {
    if (Py_IS_TYPE(array.ptr(), py::detail::npy_api::get().PyArray_Type_)) return py::object();
    PyTypeObject* masked = number_buffer::loadedType("numpy.ma.core", "MaskedArray");
    if (masked == nullptr || PyObject_TypeCheck(array.ptr(), masked) == 0) return py::object();
    py::object mask = array.attr("mask");
    return py::bool_(mask.attr("any")()) ? mask : py::object();
}

// The argument as passed when it is an ndarray whose values convert to T
// without fail (booleans, integers, reals); anything else NumPy has converted
// already, its size priced first.
template <typename T>
class ArrayArg {
public:
    ArrayArg() = default;

    // `array` itself when its values convert without fail, else NumPy's
    // conversion of it now (after the guard), whose errors propagate.
    // `contiguous`: whether it already is a C-contiguous array of T.
    static ArrayArg of(py::array array, bool contiguous) {
        if (py::object mask = maskedEntries(array)) return maskedAsNaN(array, mask);
        if (contiguous) return ArrayArg(std::move(array), true);
        const char kind = py::detail::array_descriptor_proxy(py::detail::array_proxy(array.ptr())->descr)->kind;
        if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return ArrayArg(std::move(array), false);
        return converted(array);
    }
    static ArrayArg of(py::array array) {
        const bool contiguous = CArray<T>::check_(array);
        return of(std::move(array), contiguous);
    }

    // NumPy's conversion of any other object, priced by convertedCount.  An
    // object that hands NumPy an array of its own is taken as that array
    // first, as it comes (a broadcast view stays a view), and priced as an
    // ndarray is.
    static ArrayArg converted(py::handle object) {
        const auto& api = py::detail::npy_api::get();
        if (!api.PyArray_Check_(object.ptr()) && exportsArray(object)) {
            PyObject* raw = api.PyArray_FromAny_(object.ptr(), nullptr, 0, 0, 0, nullptr);
            if (raw == nullptr) throw py::error_already_set();
            return of(py::reinterpret_steal<py::array>(raw));
        }
        guardNamed(saturatingMul(convertedCount(object), sizeof(T)), conversionName);
        return ArrayArg(CArray<T>(py::reinterpret_borrow<py::object>(object)), true);
    }

    // The array as passed (or as converted), for its rank and extents.
    const py::array& array() const { return array_; }
    // Its extent along `axis`, 0 where it has no such axis.
    uint64_t extent(py::ssize_t axis) const {
        return axis < array_.ndim() ? static_cast<uint64_t>(array_.shape(axis)) : 0;
    }
    // What conversion to a C-contiguous, aligned array of T allocates.
    uint64_t copyBytes() const {
        if (contiguous_ && isAligned<T>(array_.data())) return 0;
        return saturatingMul(static_cast<uint64_t>(array_.size()), sizeof(T));
    }
    // The C-contiguous array of T (NumPy's conversion; its errors propagate),
    // for callers that read it and also for those that write into it.  A
    // plain ndarray already in that form is the argument itself, as NumPy's
    // conversion would hand it back.
    CArray<T> contiguous() && {
        if (contiguous_ && Py_IS_TYPE(array_.ptr(), py::detail::npy_api::get().PyArray_Type_))
            return py::reinterpret_steal<CArray<T>>(array_.release());
        return CArray<T>(std::move(array_));
    }
    // The same, with an aligned copy of an unaligned buffer.
    CArray<T> aligned() && { return alignedArray(std::move(*this).contiguous()); }

private:
    ArrayArg(py::array array, bool contiguous) : array_(std::move(array)), contiguous_(contiguous) {}

    static std::string conversionName() {
        return std::string("converting an array argument to ") + py::detail::npy_format_descriptor<T>::name.text;
    }

    // A new C-contiguous array of T holding the masked array's values with
    // NaN at every masked entry, as float() reads np.ma.masked.  Numbers are
    // cast as NumPy casts them; other values are filled with NaN first (an
    // integer array cannot hold it), then cast.
    static ArrayArg maskedAsNaN(const py::array& array, const py::object& mask) {
        const auto* descr = py::detail::array_descriptor_proxy(py::detail::array_proxy(array.ptr())->descr);
        const bool numbers = descr->kind == 'b' || descr->kind == 'i' || descr->kind == 'u' || descr->kind == 'f';
        // The copy, and the mask as flags or the filled values beside it.
        guardNamed(
            saturatingMul(static_cast<uint64_t>(array.size()), sizeof(T) + static_cast<uint64_t>(array.itemsize())),
            conversionName);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (!numbers) return ArrayArg(CArray<T>(array.attr("filled")(nan)), true);
        constexpr int kEnsureCopy = 0x0020;  // NPY_ARRAY_ENSURECOPY: NaN must not reach the caller's array
        PyObject* raw = py::detail::npy_api::get().PyArray_FromAny_(
            array.ptr(), py::dtype::of<T>().release().ptr(), 0, 0,
            kEnsureCopy | py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ |
                py::detail::npy_api::NPY_ARRAY_ALIGNED_,
            nullptr);
        if (raw == nullptr) throw py::error_already_set();
        auto values = py::reinterpret_steal<CArray<T>>(raw);
        const py::array_t<bool, py::array::c_style | py::array::forcecast> flags(mask);
        T* out = values.mutable_data();
        const bool* masked = flags.data();
        for (py::ssize_t i = 0; i < values.size(); ++i)
            if (masked[i]) out[i] = static_cast<T>(nan);
        return ArrayArg(std::move(values), true);
    }
    py::array array_;
    bool contiguous_ = false;  // already a C-contiguous array of T
};

}  // namespace kavil::bindings

namespace pybind11::detail {

// Takes what the plain array argument type takes but None, shown under its
// name, and leaves a convertible ndarray unconverted; NumPy's MemoryError,
// and the guard's, propagate instead of being read as an argument mismatch.
template <typename T>
struct type_caster<kavil::bindings::ArrayArg<T>> {
    using Arg = kavil::bindings::ArrayArg<T>;
    PYBIND11_TYPE_CASTER(Arg, handle_type_name<kavil::bindings::CArray<T>>::name);

    bool load(handle src, bool convert) {
        // NumPy would make None a NaN scalar.
        if (src.is_none()) return false;
        const bool contiguous = kavil::bindings::CArray<T>::check_(src);
        if (!convert && !contiguous) return false;
        try {
            value = npy_api::get().PyArray_Check_(src.ptr()) ? Arg::of(reinterpret_borrow<array>(src), contiguous)
                                                             : Arg::converted(src);
        } catch (error_already_set& e) {
            if (e.matches(PyExc_MemoryError)) throw;
            return false;
        }
        return true;
    }
};

}  // namespace pybind11::detail
