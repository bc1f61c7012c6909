#pragma once
// Table of the live blocks an allocator has taken from the C library, keyed by
// the address handed out.  Releases go by the recorded origin, so a caller's
// byte count or a stray address can never pick the wrong release call.
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kavil::memory {

enum class BlockOrigin : uint8_t {
    Plain,        // plain allocation, released with the plain release
    Aligned,      // aligned allocation, released with the aligned release
    OverAligned,  // plain allocation of a larger raw block; the address lies inside it
};

class BlockRegistry {
public:
    struct Record {
        void* rawStart;
        BlockOrigin origin;
    };

    // Records a live block; false (nothing recorded) when the table cannot grow.
    bool add(void* address, Record record) noexcept;
    // Removes and returns the record of a live block; nothing when `address` is not live.
    std::optional<Record> take(void* address);

private:
    std::mutex mutex_;
    std::unordered_map<void*, Record> live_;
};

// Releases a block with the call that matches how it was obtained.
void releaseRecordedBlock(const BlockRegistry::Record& record) noexcept;

// Process-wide tables: blocks stay valid until given back, whichever
// allocator object of the kind takes them back.  Never destroyed, so a late
// release at process exit still finds its table.
BlockRegistry& numaBlocks() noexcept;
BlockRegistry& sizeClassPlainBlocks() noexcept;

}  // namespace kavil::memory
