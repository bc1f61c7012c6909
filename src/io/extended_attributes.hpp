#pragma once
// Giving a new file the extended attributes (a POSIX ACL among them) of the
// file it replaces.
#include <string>

namespace kavil::io {

// Makes the extended attributes of the open file `fd` exactly those of the
// file at `source`: each one `source` lacks is removed first (an ACL inherited
// from the directory's default), so that an attribute space as full as the
// source's still holds them all, then each one `source` has is set where `fd`
// lacks it or holds another value.  A file system without extended attributes has none; those this
// process cannot list (trusted.* without CAP_SYS_ADMIN) are not seen, and so
// not kept.
// False when one cannot be read or made equal (not supported on `fd`, not
// permitted, a security label this process may not set); `fd` may then hold
// some of them.
bool takeExtendedAttributes(int fd, const std::string& source);

}  // namespace kavil::io
