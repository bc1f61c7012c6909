/*
 * Fixed-capacity store of feature entries, with every slot allocated when the buffer is built. A
 * shared mutex lets the size queries run together, while push and clear are exclusive. Push writes
 * at the write position and refuses once the count reaches capacity, rather than overwriting.
 */
#include "kavil/cache/ring_buffer.hpp"

#include <mutex>
#include <vector>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::cache {

namespace {

// The slots are allocated up front: a capacity whose bytes overflow is
// refused, and one beyond the process's memory too.
std::vector<RingBuffer::FeatureEntry> emptySlots(uint64_t capacity) {
    const size_t bytes = checkedBytes<RingBuffer::FeatureEntry>(capacity, "RingBuffer capacity is too large");
    return guardedAllocation(bytes, "the ring buffer",
                             [&] { return std::vector<RingBuffer::FeatureEntry>(static_cast<size_t>(capacity)); });
}

}  // namespace

RingBuffer::RingBuffer(uint64_t capacity) : slots_(emptySlots(capacity)) {}

bool RingBuffer::push(const FeatureEntry& entry) {
    std::unique_lock lock(mutex_);
    // With capacity 0 this always refuses, so the modulo below never divides by zero.
    if (count_ >= slots_.size()) return false;
    slots_[writePos_] = entry;
    writePos_ = (writePos_ + 1) % slots_.size();
    ++count_;
    return true;
}

uint64_t RingBuffer::size() const {
    std::shared_lock lock(mutex_);
    return count_;
}

bool RingBuffer::empty() const {
    std::shared_lock lock(mutex_);
    return count_ == 0;
}

bool RingBuffer::full() const {
    std::shared_lock lock(mutex_);
    return count_ >= slots_.size();
}

void RingBuffer::clear() {
    std::unique_lock lock(mutex_);
    // Only the positions reset. Old entries stay in their slots until later pushes overwrite them.
    writePos_ = 0;
    count_ = 0;
}

}  // namespace kavil::cache
