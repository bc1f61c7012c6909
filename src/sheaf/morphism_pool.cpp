// The morphism slot pool.
#include "kavil/sheaf/morphism_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::sheaf::morphism {

namespace {

constexpr uint64_t kDefaultBytes = 1048576;

// Grows the storage to `slots` floats, new ones zero.  The old block is
// alive while its slots are copied, so the guard sees both.
void resizeStorage(std::vector<float>& storage, uint64_t slots) {
    guardedGrowth(storage.capacity() * sizeof(float), slots, sizeof(float), "the morphism pool",
                  [&] { storage.resize(static_cast<size_t>(slots), 0.0f); });
}

}  // namespace

struct MorphismMemoryPool::Impl {
    std::vector<float> storage;
    uint64_t used = 0;
};

MorphismMemoryPool::MorphismMemoryPool(uint64_t initialBytes) : impl_(std::make_unique<Impl>()) {
    const uint64_t bytes = initialBytes == 0 ? kDefaultBytes : initialBytes;
    resizeStorage(impl_->storage, std::max<uint64_t>(bytes / sizeof(float), 1));
}

MorphismMemoryPool::~MorphismMemoryPool() = default;

float* MorphismMemoryPool::allocateMorphism(int32_t nnz) {
    if (nnz < 0) throw std::invalid_argument("Morphism allocation size must be non-negative");
    Impl& s = *impl_;
    const uint64_t needed = s.used + static_cast<uint64_t>(nnz);  // used never exceeds the storage length
    const uint64_t length = s.storage.size();
    if (needed > length) {
        uint64_t doubled;
        if (mulOverflows(length, 2, &doubled)) doubled = UINT64_MAX;
        resizeStorage(s.storage, std::max(doubled, needed));
    }
    float* run = s.storage.data() + s.used;
    s.used = needed;
    return run;
}

void MorphismMemoryPool::reset() noexcept { impl_->used = 0; }

uint64_t MorphismMemoryPool::capacity() const noexcept { return impl_->storage.size(); }

uint64_t MorphismMemoryPool::used() const noexcept { return impl_->used; }

}  // namespace kavil::sheaf::morphism
