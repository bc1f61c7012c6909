// The signal hook: absent, it never stops a loop; installed, a poll asks it
// once per `every` units of work and throws Interrupted when it answers yes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <utility>
#include <vector>

#include "kavil/core/merge_sort.hpp"
#include "kavil/core/signal_check.hpp"

namespace {

std::atomic<int> asked{0};
std::atomic<bool> pending{false};

bool countingHook() noexcept {
    asked.fetch_add(1);
    return pending.load();
}

// The hook for one test, none after it.
class ScopedHook {
public:
    ScopedHook() {
        asked = 0;
        pending = false;
        kavil::installSignalHook(&countingHook);
    }
    ~ScopedHook() { kavil::installSignalHook(nullptr); }
};

}  // namespace

TEST(SignalCheck, WithoutAHookNothingIsPending) {
    EXPECT_FALSE(kavil::signalPending());
    EXPECT_NO_THROW(kavil::checkSignals());
    kavil::SignalPoll poll(1);
    for (int i = 0; i < 10; ++i) EXPECT_NO_THROW(poll.step());
}

TEST(SignalCheck, CheckThrowsInterruptedOnlyWhenTheHookSaysSo) {
    const ScopedHook hook;
    EXPECT_NO_THROW(kavil::checkSignals());
    pending = true;
    EXPECT_TRUE(kavil::signalPending());
    EXPECT_THROW(kavil::checkSignals(), kavil::Interrupted);
    EXPECT_EQ(asked.load(), 3);
}

// A poll of every 100 units asks after the 100th unit, then after each
// further 100, whatever the steps' sizes.
TEST(SignalCheck, PollAsksOncePerEveryUnits) {
    const ScopedHook hook;
    kavil::SignalPoll poll(100);
    for (int i = 0; i < 99; ++i) poll.step();
    EXPECT_EQ(asked.load(), 0);
    poll.step();
    EXPECT_EQ(asked.load(), 1);
    poll.step(250);  // one large step asks once
    EXPECT_EQ(asked.load(), 2);
    for (int i = 0; i < 10; ++i) poll.step(10);
    EXPECT_EQ(asked.load(), 3);
    pending = true;
    for (int i = 0; i < 99; ++i) EXPECT_NO_THROW(poll.step());
    EXPECT_THROW(poll.step(), kavil::Interrupted);
}

// The sort with a poll places the items exactly as the sort without one
// (stably), asking as it places them, and stops at a pending signal.
TEST(SignalCheck, MergeSortAsksAsItPlacesItems) {
    std::mt19937 draw(7);
    std::vector<std::pair<int, int>> items(5000);
    for (int i = 0; i < 5000; ++i) items[static_cast<size_t>(i)] = {static_cast<int>(draw() % 50), i};
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    auto plain = items;
    kavil::mergeSort(plain, byKey);
    const ScopedHook hook;
    kavil::SignalPoll poll(1000);
    auto polled = items;
    kavil::mergeSort(polled, byKey, poll);
    EXPECT_EQ(polled, plain);
    // 5000 items placed into runs, then again by each of nine merge passes:
    // about one question a 1000, fewer where one merge places more at once.
    EXPECT_GE(asked.load(), 20);
    EXPECT_LE(asked.load(), 50);
    pending = true;
    auto interrupted = items;
    EXPECT_THROW(kavil::mergeSort(interrupted, byKey, poll), kavil::Interrupted);
}
