#pragma once
// NumPy .npy files, format version 1.0, for six little-endian numeric types.
// The reader and writer move raw bytes only: no conversion of element type,
// byte order or memory order happens here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavil::io {

enum class NpyDataType : uint8_t {
    FLOAT32 = 0,
    FLOAT64 = 1,
    INT32 = 2,
    INT64 = 3,
    UINT32 = 4,
    UINT64 = 5,
};

struct NpyHeader {
    NpyDataType dtype = NpyDataType::FLOAT64;
    std::vector<uint64_t> shape;  // empty: a 0-dimensional array of one element
    bool fortran_order = false;
};

struct NpyArray {
    NpyHeader header;
    std::vector<uint8_t> data;  // elements exactly as stored in the file
};

// Preamble (magic, version, header length) followed by the padded header text.
std::string buildNpyHeader(const NpyHeader& header);
std::vector<uint8_t> saveNpyToMemory(const NpyArray& array);
// A regular file (or a link to one) and a new file are written to a temporary
// beside the target and renamed over it, so a failed save leaves the old file
// as it was; devices, FIFOs and targets that cannot be replaced that way are
// written in place.  std::runtime_error "Cannot open file for writing: " +
// path, or "Cannot write file: " + path + ": " + the system's reason.  Data of
// another length than the header describes are refused (checkNpyDataSize)
// before the file is touched: such a file could not be read back.
void saveNpy(const std::string& path, const NpyArray& array);
// As saveNpy, the header and then `bytes` bytes from `data`, without an
// intermediate copy of the data.
void saveNpyRaw(const std::string& path, const NpyHeader& header, const void* data, uint64_t bytes);

// `text` is the header text without the newline that ends it: the Python
// dictionary NumPy writes, with the keys descr, fortran_order and shape once
// each and no other, fortran_order True or False, the shape a tuple of
// decimal dimensions (an L after one, as Python 2 wrote, is taken, and "(5)"
// is one dimension), and only spaces after the closing brace.  Either quote
// is taken around keys and the descr, and the dictionary may span lines.
// Anything else raises std::runtime_error naming what is wrong, except that a
// header the earlier, looser reading refused keeps that refusal.
NpyHeader parseNpyHeader(const std::string& text);
// Once the header has passed every check, the data's copy is priced through
// the allocation guard: a std::bad_alloc "copying the NPY data needs ..."
// (loadNpyFromMemory) or "the NPY data needs ..." (loadNpy) where it would
// not fit, before any of it is allocated.
NpyArray loadNpyFromMemory(const std::vector<uint8_t>& bytes);
NpyArray loadNpy(const std::string& path);

// Reads the header of a file, checks it against the file's size, then asks
// `destination` where the data bytes go (it may throw to refuse the header)
// and reads them straight there.  The destination must hold `bytes` bytes.
// The three loads copy the data in blocks that each ask the signal hook
// first (Interrupted: nothing is returned, and the destination is partly written).
using NpyDestination = std::function<void*(const NpyHeader& header, uint64_t bytes)>;
void loadNpyInto(const std::string& path, const NpyDestination& destination);

// Element count (1 for an empty shape) and byte count of a header's data;
// std::runtime_error when either overflows 64 bits.
uint64_t npyElementCount(const NpyHeader& header);
uint64_t npyByteCount(const NpyHeader& header);
// std::runtime_error "NPY data size does not match the header" unless `bytes`
// is npyByteCount(header) (whose overflow error comes first).
void checkNpyDataSize(const NpyHeader& header, uint64_t bytes);

std::string dtypeToString(NpyDataType dtype);
NpyDataType dtypeFromString(const std::string& code);
size_t dtypeSize(NpyDataType dtype);

}  // namespace kavil::io
