// A parallel team answers a pending signal through its first thread only:
// the others read the carrier's flag and stop at their next task, and the
// caller gets Interrupted after the region, whatever another member failed
// with meanwhile.  A member busy with a long task does not keep the answer
// waiting.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/pending_signal.hpp"
#include "kavil/core/team_signals.hpp"

using kavil::testing::ScopedPendingSignal;

namespace {

constexpr int kTasks = 4000;

// Runs kTasks tasks of about 20 microseconds on four threads, polling
// between them; how many ran.
int runPolledTasks(kavil::OmpExceptionCarrier& carrier) {
    std::atomic<int> ran{0};
#pragma omp parallel for schedule(dynamic, 1) num_threads(4)
    for (int t = 0; t < kTasks; ++t) {
        kavil::pollTeamSignals(carrier);
        carrier.run([&] {
            ran.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        });
    }
    return ran.load();
}

}  // namespace

TEST(TeamSignals, WithoutAPendingSignalEveryTaskRuns) {
    const ScopedPendingSignal signal(1 << 30);
    kavil::OmpExceptionCarrier carrier;
    EXPECT_EQ(runPolledTasks(carrier), kTasks);
    EXPECT_NO_THROW(carrier.rethrow());
    EXPECT_GT(signal.asked(), 0);
    EXPECT_EQ(signal.askedElsewhere(), 0);
}

TEST(TeamSignals, OnlyTheCallerAsksAndTheWholeTeamStops) {
    const ScopedPendingSignal signal(10);  // pending from the eleventh question on
    kavil::OmpExceptionCarrier carrier;
    const int ran = runPolledTasks(carrier);
    EXPECT_THROW(carrier.rethrow(), kavil::Interrupted);
    EXPECT_EQ(signal.asked(), 11);  // no question once the team is stopping
    EXPECT_EQ(signal.askedElsewhere(), 0);
    // Ten tasks of the caller's and what the others ran meanwhile, not all.
    EXPECT_GE(ran, 10);
    EXPECT_LT(ran, kTasks);
}

// Three members stay in one long task each, which ends only when the carrier
// fails; the first thread, out of tasks at once, keeps asking until the
// signal comes and so ends them.
TEST(TeamSignals, TheCallerKeepsAskingWhileOthersFinishLongTasks) {
    const ScopedPendingSignal signal(50);
    kavil::OmpExceptionCarrier carrier;
    kavil::TeamExit exit;
    std::atomic<int> stoppedEarly{0}, team{0};
#pragma omp parallel num_threads(4)
    {
        if (omp_get_thread_num() == 0) team = omp_get_num_threads();
        if (omp_get_thread_num() != 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!carrier.failed() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (carrier.failed()) stoppedEarly.fetch_add(1);
        }
        exit.leave(carrier);
    }
    EXPECT_THROW(carrier.rethrow(), kavil::Interrupted);
    EXPECT_EQ(signal.asked(), 51);
    EXPECT_EQ(signal.askedElsewhere(), 0);
    EXPECT_EQ(stoppedEarly.load(), team.load() - 1);
}

// Without a signal the first thread leaves last, once every member's work
// is done and visible to it, and nothing is raised.
TEST(TeamSignals, ExitWithoutASignalWaitsForEveryMember) {
    const ScopedPendingSignal signal(1 << 30);
    kavil::OmpExceptionCarrier carrier;
    kavil::TeamExit exit;
    std::vector<int> done(4, 0);
    bool sawAll = false;
#pragma omp parallel num_threads(4)
    {
        const int me = omp_get_thread_num();
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * me));
        done[static_cast<size_t>(me)] = 1;
        exit.leave(carrier);
        if (me == 0) {
            sawAll = true;
            for (int m = 0; m < omp_get_num_threads(); ++m) sawAll = sawAll && done[static_cast<size_t>(m)] == 1;
        }
    }
    EXPECT_TRUE(sawAll);
    EXPECT_NO_THROW(carrier.rethrow());
    EXPECT_EQ(signal.askedElsewhere(), 0);
}

// The hook takes the signal when it answers yes, so an error another member
// records while the question is being answered must not hide it: here the
// hook answers only once that member has thrown and its error is recorded.
class AnswerAfterAMemberFailed {
public:
    AnswerAfterAMemberFailed() {
        current_ = this;
        kavil::installSignalHook(&hook);
    }
    ~AnswerAfterAMemberFailed() {
        kavil::installSignalHook(nullptr);
        current_ = nullptr;
    }
    AnswerAfterAMemberFailed(const AnswerAfterAMemberFailed&) = delete;
    AnswerAfterAMemberFailed& operator=(const AnswerAfterAMemberFailed&) = delete;

    // Run by the other member: waits for the caller's question, fails, and
    // then lets the hook answer.
    void fail(kavil::OmpExceptionCarrier& carrier) {
        asked_.wait();
        carrier.run([] { throw std::runtime_error("a member failed"); });
        failed_.count_down();
    }

private:
    static bool hook() noexcept {
        current_->asked_.count_down();
        current_->failed_.wait();
        return true;
    }

    static inline AnswerAfterAMemberFailed* current_ = nullptr;
    std::latch asked_{1};
    std::latch failed_{1};
};

TEST(TeamSignals, ASignalTakenWinsOverAnErrorRecordedMeanwhile) {
    kavil::OmpExceptionCarrier carrier;
    std::atomic<int> team{0};
    {
        AnswerAfterAMemberFailed hook;
#pragma omp parallel num_threads(2)
        {
            // A team of one (a thread limit) would wait for itself.
            if (omp_get_thread_num() == 0) team = omp_get_num_threads();
#pragma omp barrier
            if (team.load() == 2) {
                if (omp_get_thread_num() == 0)
                    kavil::pollTeamSignals(carrier);
                else
                    hook.fail(carrier);
            }
        }
    }
    if (team.load() != 2) GTEST_SKIP() << "no second thread for the team";
    EXPECT_TRUE(carrier.failed());
    EXPECT_THROW(carrier.rethrow(), kavil::Interrupted);
}
