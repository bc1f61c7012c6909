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

// An assignment that fits the storage held allocates nothing: room for the
// entries, and for vector entries old entries with room for the new values.
TEST(SlidingHistory, AssignsInPlaceOnlyWithinTheStorageHeld) {
    SlidingHistory<int> numbers;
    const std::vector<int> three{1, 2, 3}, four{1, 2, 3, 4};
    EXPECT_TRUE(numbers.assignsInPlace({}));
    EXPECT_FALSE(numbers.assignsInPlace(three));
    numbers.assign(four);
    numbers.keepLatest(1);  // dropped entries keep their room
    EXPECT_TRUE(numbers.assignsInPlace(three));

    using Row = std::vector<float>;
    SlidingHistory<Row> rows;
    rows.assign(std::vector<Row>{Row(4), Row(1)});
    EXPECT_TRUE(rows.assignsInPlace(std::vector<Row>{Row(3), Row(1)}));
    EXPECT_TRUE(rows.assignsInPlace(std::vector<Row>{Row(2)}));
    EXPECT_FALSE(rows.assignsInPlace(std::vector<Row>{Row(1), Row(2)}));  // the second has room for one
    EXPECT_FALSE(rows.assignsInPlace(std::vector<Row>{Row(1), Row(1), Row(1)}));
}
