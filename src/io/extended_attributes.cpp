// Copying a file's extended attributes, its POSIX ACL among them, to a new file.
#include "extended_attributes.hpp"

#include <sys/types.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace kavil::io {

namespace {

// Fills `out` with what `call(buffer, size)` returns (a list of names or a
// value): sized first, read again when it grew in between.  0, or the errno.
template <typename Call>
int readSized(Call call, std::string& out) {
    for (;;) {
        ssize_t size = call(nullptr, 0);
        if (size < 0) return errno;
        out.resize(static_cast<size_t>(size));
        if (size == 0) return 0;
        size = call(out.data(), out.size());
        if (size >= 0) {
            out.resize(static_cast<size_t>(size));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
}

// The names `call` lists, each ended by a NUL, sorted; a file system without
// extended attributes lists none.  The views point into `list`.
template <typename Call>
bool listNames(Call call, std::string& list, std::vector<std::string_view>& names) {
    const int error = readSized(call, list);
    if (error != 0) return error == ENOTSUP;
    for (size_t at = 0; at < list.size();) {
        const size_t end = std::min(list.find('\0', at), list.size());
        if (end > at) names.emplace_back(list.data() + at, end - at);
        at = end + 1;
    }
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

bool takeExtendedAttributes(int fd, const std::string& source) {
    std::string sourceList;
    std::string ownList;
    std::vector<std::string_view> sourceNames;
    std::vector<std::string_view> ownNames;
    if (!listNames([&](char* b, size_t n) { return ::listxattr(source.c_str(), b, n); }, sourceList, sourceNames) ||
        !listNames([&](char* b, size_t n) { return ::flistxattr(fd, b, n); }, ownList, ownNames))
        return false;
    // What the source lacks goes first (an ACL inherited from the folder's
    // default): a full attribute space then still has room for the source's.
    for (const std::string_view view : ownNames) {
        if (std::binary_search(sourceNames.begin(), sourceNames.end(), view)) continue;
        if (::fremovexattr(fd, std::string(view).c_str()) != 0 && errno != ENODATA) return false;
    }
    std::string value;
    std::string own;
    for (const std::string_view view : sourceNames) {
        const std::string name(view);
        if (readSized([&](char* b, size_t n) { return ::getxattr(source.c_str(), name.c_str(), b, n); }, value) != 0)
            return false;
        // A label or an inherited ACL that already matches is left alone: setting
        // it again may need a permission that keeping it does not.
        if (std::binary_search(ownNames.begin(), ownNames.end(), view) &&
            readSized([&](char* b, size_t n) { return ::fgetxattr(fd, name.c_str(), b, n); }, own) == 0 && own == value)
            continue;
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

}  // namespace kavil::io
