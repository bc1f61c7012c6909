#pragma once
// NumPy's array conversion passes unaligned buffers (np.frombuffer at an odd
// byte offset) through unchanged, and reading T values from them is undefined
// behaviour.  Read-only callers take an aligned copy instead.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kavil::bindings {

namespace py = pybind11;

// The type of a read-only array argument: NumPy converts anything else to a
// C-contiguous array of T, which may still be unaligned.
template <typename T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <typename T>
bool isAligned(const void* data) {
    return reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0;
}

// The array itself when its elements are aligned, else a new aligned
// C-contiguous copy of the same shape and values.
template <typename T, int Flags>
py::array_t<T, Flags> alignedArray(py::array_t<T, Flags> array) {
    static_assert((Flags & py::array::c_style) != 0, "the copy is made as one contiguous block");
    if (isAligned<T>(array.data())) return array;
    py::array_t<T, Flags> copy(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()));
    if (array.size() > 0) std::memcpy(copy.mutable_data(), array.data(), static_cast<size_t>(array.nbytes()));
    return copy;
}

}  // namespace kavil::bindings
