#include "block_registry.hpp"

#include <cstdlib>

namespace kavil::memory {

bool BlockRegistry::add(void* address, Record record) noexcept {
    try {
        std::lock_guard lock(mutex_);
        live_.insert_or_assign(address, record);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<BlockRegistry::Record> BlockRegistry::take(void* address) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(address);
    if (it == live_.end()) return std::nullopt;
    Record record = it->second;
    live_.erase(it);
    return record;
}

void releaseRecordedBlock(const BlockRegistry::Record& record) noexcept {
    // The C library releases plain and aligned blocks with the same call; what
    // the origin decides is which address is released (the raw start of an
    // over-aligned block, never the address handed out).
    std::free(record.rawStart);
}

BlockRegistry& numaBlocks() noexcept {
    static BlockRegistry* registry = new BlockRegistry();
    return *registry;
}

BlockRegistry& sizeClassPlainBlocks() noexcept {
    static BlockRegistry* registry = new BlockRegistry();
    return *registry;
}

}  // namespace kavil::memory
