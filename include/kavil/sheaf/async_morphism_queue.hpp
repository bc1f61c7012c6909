#pragma once
// A first-in first-out queue of stalk-to-stalk morphism jobs served by worker
// threads of its own.  The workers serve identity maps only (a job whose
// source and target stalks are equal gets its input back); any other job
// fails through its future.  Workers run no Python code.
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace kavil::sheaf::morphism {

struct MorphismTask {
    int32_t from_stalk = 0;
    int32_t to_stalk = 0;
    std::vector<float> input;
    std::promise<std::vector<float>> result;
};

// start, stop and the destructor are called from one thread at a time;
// submit may be called from any thread.  In a forked child the queue drops
// the parent's state unread (its workers do not exist there, and one may have
// held the queue's mutex at the fork) and carries on as a new idle queue.
class AsyncMorphismQueue {
public:
    AsyncMorphismQueue();
    // Stops and joins the workers; jobs still queued without workers fail.
    ~AsyncMorphismQueue();
    AsyncMorphismQueue(const AsyncMorphismQueue&) = delete;
    AsyncMorphismQueue& operator=(const AsyncMorphismQueue&) = delete;

    // Starts numWorkers workers unless the queue is already running or
    // numWorkers is 0.  Refuses a negative count and one above the thread cap
    // (std::invalid_argument).  A thread that cannot be started throws its
    // std::system_error; the workers started before it keep running.
    void start(int32_t numWorkers);

    // Stops and joins every worker after they have drained the queue.  With
    // no workers, the queued jobs fail with "AsyncMorphismQueue stopped
    // before workers started", first queued first failed.
    void stop();

    // Appends a job and wakes a waiting worker; the future receives the
    // mapped vector or the job's failure.
    std::future<std::vector<float>> submit(int32_t fromStalk, int32_t toStalk, std::vector<float> input);

    size_t workerCount() const;

private:
    struct Impl;
    static void workerLoop(Impl& state) noexcept;
    void adoptIfForked();

    std::unique_ptr<Impl> impl_;
};

}  // namespace kavil::sheaf::morphism
