#pragma once
// Gathers submitted data vectors and completes them in batches of a set size,
// counting items and batches.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavil::batching {

// Stored and returned only; no processor reads it.
struct BatchConfig {
    uint64_t max_batch_size = 32;
    uint64_t max_wait_time_ms = 10;
    uint64_t min_batch_size = 1;
    uint64_t num_batch_threads = 4;
    uint64_t max_queue_size = 1000;
    bool enable_zero_copy = true;
};

class MicroBatchProcessor {
public:
    // `maxPending` is a capacity hint, not a bound; only a bounded part of it
    // is reserved up front.
    explicit MicroBatchProcessor(uint64_t batchSize = 32, uint64_t maxPending = 128);
    ~MicroBatchProcessor();
    MicroBatchProcessor(const MicroBatchProcessor&) = delete;
    MicroBatchProcessor& operator=(const MicroBatchProcessor&) = delete;

    // Takes `input` as one item (whatever its length) and completes a batch
    // once the pending count reaches the batch size. On bad_alloc the
    // pending list is unchanged.
    void submit(std::vector<double> input);
    // Completes a batch of every pending item; with none pending, nothing.
    void flushBatch();
    // Takes effect at the next submit; completes nothing by itself.
    void setBatchSize(uint64_t batchSize);

    uint64_t processed() const;
    uint64_t batchesCompleted() const;
    uint64_t pending() const;

    // The most a constructor reserves, however large the hint.
    static constexpr uint64_t kMaxReserve = 4096;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavil::batching
