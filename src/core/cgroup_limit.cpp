// Control-group memory limits, and what they leave, along the process's own
// group path, read with plain system calls into stack buffers.
#include "kavil/core/cgroup_limit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "kavil/core/checked_math.hpp"
#include "small_file.hpp"

namespace kavil {

namespace {

constexpr size_t kLineBytes = 4096;  // longer lines are skipped
constexpr size_t kPathBytes = 8192;  // longer paths count as unreadable

// Text kept in a fixed buffer; what does not fit marks it unusable.
template <size_t N>
class FixedText {
public:
    FixedText() { data_[0] = '\0'; }
    bool append(std::string_view part) {
        if (!ok_ || part.size() >= N - size_) {
            ok_ = false;
            return false;
        }
        if (part.empty()) return true;  // its data may be null, which memcpy must not see
        std::memcpy(data_ + size_, part.data(), part.size());
        size_ += part.size();
        data_[size_] = '\0';
        return true;
    }
    bool append(char c) { return append(std::string_view(&c, 1)); }
    void truncate(size_t size) {
        size_ = std::min(size, size_);
        data_[size_] = '\0';
    }
    bool ok() const { return ok_; }
    size_t size() const { return size_; }
    const char* c_str() const { return data_; }
    std::string_view view() const { return {data_, size_}; }

private:
    char data_[N];
    size_t size_ = 0;
    bool ok_ = true;
};

using Path = FixedText<kPathBytes>;
using LineText = FixedText<kLineBytes>;

// The lines of a file through a fixed buffer; a line longer than the buffer
// is skipped whole.
class LineReader {
public:
    explicit LineReader(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its newline; false at the end of the file.
    bool next(std::string_view& line) {
        for (;;) {
            if (const void* found = std::memchr(buf_ + begin_, '\n', end_ - begin_)) {
                const size_t at = static_cast<size_t>(static_cast<const char*>(found) - buf_);
                line = {buf_ + begin_, at - begin_};
                begin_ = at + 1;
                if (!skipping_) return true;
                skipping_ = false;
                continue;
            }
            if (fd_ < 0) {  // the end: a last line without its newline
                if (begin_ == end_ || skipping_) return false;
                line = {buf_ + begin_, end_ - begin_};
                begin_ = end_;
                return true;
            }
            if (begin_ == 0 && end_ == sizeof buf_) {
                skipping_ = true;
                end_ = 0;
            } else {
                std::memmove(buf_, buf_ + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            const ssize_t got = ::read(fd_, buf_ + end_, sizeof buf_ - end_);
            if (got > 0) {
                end_ += static_cast<size_t>(got);
            } else if (got == 0 || errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }

private:
    int fd_;
    char buf_[kLineBytes];
    size_t begin_ = 0;
    size_t end_ = 0;
    bool skipping_ = false;
};

// A limit in bytes from a cgroup file; "max", an unset v1 limit (near 2^63)
// or anything unreadable counts as no limit.
uint64_t readLimit(const char* path) {
    char text[65];
    const size_t used = detail::readHead(path, text, sizeof text);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text, text + used, value);
    if (ec != std::errc() || end == text) return UINT64_MAX;
    return value >= (uint64_t{1} << 62) ? UINT64_MAX : value;
}

// Splits off the next space-separated field.
std::string_view nextField(std::string_view& rest) {
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    return field;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const size_t end = std::min(list.find(','), list.size());
        if (list.substr(0, end) == token) return true;
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return false;
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
bool unescape(std::string_view in, LineText& out) {
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\\' && i + 3 < in.size()) {
            int code = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                const char d = in[i + k];
                octal = octal && d >= '0' && d <= '7';
                code = code * 8 + (d - '0');
            }
            if (octal && code < 256) {
                c = static_cast<char>(code);
                i += 3;
            }
        }
        if (!out.append(c)) return false;
    }
    return true;
}

// The process's group in the v2 hierarchy ("0::/path") and in the v1
// hierarchy that holds the memory controller ("4:memory:/path").
struct GroupPaths {
    LineText v2;
    LineText v1;
    bool hasV2 = false;
    bool hasV1 = false;
};

void readGroupPaths(const char* file, GroupPaths& groups) {
    LineReader lines(file);
    std::string_view line;
    while (lines.next(line)) {
        const size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (id == "0" && controllers.empty() && !groups.hasV2)
            groups.hasV2 = groups.v2.append(path);
        else if (hasToken(controllers, "memory") && !groups.hasV1)
            groups.hasV1 = groups.v1.append(path);
    }
}

// The fields of a /proc/self/mountinfo line that locate a hierarchy.
struct Mount {
    std::string_view root;  // the directory of the hierarchy mounted here
    std::string_view point;
    std::string_view type;
    std::string_view superOptions;
};

bool parseMount(std::string_view line, Mount& mount) {
    // mount id, parent id, device, root, mount point, options, then optional
    // fields up to "-", then type, source and the superblock options.
    std::string_view fields[6];
    for (std::string_view& field : fields)
        if ((field = nextField(line)).empty()) return false;
    mount.root = fields[3];
    mount.point = fields[4];
    for (;;) {
        const std::string_view field = nextField(line);
        if (field.empty()) return false;
        if (field == "-") break;
    }
    mount.type = nextField(line);
    nextField(line);
    mount.superOptions = nextField(line);
    return !mount.type.empty();
}

// The group's path below the mount's root, "" for the mount point itself.
// A group outside what is mounted (another namespace's, or a path through
// "..") is judged by the mount point alone.
std::string_view belowMountRoot(std::string_view group, std::string_view mountRoot) {
    while (mountRoot.size() > 1 && mountRoot.back() == '/') mountRoot.remove_suffix(1);
    if (mountRoot != "/") {
        if (!group.starts_with(mountRoot)) return {};
        group.remove_prefix(mountRoot.size());
    }
    if (!group.empty() && group.front() != '/') return {};
    for (size_t at = group.find("/.."); at != std::string_view::npos; at = group.find("/..", at + 1))
        if (at + 3 == group.size() || group[at + 3] == '/') return {};
    while (!group.empty() && group.back() == '/') group.remove_suffix(1);
    return group;
}

// The files of one group's level that say how much memory it may still have,
// and the memory.stat keys of its file pages.
struct LevelFiles {
    std::string_view limit;         // memory.max, memory.limit_in_bytes
    std::string_view usage;         // memory.current, memory.usage_in_bytes
    std::string_view activeFile;    // file pages on the active list
    std::string_view inactiveFile;  // and on the inactive list
    std::string_view mappedFile;    // pages that processes map, shared memory's included
    std::string_view sharedMemory;  // shared memory and tmpfs, mapped or not
};

constexpr LevelFiles kV2Files{"memory.max", "memory.current", "active_file", "inactive_file", "file_mapped", "shmem"};
// v1's hierarchical counts, which take in the groups below.
constexpr LevelFiles kV1Files{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_active_file",
                              "total_inactive_file",   "total_mapped_file",     "total_shmem"};

// The values of `keys` in a memory.stat file, read in one pass; 0 for a key
// that is missing or unreadable.
template <size_t N>
void statValues(const char* path, const std::string_view (&keys)[N], uint64_t (&values)[N]) {
    std::fill(values, values + N, uint64_t{0});
    LineReader lines(path);
    std::string_view line;
    while (lines.next(line)) {
        for (size_t k = 0; k < N; ++k) {
            const std::string_view key = keys[k];
            if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
            const std::string_view digits = line.substr(key.size() + 1);
            uint64_t value = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec == std::errc() && end != digits.data()) values[k] = value;
            break;
        }
    }
}

// The file cache of the level in `dir` that the kernel takes back before it
// kills: its file pages on both lists, active ones too (data read more than
// once are the common case), less the mapped ones; never below zero.
// Anonymous memory, shared memory and tmpfs (on the anonymous lists) and
// mapped file pages stay counted.  The mapped count takes in mapped shared
// memory, which is not on the file lists, and the kernel does not say how
// much of the shared memory is mapped: all of it is taken off the mapped
// count, never below zero.  Exact where all shared memory is mapped;
// otherwise some mapped file pages count as reclaimable.
uint64_t reclaimableCache(const Path& dir, const LevelFiles& files) {
    Path stat = dir;
    if (!stat.append("memory.stat")) return 0;
    const std::string_view keys[] = {files.activeFile, files.inactiveFile, files.mappedFile, files.sharedMemory};
    uint64_t values[4];
    statValues(stat.c_str(), keys, values);
    const uint64_t cache = saturatingAdd(values[0], values[1]);
    const uint64_t mappedFiles = values[2] - std::min(values[2], values[3]);
    return cache - std::min(cache, mappedFiles);
}

// readLimit of `file` in `dir`, a group's directory ending in '/'.
uint64_t readLimitIn(const Path& dir, std::string_view file) {
    Path path = dir;
    return path.append(file) ? readLimit(path.c_str()) : UINT64_MAX;
}

// The level's limit, or with `room` the limit less what the group uses
// beyond reclaimable file cache; UINT64_MAX where the level sets no limit.
uint64_t levelValue(const Path& dir, const LevelFiles& files, bool room) {
    const uint64_t limit = readLimitIn(dir, files.limit);
    if (!room || limit == UINT64_MAX) return limit;
    uint64_t usage = readLimitIn(dir, files.usage);
    if (usage == UINT64_MAX) return limit;  // unreadable: judged by the limit alone
    usage -= std::min(usage, reclaimableCache(dir, files));
    return limit - std::min(limit, usage);
}

// The smallest levelValue from the group's directory up to the mount point,
// both included.
uint64_t smallestAlongPath(std::string_view root, std::string_view mountPoint, std::string_view below,
                           const LevelFiles& files, bool room) {
    Path dir;
    dir.append(root);
    dir.append(mountPoint);
    const size_t base = dir.size();
    uint64_t value = UINT64_MAX;
    for (;;) {
        dir.truncate(base);
        if (dir.append(below) && dir.append('/')) value = std::min(value, levelValue(dir, files, room));
        if (below.empty()) return value;
        below = below.substr(0, below.rfind('/'));
    }
}

// Calls visit(v2, dir, point) for every memory hierarchy that mountinfo
// lists: cgroup2 (v2) or cgroup with the memory controller, the hierarchy's
// directory mounted (`dir`) and the mount point, unescaped.
template <typename Visit>
void forEachMemoryMount(std::string_view root, Visit visit) {
    Path file;
    if (!file.append(root) || !file.append("/proc/self/mountinfo")) return;
    LineReader lines(file.c_str());
    std::string_view line;
    while (lines.next(line)) {
        Mount mount;
        if (!parseMount(line, mount)) continue;
        const bool v2 = mount.type == "cgroup2";
        if (!v2 && !(mount.type == "cgroup" && hasToken(mount.superOptions, "memory"))) continue;
        LineText dir, point;
        if (!unescape(mount.root, dir) || !unescape(mount.point, point)) continue;
        visit(v2, dir.view(), point.view());
    }
}

// The smallest levelValue in one mounted hierarchy, along the process's own
// group path in it.
uint64_t smallestInHierarchy(std::string_view root, const GroupPaths& groups, bool v2, std::string_view dir,
                             std::string_view point, bool room) {
    if (!(v2 ? groups.hasV2 : groups.hasV1)) return UINT64_MAX;
    const std::string_view group = (v2 ? groups.v2 : groups.v1).view();
    return smallestAlongPath(root, point, belowMountRoot(group, dir), v2 ? kV2Files : kV1Files, room);
}

}  // namespace

CgroupMounts::CgroupMounts(std::string_view root) : root_(root) {
    forEachMemoryMount(root, [this](bool v2, std::string_view dir, std::string_view point) {
        if (!complete_) return;
        if (count_ == kMounts || dir.size() + point.size() > kTextBytes - used_) {
            complete_ = false;
            return;
        }
        mounts_[count_++] = {v2, used_, dir.size(), point.size()};
        std::memcpy(text_ + used_, dir.data(), dir.size());
        std::memcpy(text_ + used_ + dir.size(), point.data(), point.size());
        used_ += dir.size() + point.size();
    });
}

uint64_t CgroupMounts::smallest(bool room) const {
    Path file;
    if (!file.append(root_) || !file.append("/proc/self/cgroup")) return UINT64_MAX;
    GroupPaths groups;
    readGroupPaths(file.c_str(), groups);
    if (!groups.hasV2 && !groups.hasV1) return UINT64_MAX;
    uint64_t value = UINT64_MAX;
    const auto visit = [&](bool v2, std::string_view dir, std::string_view point) {
        value = std::min(value, smallestInHierarchy(root_, groups, v2, dir, point, room));
    };
    if (!complete_) {
        forEachMemoryMount(root_, visit);
        return value;
    }
    for (size_t k = 0; k < count_; ++k) {
        const Entry& m = mounts_[k];
        visit(m.v2, {text_ + m.at, m.dirSize}, {text_ + m.at + m.dirSize, m.pointSize});
    }
    return value;
}

uint64_t cgroupLimit(std::string_view root) { return CgroupMounts(root).limit(); }

uint64_t cgroupRoom(std::string_view root) { return CgroupMounts(root).room(); }

}  // namespace kavil
