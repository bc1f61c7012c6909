#pragma once
// Team size of every parallel loop, and the largest thread count a caller
// may ask for.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "kavil/core/owner_process.hpp"

namespace kavil {

// The process that loaded the modules.  GNU OpenMP keeps no thread pool
// across fork(): in a forked child a team waits for the parent's threads for
// ever, so every process but this one computes on one thread.  The module
// bodies record it at import, not at a first parallel region: the modules
// share one OpenMP run time, and a team that one of them started in the
// parent would hang the others in the child.  Unrecorded (C++ alone), it is
// the process that first asked.
inline OwnerProcess& loadingProcess() noexcept {
    static OwnerProcess process;
    return process;
}

inline void recordLoadingProcess(pid_t pid) noexcept { loadingProcess().assign(pid); }

// Threads for a parallel loop of `tasks` independent tasks totalling about
// `work` coordinate operations.  Each member of a team can hold the loop up
// by about kHoldUp (waking from sleep after an idle spell, or losing its core
// for a scheduler tick on a machine shared with other busy processes), and
// the loop ends only when every member has arrived, so p members take about
// work / p + p * kHoldUp: least at p = sqrt(work / kHoldUp).  A short loop thus
// gets a small team, and one too small to repay waking a second thread runs
// on the caller's.  Never more threads than tasks.  The result does not
// depend on it.  One thread outside the loading process.
inline int teamSize(size_t tasks, double work) {
    if (!loadingProcess().isCurrent()) return 1;
    constexpr double kHoldUp = 1 << 22;  // about 0.2 ms of one vectorised thread
    const double byWork = std::max(1.0, std::sqrt(work / kHoldUp));
    const double limit = std::min({static_cast<double>(omp_get_max_threads()), static_cast<double>(tasks), byWork});
    return std::max(1, static_cast<int>(limit));
}

// The most threads a caller may request: max(256, 4 x hardware threads).
// omp_get_thread_limit() is no bound: it reports 2^31 - 1 by default, and the
// run time ends the process when it cannot create the threads it was asked for.
inline uint64_t maxRequestedThreads() noexcept {
    return std::max<uint64_t>(256, 4 * static_cast<uint64_t>(std::thread::hardware_concurrency()));
}

// Refuses a requested thread count above maxRequestedThreads() with
// std::invalid_argument (ValueError): "<name> exceeds the supported thread count".
inline void checkRequestedThreads(uint64_t requested, std::string_view name) {
    if (requested > maxRequestedThreads())
        throw std::invalid_argument(std::string(name) + " exceeds the supported thread count");
}

}  // namespace kavil
