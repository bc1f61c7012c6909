// The signal hook: absent, it never stops a loop; installed, a poll asks it
// once per `every` units of work and throws Interrupted when it answers yes.
#include <gtest/gtest.h>

#include <atomic>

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
