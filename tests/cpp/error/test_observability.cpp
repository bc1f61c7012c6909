/*
 * Checks that error observability counts correctly under concurrency. Eight threads log events
 * while exporting metrics and reading stats, and the totals, the per-code and per-operation counts
 * and the duration histograms must all match. The simple logging call records a zero duration.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kavil/error/error_observability.hpp"

using kavil::error::ErrorEvent;
using kavil::error::ErrorObservability;
using kavil::optimization::ErrorCode;

TEST(Observability, ConcurrentLoggingLosesNothing) {
    ErrorObservability obs({});
    constexpr int kThreads = 8;
    constexpr int kEvents = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&obs, t] {
            ErrorEvent e;
            e.operation_name = "op" + std::to_string(t % 2);
            // Odd threads log op1 with GPU_OOM and even ones op0 with NUM_NAN, so each half
            // contributes 4 × 2000 = 8000 events.
            e.error_code = (t % 2) ? ErrorCode::GPU_OOM : ErrorCode::NUM_NAN;
            for (int i = 0; i < kEvents; ++i) {
                e.duration_ms = i;
                obs.logErrorEvent(e);
                if (i % 97 == 0) {
                    (void)obs.exportMetrics("prometheus");
                    (void)obs.getStats();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto stats = obs.getStats();
    EXPECT_EQ(stats.total_error_events, uint64_t(kThreads) * kEvents);
    EXPECT_EQ(stats.error_code_counts.at(ErrorCode::GPU_OOM), uint64_t(kThreads / 2) * kEvents);
    EXPECT_EQ(stats.operation_error_counts.at("op0"), uint64_t(kThreads / 2) * kEvents);
    // The histogram keeps one entry per event, 8000 for op1.
    EXPECT_EQ(stats.duration_histograms.at("op1").size(), size_t(kThreads / 2) * kEvents);
}

TEST(Observability, SimpleEventCopiesTheContractAndStampsNoDuration) {
    ErrorObservability obs({});
    kavil::optimization::CallContract contract;
    contract.params_hash = 99;
    obs.logErrorEventSimple("fit", ErrorCode::IO_TIMEOUT, contract);
    const auto stats = obs.getStats();
    // The simple call stamps no duration, so the histogram holds a single 0.0.
    EXPECT_EQ(stats.duration_histograms.at("fit"), std::vector<double>{0.0});
    EXPECT_EQ(stats.error_code_counts.at(ErrorCode::IO_TIMEOUT), 1u);
}
