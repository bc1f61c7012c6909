/*
 * Tests AnomalyDetectionManager: its one process-wide instance, getters that create a detector on
 * first use and hand back the same shared pointer afterwards, setters that replace a detector with
 * one built from the new config, concurrent use of these slots, and the summary and alert texts
 * built only from a report's own fields.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavil/anomaly/anomaly_detection_manager.hpp"

using kavil::anomaly::AnomalyDetectionManager;
using Report = AnomalyDetectionManager::AnomalyReport;

TEST(AnomalyDetectionManager, InstanceIsOneObject) {
    EXPECT_EQ(&AnomalyDetectionManager::instance(), &AnomalyDetectionManager::instance());
}

TEST(AnomalyDetectionManager, GettersCreateOnceAndSettersReplace) {
    AnomalyDetectionManager manager;
    const auto first = manager.getRegimeDetector();
    EXPECT_EQ(manager.getRegimeDetector(), first);
    kavil::anomaly::RegimeChangeDetector::RegimeConfig config;
    config.min_regime_duration = 1;
    manager.setRegimeConfig(config);
    const auto second = manager.getRegimeDetector();
    EXPECT_NE(second, first);
    // A use_count of 1 means only the test's copy still holds the first detector after
    // setRegimeConfig.
    EXPECT_EQ(first.use_count(), 1);  // the manager let go of the old one
    EXPECT_NE(manager.getPvalueCalculator(), nullptr);
}

// Getters and setters of every kind from several threads at once, for
// ThreadSanitizer: the lock guards the slots, each detector is used by one thread.
TEST(AnomalyDetectionManager, SlotsAreSafeUnderConcurrentUse) {
    AnomalyDetectionManager manager;
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The moduli stagger the setter calls per thread, so replacements race with
                // getters on the other threads.
                if ((i + t) % 3 == 0) manager.setDriftDetectorConfig({});
                if ((i + t) % 5 == 0) manager.setPvalueConfig({});
                seen += manager.getDriftDetector() != nullptr;
                seen += manager.getPvalueCalculator() != nullptr;
                seen += manager.getBettiDetector() != nullptr;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each of 4 threads runs 200 iterations of 3 getter checks; every getter must return non-null,
    // giving 2400.
    EXPECT_EQ(seen.load(), 4 * 200 * 3);
}

TEST(AnomalyDetectionManager, SummaryCountsEveryListAndEndsWithTheScore) {
    const AnomalyDetectionManager manager;
    Report report;
    report.betti_changes.resize(2);
    report.regime_changes.resize(1);
    // One third prints with six decimals as 0.333333.
    report.overall_anomaly_score = 1.0 / 3.0;
    EXPECT_EQ(manager.formatSummaryReport(report),
              "Anomaly Report\n  Betti changes: 2\n  Drift points: 0\n  Market anomalies: 0\n"
              "  Regime changes: 1\n  Overall score: 0.333333");
}

TEST(AnomalyDetectionManager, AlertsFromTheReportsOwnFields) {
    const AnomalyDetectionManager manager;
    Report report;
    EXPECT_TRUE(manager.generateAlerts(report).empty());
    report.overall_anomaly_score = 0.9;  // not recomputed from the empty lists
    report.market_anomalies.resize(3);
    report.regime_changes.resize(1);
    // Only the score and the non-empty market and regime lists give lines here; the empty Betti
    // and drift lists add none.
    EXPECT_EQ(manager.generateAlerts(report),
              (std::vector<std::string>{"HIGH: Overall anomaly score 0.900000", "Market anomalies detected: 3",
                                        "Regime changes detected: 1"}));
}
