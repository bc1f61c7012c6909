#pragma once
// Team size of a parallel loop, shared by the geometry loops.
#include <omp.h>

#include <algorithm>
#include <cstddef>

namespace kavil {

// Threads for a parallel loop of `tasks` independent tasks totalling about
// `work` coordinate operations: never more threads than tasks, and one
// thread for work too small to repay waking a team (on a loaded machine a
// team's start and end barrier can cost milliseconds).  The result does not
// depend on it.
inline int teamSize(size_t tasks, double work) {
    constexpr double kMinWorkPerThread = 1 << 22;  // about a millisecond of one thread
    const double byWork = std::max(1.0, work / kMinWorkPerThread);
    const double limit = std::min({static_cast<double>(omp_get_max_threads()), static_cast<double>(tasks), byWork});
    return std::max(1, static_cast<int>(limit));
}

}  // namespace kavil
