// NPY reading and writing, in memory and in files.  Files are read through
// plain descriptors so that non-regular files can be refused before any read,
// and every short read is reported.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "file_descriptor.hpp"
#include "file_writer.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/byte_stream.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/core/text_format.hpp"
#include "kavil/io/npy.hpp"
#include "npy_internal.hpp"

namespace kavil::io {

namespace {

// The path is quoted escaped: it may be any bytes.
std::runtime_error fileError(const char* what, const std::string& path) {
    return std::runtime_error(what + text::escapedInput(path));
}

// Opens a regular file for reading and returns its size.  Opening does not
// block on a FIFO; directories, FIFOs and devices are refused.
int openForReading(const std::string& path, uint64_t& size) {
    if (hasNul(path)) throw fileError("Cannot open file for reading: ", path);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw fileError("Cannot open file for reading: ", path);
    size = static_cast<uint64_t>(st.st_size);
    return fd.release();
}

// Reads and checks the preamble and header of an open file of `total` bytes
// and returns the data's byte count; the file is left at the data.
uint64_t readHeader(int fd, uint64_t total, const std::string& path, NpyHeader& header) {
    uint8_t preamble[kNpyPreambleSize];
    const uint64_t available = total < kNpyPreambleSize ? total : kNpyPreambleSize;
    if (!readFully(fd, preamble, available)) throw fileError("Cannot read file: ", path);
    const uint16_t length = checkNpyPreamble(preamble, available, total);
    std::string text(length, '\0');
    if (!readFully(fd, text.data(), length)) throw fileError("Cannot read file: ", path);
    return readNpyHeader(reinterpret_cast<const uint8_t*>(text.data()), length, total, header);
}

constexpr uint64_t kChunkBytes = uint64_t{128} << 10;

// Huge pages for a large buffer, as NumPy asks for its arrays' data: far fewer
// page faults when it is first written.  Advice only; failure is harmless.
void adviseHugePages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr size_t kLarge = size_t{4} << 20;
    if (size < kLarge) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) / page * page;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

std::vector<uint8_t> saveNpyToMemory(const NpyArray& array) {
    const std::string head = buildNpyHeader(array.header);
    std::vector<uint8_t> out;
    out.reserve(head.size() + array.data.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), array.data.begin(), array.data.end());
    return out;
}

void saveNpy(const std::string& path, const NpyArray& array) {
    saveNpyRaw(path, array.header, array.data.data(), array.data.size());
}

void saveNpyRaw(const std::string& path, const NpyHeader& header, const void* data, uint64_t bytes) {
    const std::string head = buildNpyHeader(header);
    checkNpyDataSize(header, bytes);
    writeWholeFile(path, {{head.data(), head.size()}, {data, bytes}});
}

NpyArray loadNpyFromMemory(const std::vector<uint8_t>& bytes) {
    const uint64_t total = bytes.size();
    const uint16_t length = checkNpyPreamble(bytes.data(), total, total);
    NpyArray array;
    const uint64_t size = readNpyHeader(bytes.data() + kNpyPreambleSize, length, total, array.header);
    const uint8_t* first = bytes.data() + kNpyPreambleSize + length;
    guardedAllocation(size, "copying the NPY data", [&] { array.data.reserve(size); });
    bytes::appendBytesCheckingSignals(array.data, {first, size});
    return array;
}

void loadNpyInto(const std::string& path, const NpyDestination& destination) {
    uint64_t total = 0;
    FileDescriptor fd(openForReading(path, total));
    NpyHeader header;
    const uint64_t bytes = readHeader(fd.get(), total, path, header);
    auto* dst = static_cast<uint8_t*>(destination(header, bytes));
    inBlocksCheckingSignals(bytes, [&](uint64_t at, uint64_t n) {
        if (!readFully(fd.get(), dst + at, n)) throw fileError("Cannot read file: ", path);
    });
}

NpyArray loadNpy(const std::string& path) {
    uint64_t total = 0;
    FileDescriptor fd(openForReading(path, total));
    NpyArray array;
    const uint64_t bytes = readHeader(fd.get(), total, path, array.header);
    // A vector's bytes can only be added initialised.  Zero-filling it whole
    // and reading over the zeros sends every byte through memory twice;
    // zeroing a chunk and reading over it while it is still in cache does not.
    guardedAllocation(bytes, "the NPY data", [&] { array.data.reserve(static_cast<size_t>(bytes)); });
    adviseHugePages(array.data.data(), array.data.capacity());
    SignalPoll poll(kPollCopyBytes);
    for (uint64_t left = bytes; left > 0;) {
        const size_t n = static_cast<size_t>(left < kChunkBytes ? left : kChunkBytes);
        poll.step(n);
        const size_t at = array.data.size();
        array.data.resize(at + n);
        if (!readFully(fd.get(), array.data.data() + at, n)) throw fileError("Cannot read file: ", path);
        left -= n;
    }
    return array;
}

}  // namespace kavil::io
