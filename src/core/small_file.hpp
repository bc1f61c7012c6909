#pragma once
// Reading a small /proc or cgroup file where the memory may be exhausted.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kavil::detail {

// The start of a small file, NUL-terminated, into `buf`; its length (0 when
// unreadable).  Plain system calls: nothing is allocated.
inline size_t readHead(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t got = ::read(fd, buf + used, size - 1 - used);
        if (got > 0)
            used += static_cast<size_t>(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    buf[used] = '\0';
    return used;
}

}  // namespace kavil::detail
