// kavil_annex.npy: the NPY records, reader and writer, and the conversions
// between float64 NPY data and NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "annex/registrations.hpp"
#include "common/aligned_array.hpp"
#include "common/array_arg.hpp"
#include "common/bounded_arguments.hpp"
#include "common/constructed_class.hpp"
#include "common/file_path.hpp"
#include "common/str_arg.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/io/npy.hpp"

namespace kavil::bindings {

namespace {

using io::NpyArray;
using io::NpyDataType;
using io::NpyHeader;

// Builds a repr in Python's style; e.g. shape {3, 4} in C order gives NpyHeader(dtype=...,
// shape=(3, 4), fortran_order=False), with dtypeToString's code in the dtype slot.
std::string headerRepr(const NpyHeader& h) {
    std::string out = "NpyHeader(dtype=" + io::dtypeToString(h.dtype) + ", shape=(";
    for (size_t i = 0; i < h.shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(h.shape[i]);
    }
    out += "), fortran_order=";
    out += h.fortran_order ? "True" : "False";
    return out + ")";
}

// New, uninitialised float64 array of the header's shape, in the header's
// memory order, so the file's bytes copied in give the values np.load gives.
// NumPy itself refuses shapes it cannot represent.
void checkFloat64(const NpyHeader& header) {
    // toNumpy and loadNpyToNumpy call this before pricing or allocating anything, so data of
    // another dtype raises RuntimeError at no cost.
    if (header.dtype != NpyDataType::FLOAT64)
        throw std::runtime_error("Only Float64 NPY arrays can be converted to numpy arrays; use .data for raw bytes");
}

// Builds the shape tuple item by item and calls numpy.empty with order 'F' or 'C'; e.g. shape {2,
// 3} with fortran_order gives a 2×3 float64 array stored column by column.
py::array newFloat64Array(const NpyHeader& header) {
    py::tuple shape(header.shape.size());
    for (size_t i = 0; i < header.shape.size(); ++i) shape[i] = py::int_(header.shape[i]);
    return py::module_::import("numpy").attr("empty")(shape, "float64", header.fortran_order ? "F" : "C");
}

// Copies the stored bytes verbatim; they match the new array only because the dtype is float64 and
// the size check passed, and the copy polls for signals so a huge array can be interrupted.
py::array toNumpy(const NpyArray& array) {
    checkFloat64(array.header);
    // Python may have edited the header since the data were read.
    io::checkNpyDataSize(array.header, array.data.size());
    guardAllocation(array.data.size(), "the NPY data as a NumPy array");
    py::array out = newFloat64Array(array.header);
    // The check above makes the array's bytes the data's.
    copyCheckingSignals(out.mutable_data(), array.data.data(), array.data.size());
    return out;
}

// loadNpyInto hands the parsed header and the data's byte count to the callback and gets back
// where the data should go; the callback allocates the result there, so the data are read into the
// NumPy array's own buffer.
py::array loadNpyToNumpy(const FilePath& path) {
    py::array out;
    io::loadNpyInto(path, [&out](const NpyHeader& header, uint64_t bytes) -> void* {
        checkFloat64(header);
        guardAllocation(bytes, "the NumPy array");
        out = newFloat64Array(header);
        // Checks the header's shape against the array's actual nbytes before its buffer is handed
        // back for reading.
        io::checkNpyDataSize(header, static_cast<uint64_t>(out.nbytes()));
        return out.mutable_data();
    });
    return out;
}

py::bytes dataBytes(const NpyArray& array) { return bytesCheckingSignals(array.data, "the NPY data as bytes"); }

// The bytes as a list of ints, one a byte.  Ints below 256 are objects Python
// shares, so the list costs a slot a byte, beside the library's bytes while
// it is filled.
py::typing::List<uint8_t> saveNpyToList(const NpyArray& array) {
    constexpr std::string_view kWhat = "the list of NPY bytes";
    // Header bytes plus data bytes, added with saturation so a huge size cannot wrap; e.g. a
    // 10-byte header and 800 data bytes give 810, each priced at one byte plus one list slot.
    const uint64_t size = saturatingAdd(io::buildNpyHeader(array.header).size(), array.data.size());
    const uint64_t bytes = pricedBytes(size, 1 + kPythonSlotBytes, 0, 0);
    // saveNpyToMemory runs under the guard for the whole price, so the serialised vector and the
    // list it becomes are both accounted for before either is built.
    const std::vector<uint8_t> raw = guardedAllocation(bytes, kWhat, [&] { return io::saveNpyToMemory(array); });
    auto out = madeFor<py::typing::List<uint8_t>>(PyList_New(static_cast<py::ssize_t>(raw.size())), kWhat, bytes);
    // A small int is never allocated: PyLong_FromLong hands out the shared one.
    PythonSignalPoll poll(kPollCopyBytes);
    // Fills each empty slot of the new list exactly once; PyList_SET_ITEM takes over the reference
    // from PyLong_FromLong, and poll.step lets a long fill answer Ctrl-C.
    for (size_t i = 0; i < raw.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), PyLong_FromLong(raw[i]));
        poll.step();
    }
    return out;
}

// The float64 C-contiguous copy NumPy makes of another array is priced first.
void saveNumpyToNpy(const FilePath& path, ArrayArg<double> arg) {
    guardAllocation(arg.copyBytes(), "copying array");
    const CArray<double> array = std::move(arg).contiguous();
    NpyHeader header;
    header.dtype = NpyDataType::FLOAT64;
    // The header takes the array's extents, e.g. a 2×3 array gives shape {2, 3}, and saveNpyRaw
    // writes its 48 bytes of data.
    header.shape.assign(array.shape(), array.shape() + array.ndim());
    io::saveNpyRaw(path, header, array.data(), static_cast<uint64_t>(array.nbytes()));
}

}  // namespace

// The enum is registered first because NpyHeader's dtype field and the dtype helpers use it, and
// NpyHeader before NpyArray, whose header property returns one.
void registerNpy(py::module_& m) {
    py::enum_<NpyDataType>(m, "NpyDataType")
        .value("FLOAT32", NpyDataType::FLOAT32)
        .value("FLOAT64", NpyDataType::FLOAT64)
        .value("INT32", NpyDataType::INT32)
        .value("INT64", NpyDataType::INT64)
        .value("UINT32", NpyDataType::UINT32)
        .value("UINT64", NpyDataType::UINT64)
        .export_values();

    auto header = constructedClass<NpyHeader>(m, "NpyHeader");
    header.def(py::init<>()).def_readwrite("dtype", &NpyHeader::dtype);
    defNumberField(header, "shape", &NpyHeader::shape)
        .def_readwrite("fortran_order", &NpyHeader::fortran_order)
        .def("__repr__", &headerRepr);

    constructedClass<NpyArray>(m, "NpyArray")
        .def(py::init<>())
        .def_property_readonly(
            "header", [](NpyArray& a) -> NpyHeader& { return a.header; }, py::return_value_policy::reference_internal)
        .def_property_readonly("data", [](const NpyArray& a) { return answeringSignals([&] { return dataBytes(a); }); })
        .def(
            "to_numpy", [](const NpyArray& a) { return answeringSignals([&] { return toNumpy(a); }); },
            "Convert a Float64 NPY array to a numpy ndarray")
        .def("__repr__",
             [](const NpyArray& a) { return "NpyArray(shape=" + std::to_string(a.data.size()) + " bytes)"; });

    // Loaders and converters that may run long are wrapped in answeringSignals; the savers and
    // dtype helpers are bound without it.
    m.def(
        "load_npy", [](const FilePath& path) { return answeringSignals([&] { return io::loadNpy(path); }); },
        py::arg("path"), "Load a .npy file from disk, returns an NpyArray");
    m.def(
        "save_npy", [](const FilePath& path, const NpyArray& array) { io::saveNpy(path, array); }, py::arg("path"),
        py::arg("array"), "Save an NpyArray to a .npy file on disk");
    m.def(
        "load_npy_from_memory",
        [](const NumberList<uint8_t>& buffer) {
            // The buffer arrives as a NumberList of uint8 values; the BoundedArguments message
            // says what to pass instead of a bytes object.
            return answeringSignals([&] { return io::loadNpyFromMemory(buffer.values); });
        },
        py::arg("buffer"),
        BoundedArguments{"buffer takes a sequence of ints from 0 to 255, not bytes: pass a bytearray, such as "
                         "bytearray(data)"},
        "Load an NpyArray from raw bytes in memory");
    m.def("save_npy_to_memory", &saveNpyToList, py::arg("array"), "Save an NpyArray to raw bytes in memory");
    m.def(
        "load_npy_to_numpy",
        [](const FilePath& path) { return answeringSignals([&] { return loadNpyToNumpy(path); }); }, py::arg("path"),
        "Load a .npy file and convert to a numpy ndarray (Float64 only)");
    m.def("save_numpy_to_npy", &saveNumpyToNpy, py::arg("path"), py::arg("array"),
          "Save a numpy ndarray to a .npy file");
    m.def("dtype_to_string", &io::dtypeToString, py::arg("dtype"),
          "Convert an NpyDataType to its NPY format string (e.g. '<f8')");
    m.def(
        "dtype_from_string", [](const Str& code) { return io::dtypeFromString(code); }, py::arg("s"),
        "Parse an NPY format string to an NpyDataType");
    m.def("dtype_size", &io::dtypeSize, py::arg("dtype"), "Return the byte size of an NpyDataType");
}

}  // namespace kavil::bindings
