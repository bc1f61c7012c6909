#pragma once
// The way the serialization manager's file operations reach a file.  This
// build maps no files: both constructors throw std::runtime_error
// "mmap not supported on this platform" before the file system is touched.
#include <cstddef>
#include <string>

namespace kavil::serialization {

class MemoryMappedFile {
public:
    // For reading path.
    [[noreturn]] explicit MemoryMappedFile(const std::string& path);
    // For writing size bytes to path.
    [[noreturn]] MemoryMappedFile(const std::string& path, size_t size);
};

}  // namespace kavil::serialization
