#pragma once
// Writing a file's whole contents so that a failed save keeps the old file.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace kavil::io {

struct FilePart {
    const void* data;
    uint64_t size;
};

// Writes the parts, in order, as the whole contents of `path`.  A regular
// file (or a symbolic link to one: the file it resolves to) and a new file
// are written to a temporary in the same directory, synced and renamed over
// the target, so a save that fails or is killed leaves the old contents (a
// killed one may leave its temporary).  An existing file keeps its owner,
// group, mode and extended attributes (its ACL among them); a new one gets
// 0666 less the umask, or its directory's default ACL.  Devices, FIFOs, files
// this process may not write, files whose owner, group or attributes it
// cannot give a new file, targets whose directory refuses the temporary or
// would keep it (append-only, immutable), and targets that cannot be renamed
// over (a bind-mounted file, a sticky directory) are written in place,
// truncated first.
// Failures: std::runtime_error "Cannot open file for writing: " + path, or
// "Cannot write file: " + path + ": " + the system's reason.
void writeWholeFile(const std::string& path, std::initializer_list<FilePart> parts);

}  // namespace kavil::io
