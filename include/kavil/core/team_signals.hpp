#pragma once
// Ctrl-C in a parallel loop.  Only the team's first thread, the caller's own,
// may ask the signal hook: it asks between its tasks, and a pending signal
// becomes an Interrupted that the loop's OmpExceptionCarrier keeps, so the
// other members, which read the carrier's flag, stop at their next task and
// rethrow() raises it on the caller once the region is over.
#include <omp.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kavil/core/omp_exception.hpp"
#include "kavil/core/signal_check.hpp"

namespace kavil {

// Called by every member between two of its tasks; the first thread asks the hook.
inline void pollTeamSignals(OmpExceptionCarrier& carrier) {
    if (omp_get_thread_num() == 0) carrier.run([] { checkSignals(); });
}

// The end of a loop whose tasks may each run for seconds.  A member out of
// tasks leaves; the first thread then keeps asking the hook until every
// member has left (and what they wrote is visible to it), so that a signal
// does not wait for the slowest task.  The team may be smaller than asked for
// (OMP_THREAD_LIMIT, OMP_DYNAMIC): only the members it really has are waited
// for.
class TeamExit {
public:
    void leave(OmpExceptionCarrier& carrier) {
        left_.fetch_add(1, std::memory_order_release);
        if (omp_get_thread_num() != 0) return;
        while (left_.load(std::memory_order_acquire) < omp_get_num_threads() && !carrier.failed()) {
            pollTeamSignals(carrier);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

private:
    std::atomic<int> left_{0};
};

}  // namespace kavil
