#pragma once
// Reading a value out of a Python object in the project's own conversions:
// which errors mean that the value cannot be converted (the argument is
// refused, or the next overload is tried) and which must propagate, and
// numbers read as pybind11 reads them under that rule.  pybind11's number
// casters clear every error, so a KeyboardInterrupt raised in an item's
// __float__ by Python's handler would become a TypeError and the signal
// would be lost.
#include <pybind11/pybind11.h>

#include <type_traits>

namespace kavil::bindings {

namespace py = pybind11;

// Whether the pending error is a conversion failure: TypeError, ValueError
// or OverflowError, what Python's own float(), operator.index and len()
// raise for a value they cannot take, or a warning that the filters made an
// error (NumPy's ComplexWarning and DeprecationWarning for a lossy or
// deprecated conversion).  Anything else (KeyboardInterrupt, SystemExit,
// MemoryError, an error of the object's own code) is no refusal.
inline bool conversionFailed() noexcept {
    return PyErr_ExceptionMatches(PyExc_TypeError) != 0 || PyErr_ExceptionMatches(PyExc_ValueError) != 0 ||
           PyErr_ExceptionMatches(PyExc_OverflowError) != 0 || PyErr_ExceptionMatches(PyExc_Warning) != 0;
}

// After a failed Python call: clears a conversion failure, raises anything else.
inline void clearConversionFailure() {
    if (!conversionFailed()) throw py::error_already_set();
    PyErr_Clear();
}

// What pybind11's caster for arithmetic T takes from `src`, in the same two
// passes (without conversion: floats for a floating T, ints and objects with
// __index__ for an integer T; with it, through __float__, __index__ or
// int()), and nothing more; an error raised on the way that is no conversion
// failure propagates.
template <typename T>
bool loadNumber(PyObject* src, bool convert, T& out) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "numbers only");
    // The C type pybind11 reads T through.
    using Long = std::conditional_t<sizeof(T) <= sizeof(long), long, long long>;
    using Read = std::conditional_t<std::is_floating_point_v<T>, double,
                                    std::conditional_t<std::is_signed_v<T>, Long, std::make_unsigned_t<Long>>>;
    Read value;
    if constexpr (std::is_floating_point_v<T>) {
        if (!convert && !PyFloat_Check(src)) return false;
        value = PyFloat_AsDouble(src);
    } else {
        if (PyFloat_Check(src) || (!convert && !PyLong_Check(src) && !PyIndex_Check(src))) return false;
        if constexpr (std::is_same_v<Read, long>)
            value = PyLong_AsLong(src);
        else if constexpr (std::is_same_v<Read, long long>)
            value = PyLong_AsLongLong(src);
        else if constexpr (std::is_same_v<Read, unsigned long>)
            value = PyLong_AsUnsignedLong(src);  // exact ints only: no __index__
        else
            value = PyLong_AsUnsignedLongLong(src);
    }
    if (value == static_cast<Read>(-1) && PyErr_Occurred() != nullptr) {
        clearConversionFailure();
        if (!convert || PyNumber_Check(src) == 0) return false;
        // The converting pass tries float() or int() of the object once more.
        const py::object number =
            py::reinterpret_steal<py::object>(std::is_floating_point_v<T> ? PyNumber_Float(src) : PyNumber_Long(src));
        if (!number) {
            clearConversionFailure();
            return false;
        }
        return loadNumber<T>(number.ptr(), false, out);
    }
    if constexpr (std::is_integral_v<T>) {
        if (sizeof(Read) != sizeof(T) && value != static_cast<Read>(static_cast<T>(value))) return false;
    }
    out = static_cast<T>(value);
    return true;
}

}  // namespace kavil::bindings
