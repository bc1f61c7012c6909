// The queue's tests also run alone under ThreadSanitizer (the sheaf_queue
// entry selects AsyncMorphismQueue*), away from the area's OpenMP code.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavil/sheaf/async_morphism_queue.hpp"

using kavil::sheaf::morphism::AsyncMorphismQueue;
using Future = std::future<std::vector<float>>;

namespace {

// A zero timeout makes this a poll: it tells whether a value or exception is already set, without
// blocking.
bool ready(Future& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// The text of the exception a future holds.
template <typename Error>
std::string failureText(Future& f) {
    // Returns what() of an Error. An exception of any other type propagates out of the helper and
    // fails the test.
    try {
        f.get();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error of the expected type";
}

}  // namespace

TEST(AsyncMorphismQueue, WorkersServeIdentityJobsAndFailOthers) {
    AsyncMorphismQueue queue;
    queue.start(2);
    // Source equals target, so the input comes back as the result. Source 3 to target 4 has no
    // morphism to apply.
    Future same = queue.submit(3, 3, {1.0f, 2.0f});
    Future other = queue.submit(3, 4, {1.0f});
    EXPECT_EQ(same.get(), (std::vector<float>{1.0f, 2.0f}));
    // Failures are read after the join: an exception object's reference
    // count lives in the uninstrumented C++ runtime, so ThreadSanitizer
    // cannot see a worker release it after this thread read the message.
    queue.stop();
    EXPECT_EQ(failureText<std::invalid_argument>(other),
              "AsyncMorphismQueue requires an explicit morphism for non-identity maps");
}

TEST(AsyncMorphismQueue, StopDrainsEveryQueuedJob) {
    AsyncMorphismQueue queue;
    queue.start(3);
    std::vector<Future> futures;
    // Every job maps a stalk to itself, so future i must hold exactly i.
    for (int i = 0; i < 1000; ++i) futures.push_back(queue.submit(i % 7, i % 7, {static_cast<float>(i)}));
    // stop returns only after each queued job has a result: the futures are ready without waiting,
    // and no workers remain.
    queue.stop();
    EXPECT_EQ(queue.workerCount(), 0u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(ready(futures[i])) << i;
        EXPECT_EQ(futures[i].get(), std::vector<float>{static_cast<float>(i)});
    }
}

// With no workers, jobs stay pending until stop fails each one with runtime_error.
TEST(AsyncMorphismQueue, JobsWithoutWorkersFailAtStop) {
    AsyncMorphismQueue queue;
    queue.start(0);  // starts nothing
    std::vector<Future> futures;
    for (int i = 0; i < 3; ++i) futures.push_back(queue.submit(1, 1, {1.0f}));
    for (auto& f : futures) EXPECT_FALSE(ready(f));
    queue.stop();
    for (auto& f : futures)
        EXPECT_EQ(failureText<std::runtime_error>(f), "AsyncMorphismQueue stopped before workers started");
}

TEST(AsyncMorphismQueue, DestructionFailsJobsQueuedWithoutWorkers) {
    Future f;
    {
        AsyncMorphismQueue queue;
        // The queue is destroyed without ever starting, and the pending future still receives the
        // same failure stop gives.
        f = queue.submit(2, 2, {5.0f});
    }
    EXPECT_EQ(failureText<std::runtime_error>(f), "AsyncMorphismQueue stopped before workers started");
}

TEST(AsyncMorphismQueue, StartStopCycles) {
    AsyncMorphismQueue queue;
    queue.stop();  // idle: nothing to fail or join
    queue.start(2);
    queue.start(5);  // already running: no more workers
    EXPECT_EQ(queue.workerCount(), 2u);
    queue.stop();
    EXPECT_EQ(queue.workerCount(), 0u);
    queue.start(3);
    EXPECT_EQ(queue.workerCount(), 3u);
    // An identity job with no values yields an empty result.
    Future f = queue.submit(9, 9, {});
    EXPECT_TRUE(f.get().empty());
    queue.stop();
    // A second stop on a stopped queue returns without error.
    queue.stop();
}

TEST(AsyncMorphismQueue, WorkerCountsAreChecked) {
    AsyncMorphismQueue queue;
    try {
        queue.start(-1);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "num_workers must be non-negative");
    }
    try {
        // Both rejected starts leave the queue with no workers.
        queue.start(100000);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "num_workers exceeds the supported thread count");
    }
    EXPECT_EQ(queue.workerCount(), 0u);
}

// Each submitter writes only its own futures vector, so the vectors need no lock; they are read
// after every join.
TEST(AsyncMorphismQueue, ConcurrentSubmittersWhileRunning) {
    AsyncMorphismQueue queue;
    queue.start(4);
    std::vector<std::thread> submitters;
    std::vector<std::vector<Future>> futures(4);
    for (int t = 0; t < 4; ++t)
        submitters.emplace_back([&, t] {
            // Thread 3 submits source 3 to target 0, which is not an identity map, so all 200 of
            // its futures must throw invalid_argument.
            for (int i = 0; i < 200; ++i) futures[t].push_back(queue.submit(t, t == 3 ? 0 : t, {float(i)}));
        });
    for (auto& s : submitters) s.join();
    queue.stop();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 200; ++i) {
            if (t == 3)
                EXPECT_THROW(futures[t][i].get(), std::invalid_argument);
            else
                EXPECT_EQ(futures[t][i].get(), std::vector<float>{float(i)});
        }
}
