#pragma once
// Team size of a parallel loop, shared by the geometry loops.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kavil {

// Threads for a parallel loop of `tasks` independent tasks totalling about
// `work` coordinate operations.  Each member of a team can hold the loop up
// by about kHoldUp (waking from sleep after an idle spell, or losing its core
// for a scheduler tick on a machine shared with other busy processes), and
// the loop ends only when every member has arrived, so p members take about
// work / p + p * kHoldUp: least at p = sqrt(work / kHoldUp).  A short loop thus
// gets a small team, and one too small to repay waking a second thread runs
// on the caller's.  Never more threads than tasks.  The result does not
// depend on it.
inline int teamSize(size_t tasks, double work) {
    constexpr double kHoldUp = 1 << 22;  // about 0.2 ms of one vectorised thread
    const double byWork = std::max(1.0, std::sqrt(work / kHoldUp));
    const double limit = std::min({static_cast<double>(omp_get_max_threads()), static_cast<double>(tasks), byWork});
    return std::max(1, static_cast<int>(limit));
}

}  // namespace kavil
