// loadNpyFromMemory on any buffer, and the file reader on the same bytes (an
// anonymous memory file): both must give the same array or the same refusal.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kavil/io/npy.hpp"

using namespace kavil::io;

namespace {

// One memory file per process, rewritten for every input.
const std::string& memoryFilePath(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("kavil_fuzz_npy", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    NpyArray fromMemory;
    const std::string memoryRefusal = kavil::fuzz::refusal([&] { fromMemory = loadNpyFromMemory(bytes); });
    NpyArray fromFile;
    const std::string& path = memoryFilePath(data, size);
    const std::string fileRefusal = kavil::fuzz::refusal([&] { fromFile = loadNpy(path); });
    FUZZ_CHECK(memoryRefusal == fileRefusal);
    if (!memoryRefusal.empty()) return 0;

    // The data are the bytes right after the header, exactly as many as the
    // shape and type need.
    const size_t start = 10 + (size_t{data[8]} | size_t{data[9]} << 8);
    FUZZ_CHECK(fromMemory.data.size() == npyByteCount(fromMemory.header));
    FUZZ_CHECK(start + fromMemory.data.size() <= size);
    FUZZ_CHECK(std::equal(fromMemory.data.begin(), fromMemory.data.end(), data + start));
    FUZZ_CHECK(fromFile.header.dtype == fromMemory.header.dtype);
    FUZZ_CHECK(fromFile.header.fortran_order == fromMemory.header.fortran_order);
    FUZZ_CHECK(fromFile.header.shape == fromMemory.header.shape);
    FUZZ_CHECK(fromFile.data == fromMemory.data);
    return 0;
}
