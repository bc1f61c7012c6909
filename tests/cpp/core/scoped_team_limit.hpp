#pragma once
// omp_get_max_threads() held at a chosen count for a scope: alone, a loop's
// caller takes every task and asks for signals before each.
#include <omp.h>

namespace kavil::testing {

class ScopedTeamLimit {
public:
    explicit ScopedTeamLimit(int threads) : before_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ScopedTeamLimit() { omp_set_num_threads(before_); }
    ScopedTeamLimit(const ScopedTeamLimit&) = delete;
    ScopedTeamLimit& operator=(const ScopedTeamLimit&) = delete;

private:
    int before_;
};

}  // namespace kavil::testing
