#pragma once
// Arguments of the in-place primitives: converted to a C-contiguous float64
// array (the caller's own when it already is one, else a new copy), written
// through and handed back.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/aligned_array.hpp"
#include "common/array_arg.hpp"
#include "kavil/core/allocation_guard.hpp"

namespace kavil::bindings {

namespace py = pybind11;

using InPlaceArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The elements of `array`, which the caller is about to overwrite; a
// read-only array is refused rather than written through.
inline double* writableElements(InPlaceArray& array, const char* name) {
    if (!array.writeable()) throw std::invalid_argument(std::string(name) + " is a read-only array");
    return array.mutable_data();
}

// Runs fn(elements, count) over every element of the array and returns it.
// An unaligned buffer (np.frombuffer at an odd offset) is still the caller's
// own array: the kernels work on an aligned copy that is then written back.
// Either copy, the converted array or the aligned one, is priced first.
template <typename Fn>
InPlaceArray applyInPlace(ArrayArg<double> arg, const char* name, Fn fn) {
    guardNamed(arg.copyBytes(), [&] { return std::string("copying ") + name; });
    InPlaceArray array = std::move(arg).contiguous();
    double* data = writableElements(array, name);
    const size_t count = static_cast<size_t>(array.size());
    if (isAligned<double>(data)) {
        fn(data, count);
        return array;
    }
    std::vector<double> staged = guardedAllocation(count * sizeof(double), std::string("staging ") + name,
                                                   [&] { return std::vector<double>(count); });
    if (count > 0) std::memcpy(staged.data(), data, count * sizeof(double));
    fn(staged.data(), count);
    if (count > 0) std::memcpy(data, staged.data(), count * sizeof(double));
    return array;
}

}  // namespace kavil::bindings
