// Whole-file writes through a temporary that is renamed over the target.
#include "file_writer.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "extended_attributes.hpp"
#include "file_descriptor.hpp"
#include "kavil/core/text_format.hpp"

namespace kavil::io {

namespace {

[[noreturn]] void openFailed(const std::string& path) {
    throw std::runtime_error("Cannot open file for writing: " + text::escapedInput(path));
}

// The system's reason, in the same English words whatever the locale says
// (strerror where the C library has no strerrordesc_np).
const char* reasonText(int error) {
#ifdef __GLIBC__
#if __GLIBC_PREREQ(2, 32)
    return ::strerrordesc_np(error);
#endif
#endif
    return std::strerror(error);
}

[[noreturn]] void writeFailed(const std::string& path, int error) {
    const char* reason = reasonText(error);
    throw std::runtime_error("Cannot write file: " + text::escapedInput(path) + ": " +
                             (reason != nullptr ? reason : "error " + std::to_string(error)));
}

// 0, or the errno of the write that failed.
int writeParts(int fd, std::initializer_list<FilePart> parts) {
    uint64_t total = 0;
    for (const FilePart& part : parts) total += part.size;
#ifdef __linux__
    // Reserving the blocks up front spares the file system delayed
    // allocation; failure is harmless.
    if (total > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total));
#endif
    for (const FilePart& part : parts) {
        errno = 0;
        if (!writeFully(fd, part.data, part.size)) return errno != 0 ? errno : EIO;
    }
    return 0;
}

void writeInPlace(const std::string& path, std::initializer_list<FilePart> parts) {
    // Non-blocking open so that a FIFO without a reader fails instead of hanging.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd.get() < 0) openFailed(path);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int error = writeParts(fd.get(), parts);
    if (::close(fd.release()) != 0 && error == 0) error = errno;
    if (error != 0) writeFailed(path, error);
}

struct Replacement {
    std::string target;  // what the temporary is renamed over
    std::optional<struct stat> existing;
};

// The file a save replaces; nothing when the save writes in place (anything
// but a regular file, a file this process may not write, a dangling link),
// where the plain open reports what is wrong.
std::optional<Replacement> replacementFor(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return std::nullopt;
        const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        if (!resolved) return std::nullopt;
        return Replacement{resolved.get(), st};
    }
    if (errno == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Replacement{path, std::nullopt};
    return std::nullopt;
}

// The folder that holds `target`.
std::string folderOf(const std::string& target) {
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : target.substr(0, slash);
}

// Whether the folder of `target` would keep a temporary made there: an
// append-only folder refuses both its rename and its removal (and an
// immutable one its creation).  statx reads the flags without opening the
// folder, so a folder we may write but not list is seen too; the ioctl serves
// file systems that report no attributes through statx.  A folder whose flags
// cannot be read is taken to have none.
bool keepsTemporaries(const std::string& target) {
    const std::string folderPath = folderOf(target);
    struct statx st{};
    constexpr uint64_t kKeeping = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    if (::statx(AT_FDCWD, folderPath.c_str(), AT_STATX_SYNC_AS_STAT, 0, &st) == 0 &&
        (st.stx_attributes_mask & kKeeping) == kKeeping)
        return (st.stx_attributes & kKeeping) != 0;
    FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    int flags = 0;
    return folder.get() >= 0 && ::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// A new file beside `target`, named after it with a unique tag; -1 with errno
// when the directory refuses it.
int createTemporary(const std::string& target, mode_t mode, std::string& name) {
    static std::atomic<uint64_t> counter{0};
    const size_t slash = target.rfind('/');
    const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    // Room for the tag within the 255 bytes a name may have.
    const std::string base = target.substr(baseStart, 200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // splitmix64 of process, count and clock: names another process or an
        // earlier run left behind are unlikely to be met, and O_EXCL skips them.
        uint64_t tag = (uint64_t(::getpid()) << 40) ^ counter.fetch_add(1) ^
                       uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        tag = (tag ^ (tag >> 30)) * 0xBF58476D1CE4E5B9ull;
        tag = (tag ^ (tag >> 27)) * 0x94D049BB133111EBull;
        tag ^= tag >> 31;
        char hex[17];
        for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(tag >> (60 - 4 * i)) & 0xF];
        hex[16] = '\0';
        name = target.substr(0, baseStart) + "." + base + "." + hex + ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The replaced file's owner, extended attributes (its ACL among them) and
// mode on the temporary; false when this process cannot give it all of them,
// where a replacement would hand the file to someone else or change who may
// use it.  They come before the data, so that writing drops what writing in
// place drops (set-user-ID bits, file capabilities).
bool takeFileAttributes(int fd, const Replacement& replacement, int& error) {
    const struct stat& st = *replacement.existing;
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 || !takeExtendedAttributes(fd, replacement.target)) return false;
    // The mode last, so that it is the target's whatever the attributes did
    // to it; over the target's ACL, chmod rewrites only the entries that
    // mirror the mode, with the values they already have.
    error = ::fchmod(fd, st.st_mode & 07777) == 0 ? 0 : errno;
    return true;
}

}  // namespace

void writeWholeFile(const std::string& path, std::initializer_list<FilePart> parts) {
    if (hasNul(path)) openFailed(path);
    const std::optional<Replacement> replacement = replacementFor(path);
    if (!replacement || keepsTemporaries(replacement->target)) return writeInPlace(path, parts);
    std::string temporary;
    FileDescriptor fd(createTemporary(replacement->target, replacement->existing ? 0600 : 0666, temporary));
    if (fd.get() < 0) {
        // A directory this process may not write into, or a path with no room
        // for the temporary's longer name: the file itself may still be writable.
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG)
            return writeInPlace(path, parts);
        openFailed(path);
    }
    int error = 0;
    if (replacement->existing && !takeFileAttributes(fd.get(), *replacement, error)) {
        ::close(fd.release());
        ::unlink(temporary.c_str());
        return writeInPlace(path, parts);
    }
    if (error == 0) error = writeParts(fd.get(), parts);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (::close(fd.release()) != 0 && error == 0) error = errno;
    bool renameRefused = false;
    if (error == 0) {
        if (::rename(temporary.c_str(), replacement->target.c_str()) == 0) return;
        error = errno;
        renameRefused = true;
    }
    ::unlink(temporary.c_str());
    // A file bind-mounted over another, or one a sticky directory keeps from
    // being replaced, cannot be renamed over: written in place.
    if (renameRefused && (error == EXDEV || error == EBUSY || error == EPERM || error == EACCES))
        return writeInPlace(path, parts);
    writeFailed(path, error);
}

}  // namespace kavil::io
