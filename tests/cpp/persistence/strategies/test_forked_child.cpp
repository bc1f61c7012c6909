// A forked child of a process that has run the strategies' parallel loops
// computes the same results instead of waiting for the parent's threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kavil/persistence/strategies/distance_tiles.hpp"
#include "kavil/persistence/strategies/landmarks.hpp"
#include "kavil/persistence/strategies/strategies.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;
using kavil::persistence::testing::uniformCloud;

namespace {

// Every value of the result, as bytes.
using Run = std::function<std::string()>;

template <typename T>
std::string bytesOf(const std::vector<T>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

std::string pairBytes(const std::vector<PersistencePair>& pairs) {
    std::string out;
    for (const auto& p : pairs) {
        out.append(reinterpret_cast<const char*>(&p.birth), sizeof p.birth);
        out.append(reinterpret_cast<const char*>(&p.death), sizeof p.death);
        out.append(reinterpret_cast<const char*>(&p.dimension), sizeof p.dimension);
    }
    return out;
}

// The child's exit code, or -1 when it had not finished within a minute.
int childExit(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

struct ForkCase {
    const char* name;
    Run run;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class ForkedChild : public ::testing::TestWithParam<ForkCase> {};

// Large enough that each case starts a team of two or more threads in the
// parent (teamSize grows with the square root of the work).
const std::vector<double> kCloud = uniformCloud(1030, 32, 21);
const std::vector<double> kPlane = uniformCloud(1030, 2, 12);

}  // namespace

TEST_P(ForkedChild, ComputesWhatTheParentComputed) {
    const std::string expected = GetParam().run();
    ASSERT_FALSE(expected.empty());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(GetParam().run() == expected ? 0 : 3);
    EXPECT_EQ(childExit(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, ForkedChild,
    ::testing::Values(
        ForkCase{"tiled_matrix", [] { return bytesOf(tiledDistanceMatrix(kCloud, 32, 1030, 0)); }},
        ForkCase{"chunked_matrix", [] { return bytesOf(chunkedDistanceMatrix(kCloud, 32, 1030, 8)); }},
        ForkCase{"density_landmarks", [] { return bytesOf(densityLandmarks(kCloud, 32, 1030, 50)); }},
        ForkCase{"blocked_strategy",
                 [] {
                     PersistenceComputeConfig config;
                     config.max_radius = 0.05;
                     config.max_dim = 2;
                     config.strategy = static_cast<int32_t>(ComputeStrategy::PARALLEL_BLOCKED);
                     return pairBytes(parallelBlockedPersistence(kPlane, 2, config));
                 }}),
    [](const ::testing::TestParamInfo<ForkCase>& info) { return std::string(info.param.name); });
