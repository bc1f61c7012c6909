#include "kavil/cache/ring_buffer.hpp"

#include <mutex>

#include "kavil/core/checked_math.hpp"

namespace kavil::cache {

namespace {

// The slots are allocated up front, so refuse a capacity whose bytes overflow.
size_t checkedCapacity(uint64_t capacity) {
    checkedBytes<RingBuffer::FeatureEntry>(capacity, "RingBuffer capacity is too large");
    return static_cast<size_t>(capacity);
}

}  // namespace

RingBuffer::RingBuffer(uint64_t capacity) : slots_(checkedCapacity(capacity)) {}

bool RingBuffer::push(const FeatureEntry& entry) {
    std::unique_lock lock(mutex_);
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
    writePos_ = 0;
    count_ = 0;
}

}  // namespace kavil::cache
