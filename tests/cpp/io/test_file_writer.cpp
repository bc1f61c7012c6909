// The whole-file writer and its copy of extended attributes; the system's
// refusals of a step are made with a seccomp filter in a forked child.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "io/extended_attributes.hpp"
#include "io/file_writer.hpp"

namespace fs = std::filesystem;
using namespace kavil::io;

namespace {

// Exit status of a child that could not install its filter, kept apart from 1 for a failed write
// so the parent can skip instead of fail.
constexpr int kNoSeccomp = 77;

// From here on, each of `calls` fails in this process with `error`.
bool refuseCalls(const std::vector<long>& calls, int error) {
    // An unprivileged process may install a seccomp filter only after setting no-new-privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    // One filter is installed per call; the kernel runs every installed filter, so each listed
    // call is refused and an empty list installs none.
    for (const long call : calls) {
        // Load the call number; on a match fall through to return error as errno, masked to the
        // data field, otherwise jump over it to allow.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
    }
    return true;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> attributes(const fs::path& path) {
    std::map<std::string, std::string> out;
    // Names come back NUL-separated in one buffer; 4096 bytes bounds how many this helper can
    // read.
    std::string names(4096, '\0');
    const ssize_t listed = ::listxattr(path.c_str(), names.data(), names.size());
    // at moves just past the next NUL; a listing of 0 or an error reads nothing.
    for (size_t at = 0; listed > 0 && at < static_cast<size_t>(listed); at = names.find('\0', at) + 1) {
        const std::string name = names.c_str() + at;
        std::string value(4096, '\0');
        const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        // A failed read records an empty value for that name.
        out[name] = value.substr(0, size < 0 ? 0 : static_cast<size_t>(size));
    }
    return out;
}

bool setAttribute(const fs::path& path, const std::string& name, const std::string& value) {
    // Flags 0 create the attribute or replace its value.
    return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// A default ACL that gives files made in the folder an access ACL of their
// own (a named group and a mask besides the mode's three entries).
std::string defaultAcl() {
    // Built as a 4-byte header value 2, then five entries of a 2-byte tag, a 2-byte permission and
    // a 4-byte id, each written least significant byte first; all entries but the third carry ~0u
    // as their id.
    std::string acl;
    auto put = [&acl](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(2, 4);
    const uint32_t entries[][3] = {{0x01, 7, ~0u}, {0x04, 5, ~0u}, {0x08, 7, 65533}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
    for (const auto& entry : entries) {
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
    }
    return acl;
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "kavil-writer-XXXXXX").string();
        // mkdtemp fills the XXXXXX in place, hence the writable copy; on failure the path stays
        // empty and each test asserts against that.
        path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing.
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Refusal {
    const char* name;
    std::vector<long> calls;
    // The errno each refused call returns.
    int error;
    bool userAttribute;  // the target carries user.kavil
    // Whether the folder gets the default ACL, so that a new file made there inherits an access
    // ACL.
    bool folderDefaultAcl;
    bool replaced;  // through the temporary, or else written in place
};

class RefusedStep : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedStep, SaveReplacesOnlyWhereEveryAttributeIsKept) {
    const Refusal& refusal = GetParam();
    const TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path target = folder.path() / "a.npy";
    // The target exists with old contents before every write.
    std::ofstream(target) << "old contents";
    if (refusal.userAttribute && !setAttribute(target, "user.kavil", "provenance"))
        GTEST_SKIP() << "no user attributes here";
    if (refusal.folderDefaultAcl && !setAttribute(folder.path(), "system.posix_acl_default", defaultAcl()))
        GTEST_SKIP() << "no ACLs here";
    // Whatever attributes the target holds now, it must hold exactly these after the write.
    const auto kept = attributes(target);
    struct stat before{};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    // Seccomp filters cannot be removed, so the refusals run in a forked child and the parent
    // stays unfiltered.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent.
        if (!refuseCalls(refusal.calls, refusal.error)) ::_exit(kNoSeccomp);
        const std::string data = "new contents";
        try {
            writeWholeFile(target.string(), {{data.data(), data.size()}});
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here rather than being read as an exit status.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoSeccomp) GTEST_SKIP() << "seccomp filters are not allowed here";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(contents(target), "new contents");
    struct stat after{};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // A new inode means the temporary was renamed over the target; the same inode means it was
    // written in place.
    EXPECT_EQ(after.st_ino != before.st_ino, refusal.replaced);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attributes(target), kept);
    // Only the target remains, so no temporary is left behind in either path.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// Cases where an attribute cannot be copied to the temporary, or its inherited ACL cannot be
// dropped, expect the write to go in place; the rest expect replacement.
INSTANTIATE_TEST_SUITE_P(FileWriter, RefusedStep,
                         ::testing::Values(Refusal{"nothing", {}, 0, true, false, true},
                                           // A file system that supports no extended attributes has none to copy.
                                           Refusal{
                                               "listing", {SYS_listxattr, SYS_flistxattr}, ENOTSUP, false, false, true},
                                           Refusal{"setting", {SYS_fsetxattr}, ENOTSUP, true, false, false},
                                           Refusal{"reading", {SYS_getxattr}, EACCES, true, false, false},
                                           // The temporary's inherited ACL cannot be dropped.
                                           Refusal{"removing", {SYS_fremovexattr}, EPERM, false, true, false},
                                           // A folder whose flags cannot be read is taken to have none.
                                           Refusal{"folder-flags", {SYS_statx, SYS_ioctl}, ENOTTY, true, false, true}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             // gtest parameter names allow only letters, digits and underscores,
                             // so hyphens are swapped.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// A new file is given exactly the source's attributes: missing ones set,
// differing ones overwritten, extra ones removed.
TEST(ExtendedAttributes, NewFileGetsExactlyTheSourcesAttributes) {
    const TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path source = folder.path() / "source";
    const fs::path copy = folder.path() / "copy";
    std::ofstream(source) << "s";
    std::ofstream(copy) << "c";
    // A value with a NUL and a high byte, so attributes are compared as byte strings.
    const std::string binary("\0\xff\x01", 3);
    // The source has a, b and an empty one; the copy has a different b and an extra c.
    if (!setAttribute(source, "user.a", "1") || !setAttribute(source, "user.b", binary) ||
        !setAttribute(source, "user.empty", "") || !setAttribute(copy, "user.b", "other") ||
        !setAttribute(copy, "user.c", "extra"))
        GTEST_SKIP() << "no user attributes here";
    const int fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(takeExtendedAttributes(fd, source.string()));
    ::close(fd);
    const std::map<std::string, std::string> expected{{"user.a", "1"}, {"user.b", binary}, {"user.empty", ""}};
    EXPECT_EQ(attributes(copy), expected);
    // The source keeps its own attributes unchanged.
    EXPECT_EQ(attributes(source), expected);
}

// A file that cannot carry the attributes (user attributes belong to regular
// files and folders only) is reported, not given half of them silently.
TEST(ExtendedAttributes, RefusedAttributeIsReported) {
    const TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path source = folder.path() / "source";
    const fs::path fifo = folder.path() / "fifo";
    std::ofstream(source) << "s";
    if (!setAttribute(source, "user.a", "1")) GTEST_SKIP() << "no user attributes here";
    // On Linux opening a FIFO read-write does not wait for a peer, unlike a one-sided open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(takeExtendedAttributes(fd, source.string()));
    ::close(fd);
    // Nothing is left on the FIFO, so no partial set was applied.
    EXPECT_TRUE(attributes(fifo).empty());
}

}  // namespace
