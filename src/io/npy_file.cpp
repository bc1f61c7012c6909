// NPY reading and writing, in memory and in files.  Files go through plain
// descriptors so that non-regular files can be refused before any read, and
// every short read or failed write is reported.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "kavil/core/text_format.hpp"
#include "kavil/io/npy.hpp"
#include "npy_internal.hpp"

namespace kavil::io {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The path is quoted escaped: it may be any bytes.
std::runtime_error fileError(const char* what, const std::string& path) {
    return std::runtime_error(what + text::escapedInput(path));
}

// Moves exactly `size` bytes with read or write, in chunks the kernel accepts,
// retrying interrupted calls; false on an error or an early end of file.
template <typename Byte, typename Call>
bool transferFully(Byte* p, uint64_t size, Call call) {
    while (size > 0) {
        const size_t chunk = size < (uint64_t{1} << 30) ? static_cast<size_t>(size) : size_t{1} << 30;
        const ssize_t done = call(p, chunk);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        p += done;
        size -= static_cast<uint64_t>(done);
    }
    return true;
}

bool readFully(int fd, void* dst, uint64_t size) {
    return transferFully(static_cast<uint8_t*>(dst), size, [fd](uint8_t* p, size_t n) { return ::read(fd, p, n); });
}

bool writeFully(int fd, const void* src, uint64_t size) {
    return transferFully(static_cast<const uint8_t*>(src), size,
                         [fd](const uint8_t* p, size_t n) { return ::write(fd, p, n); });
}

// Opens a regular file for reading and returns its size.  Opening does not
// block on a FIFO; directories, FIFOs and devices are refused.
int openForReading(const std::string& path, uint64_t& size) {
    if (hasNul(path)) throw fileError("Cannot open file for reading: ", path);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw fileError("Cannot open file for reading: ", path);
    size = static_cast<uint64_t>(st.st_size);
    return fd.release();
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
    if (hasNul(path)) throw fileError("Cannot open file for writing: ", path);
    // Non-blocking open so that a FIFO without a reader fails instead of hanging.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd.get() < 0) throw fileError("Cannot open file for writing: ", path);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
#ifdef __linux__
    // Reserving the blocks up front spares the file system delayed allocation
    // and makes a later truncation of the file cheap; failure is harmless.
    if (bytes > 0) (void)::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(head.size() + bytes));
#endif
    const bool ok = writeFully(fd.get(), head.data(), head.size()) && writeFully(fd.get(), data, bytes);
    if (!ok || ::close(fd.release()) != 0) throw fileError("Cannot write file: ", path);
}

NpyArray loadNpyFromMemory(const std::vector<uint8_t>& bytes) {
    const uint64_t total = bytes.size();
    const uint16_t length = checkNpyPreamble(bytes.data(), total, total);
    NpyArray array;
    array.header = parseNpyHeaderBytes(bytes.data() + kNpyPreambleSize, length);
    const uint64_t size = checkNpyDataFits(array.header, length, total);
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(kNpyPreambleSize + length);
    array.data.assign(first, first + static_cast<std::ptrdiff_t>(size));
    return array;
}

void loadNpyInto(const std::string& path, const NpyDestination& destination) {
    uint64_t total = 0;
    FileDescriptor fd(openForReading(path, total));
    uint8_t preamble[kNpyPreambleSize];
    const uint64_t available = total < kNpyPreambleSize ? total : kNpyPreambleSize;
    if (!readFully(fd.get(), preamble, available)) throw fileError("Cannot read file: ", path);
    const uint16_t length = checkNpyPreamble(preamble, available, total);
    std::string text(length, '\0');
    if (!readFully(fd.get(), text.data(), length)) throw fileError("Cannot read file: ", path);
    const NpyHeader header = parseNpyHeaderBytes(reinterpret_cast<const uint8_t*>(text.data()), length);
    const uint64_t bytes = checkNpyDataFits(header, length, total);
    void* dst = destination(header, bytes);
    if (bytes > 0 && !readFully(fd.get(), dst, bytes)) throw fileError("Cannot read file: ", path);
}

NpyArray loadNpy(const std::string& path) {
    NpyArray array;
    loadNpyInto(path, [&array](const NpyHeader& header, uint64_t bytes) -> void* {
        array.header = header;
        array.data.resize(static_cast<size_t>(bytes));
        return array.data.data();
    });
    return array;
}

}  // namespace kavil::io
