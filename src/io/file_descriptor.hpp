#pragma once
// A plain file descriptor that closes itself, and reads and writes that move
// every byte asked for.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace kavil::io {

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

inline bool readFully(int fd, void* dst, uint64_t size) {
    return transferFully(static_cast<uint8_t*>(dst), size, [fd](uint8_t* p, size_t n) { return ::read(fd, p, n); });
}

inline bool writeFully(int fd, const void* src, uint64_t size) {
    return transferFully(static_cast<const uint8_t*>(src), size,
                         [fd](const uint8_t* p, size_t n) { return ::write(fd, p, n); });
}

inline bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace kavil::io
