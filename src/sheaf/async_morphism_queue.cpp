// The asynchronous morphism queue and its workers.
#include "kavil/sheaf/async_morphism_queue.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "kavil/core/omp_team.hpp"
#include "kavil/core/owner_process.hpp"

namespace kavil::sheaf::morphism {

struct AsyncMorphismQueue::Impl {
    std::deque<MorphismTask> tasks;
    mutable std::mutex mutex;  // guards tasks, workers and running; taken before any job's promise
    std::condition_variable condition;
    std::vector<std::thread> workers;
    bool running = false;
    const OwnerProcess owner;

    // Called with the mutex held.
    void failPendingTasks(const std::string& message) {
        while (!tasks.empty()) {
            MorphismTask task = std::move(tasks.front());
            tasks.pop_front();
            task.result.set_exception(std::make_exception_ptr(std::runtime_error(message)));
        }
    }
};

namespace {

void serve(MorphismTask& task) noexcept {
    try {
        if (task.from_stalk != task.to_stalk)
            throw std::invalid_argument("AsyncMorphismQueue requires an explicit morphism for non-identity maps");
        task.result.set_value(std::move(task.input));
    } catch (...) {
        try {
            task.result.set_exception(std::current_exception());
        } catch (...) {
            // The promise already holds a result; nothing is left to deliver.
        }
    }
}

}  // namespace

AsyncMorphismQueue::AsyncMorphismQueue() : impl_(std::make_unique<Impl>()) {}

AsyncMorphismQueue::~AsyncMorphismQueue() {
    if (!impl_->owner.isCurrent()) {
        // Inherited through fork(): the thread handles, mutex and condition
        // variable describe the parent's workers, so they are let go untouched.
        (void)impl_.release();
        return;
    }
    try {
        stop();
    } catch (...) {
        // A worker that could not be joined still uses the state: it is
        // kept alive rather than freed under the thread.
        (void)impl_.release();
    }
}

void AsyncMorphismQueue::adoptIfForked() {
    if (impl_->owner.isCurrent()) return;
    auto fresh = std::make_unique<Impl>();
    (void)impl_.release();  // the parent's state, dropped unread (see the destructor)
    impl_ = std::move(fresh);
}

void AsyncMorphismQueue::start(int32_t numWorkers) {
    if (numWorkers < 0) throw std::invalid_argument("num_workers must be non-negative");
    checkRequestedThreads(static_cast<uint64_t>(numWorkers), "num_workers");
    adoptIfForked();
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running || numWorkers == 0) return;
    s.workers.reserve(s.workers.size() + static_cast<size_t>(numWorkers));
    s.running = true;
    // The new workers wait for the mutex until start returns.  A thread that
    // cannot be created throws after the lock is released, leaving the
    // started ones running.
    for (int32_t i = 0; i < numWorkers; ++i) s.workers.emplace_back(&AsyncMorphismQueue::workerLoop, std::ref(s));
}

void AsyncMorphismQueue::stop() {
    adoptIfForked();
    Impl& s = *impl_;
    std::vector<std::thread> joining;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.running = false;
        if (s.workers.empty()) s.failPendingTasks("AsyncMorphismQueue stopped before workers started");
        joining.swap(s.workers);
    }
    s.condition.notify_all();
    for (size_t i = 0; i < joining.size(); ++i) {
        if (!joining[i].joinable()) continue;
        try {
            joining[i].join();
        } catch (...) {
            // Keep the workers not yet joined, so none is destroyed while running.
            std::lock_guard<std::mutex> lock(s.mutex);
            for (size_t k = i; k < joining.size(); ++k) s.workers.push_back(std::move(joining[k]));
            throw;
        }
    }
}

std::future<std::vector<float>> AsyncMorphismQueue::submit(int32_t fromStalk, int32_t toStalk,
                                                           std::vector<float> input) {
    adoptIfForked();
    Impl& s = *impl_;
    MorphismTask task{fromStalk, toStalk, std::move(input), {}};
    std::future<std::vector<float>> future = task.result.get_future();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.tasks.push_back(std::move(task));
    }
    s.condition.notify_one();
    return future;
}

size_t AsyncMorphismQueue::workerCount() const {
    if (!impl_->owner.isCurrent()) return 0;  // the parent's workers do not exist here
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->workers.size();
}

void AsyncMorphismQueue::workerLoop(Impl& s) noexcept {
    for (;;) {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.condition.wait(lock, [&s] { return !s.tasks.empty() || !s.running; });
        if (s.tasks.empty()) return;  // stopped, and nothing left to drain
        MorphismTask task = std::move(s.tasks.front());
        s.tasks.pop_front();
        lock.unlock();
        serve(task);
    }
}

}  // namespace kavil::sheaf::morphism
