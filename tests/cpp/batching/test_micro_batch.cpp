/*
 * Exercises MicroBatchProcessor's counters at the extremes of its capacity hint: UINT64_MAX still
 * lets two submissions, one of them empty, complete one batch, and a hint of 0 lets a thousand
 * submissions wait until flushBatch.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kavil/batching/micro_batch.hpp"

using kavil::batching::MicroBatchProcessor;

TEST(MicroBatch, HugeCapacityHintReservesNothingUnbounded) {
    MicroBatchProcessor p(2, UINT64_MAX);
    p.submit({1.0, 2.0});
    p.submit({});
    EXPECT_EQ(p.processed(), 2u);
    EXPECT_EQ(p.batchesCompleted(), 1u);
    EXPECT_EQ(p.pending(), 0u);
}

TEST(MicroBatch, PendingGrowsPastTheHint) {
    MicroBatchProcessor p(2000, 0);
    for (int i = 0; i < 1000; ++i) p.submit(std::vector<double>(i % 5, double(i)));
    EXPECT_EQ(p.pending(), 1000u);
    p.flushBatch();
    EXPECT_EQ(p.processed(), 1000u);
    EXPECT_EQ(p.batchesCompleted(), 1u);
}
