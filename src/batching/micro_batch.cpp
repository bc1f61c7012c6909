/*
 * Collects input vectors in a pending list and flushes the list once it reaches the batch size. A
 * flush adds the list's length to the processed count, adds one to the batch count and empties the
 * list. The counters are atomics read with relaxed order, and the list is guarded only by callers
 * holding the GIL.
 */
#include "kavil/batching/micro_batch.hpp"

#include <algorithm>
#include <utility>

namespace kavil::batching {

// The pending list is unlocked: every caller holds the GIL.
struct MicroBatchProcessor::Impl {
    uint64_t batchSize;
    std::vector<std::vector<double>> pending;
    std::atomic<uint64_t> processed{0};
    std::atomic<uint64_t> batchesCompleted{0};
};

MicroBatchProcessor::MicroBatchProcessor(uint64_t batchSize, uint64_t maxPending) : impl_(std::make_unique<Impl>()) {
    impl_->batchSize = batchSize;
    // The up-front reservation never exceeds kMaxReserve entries, whatever maxPending asks for.
    impl_->pending.reserve(static_cast<size_t>(std::min(maxPending, kMaxReserve)));
}

MicroBatchProcessor::~MicroBatchProcessor() = default;

void MicroBatchProcessor::submit(std::vector<double> input) {
    impl_->pending.push_back(std::move(input));  // strong guarantee
    // With batchSize 3, the third submit flushes: processed grows by 3 and batchesCompleted by 1.
    // A batchSize of 0 flushes on every submit.
    if (impl_->pending.size() >= impl_->batchSize) flushBatch();
}

void MicroBatchProcessor::flushBatch() {
    const uint64_t n = impl_->pending.size();
    if (n == 0) return;
    impl_->processed.fetch_add(n, std::memory_order_relaxed);
    impl_->batchesCompleted.fetch_add(1, std::memory_order_relaxed);
    impl_->pending.clear();
}

void MicroBatchProcessor::setBatchSize(uint64_t batchSize) { impl_->batchSize = batchSize; }

uint64_t MicroBatchProcessor::processed() const { return impl_->processed.load(std::memory_order_relaxed); }

uint64_t MicroBatchProcessor::batchesCompleted() const {
    return impl_->batchesCompleted.load(std::memory_order_relaxed);
}

uint64_t MicroBatchProcessor::pending() const { return impl_->pending.size(); }

}  // namespace kavil::batching
