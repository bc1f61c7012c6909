#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "kavil/anomaly/sliding_history.hpp"

using kavil::anomaly::SlidingHistory;

namespace {

std::vector<int> toVector(std::span<const int> s) { return {s.begin(), s.end()}; }

}  // namespace

class SlidingHistoryLimit : public ::testing::TestWithParam<int> {};

// After every push the history holds the latest `limit` values, oldest
// first, through the reclaiming of dropped entries.
TEST_P(SlidingHistoryLimit, KeepsTheLatestEntriesContiguous) {
    const int limit = GetParam();
    SlidingHistory<int> h;
    EXPECT_TRUE(h.view().empty());
    for (int i = 0; i < 1000; ++i) {
        h.push(i);
        h.keepLatest(static_cast<size_t>(limit));
        std::vector<int> expected;
        for (int k = std::max(0, i + 1 - limit); k <= i; ++k) expected.push_back(k);
        ASSERT_EQ(toVector(h.view()), expected) << i;
        ASSERT_EQ(h.size(), expected.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, SlidingHistoryLimit, ::testing::Values(0, 1, 2, 3, 7));

TEST(SlidingHistory, AssignAndClearStartAfresh) {
    SlidingHistory<int> h;
    for (int i = 0; i < 10; ++i) h.push(i);
    h.keepLatest(3);
    h.keepLatest(0);
    EXPECT_TRUE(h.empty());
    const std::vector<int> values{4, 5};
    h.assign(values);
    EXPECT_EQ(toVector(h.view()), values);
    h.push(6);
    h.keepLatest(2);
    EXPECT_EQ(toVector(h.view()), (std::vector<int>{5, 6}));
    h.clear();
    EXPECT_TRUE(h.view().empty());
}
