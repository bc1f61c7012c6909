// Memory-mapped files, which this build does not support.
#include "kavil/serialization/memory_mapped_file.hpp"

#include <stdexcept>

namespace kavil::serialization {

namespace {

[[noreturn]] void mappingUnsupported() { throw std::runtime_error("mmap not supported on this platform"); }

}  // namespace

MemoryMappedFile::MemoryMappedFile(const std::string&) { mappingUnsupported(); }

MemoryMappedFile::MemoryMappedFile(const std::string&, size_t) { mappingUnsupported(); }

}  // namespace kavil::serialization
