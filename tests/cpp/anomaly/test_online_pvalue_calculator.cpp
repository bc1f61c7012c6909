/*
 * Checks OnlinePValueCalculator's null and sample windows: each keeps its latest 10,000 values in
 * arrival order, and updates made from several threads at once all land.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kavil/anomaly/online_pvalue_calculator.hpp"

using kavil::anomaly::OnlinePValueCalculator;

TEST(OnlinePValueCalculator, WindowsHoldTheLatestTenThousand) {
    OnlinePValueCalculator calc({});
    // 10,001 values push out the oldest, 1, leaving 2 to 10001.
    for (int v = 1; v <= 10001; ++v) calc.updateNullDistribution(v);
    calc.updateSampleDistribution(-1.0);
    const std::vector<double> null = calc.nullWindow();
    ASSERT_EQ(null.size(), 10000u);
    EXPECT_EQ(null.front(), 2.0);
    EXPECT_EQ(null.back(), 10001.0);
    for (size_t i = 1; i < null.size(); ++i) ASSERT_EQ(null[i], null[i - 1] + 1.0);
    EXPECT_EQ(calc.sampleWindow(), std::vector<double>{-1.0});
}

// Updates from several threads lose nothing and keep each window bounded.
TEST(OnlinePValueCalculator, ConcurrentUpdatesAreSerialised) {
    OnlinePValueCalculator calc({});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&calc, t] {
            for (int i = 0; i < 3000; ++i) {
                if (t % 2 == 0)
                    calc.updateNullDistribution(i);
                else
                    calc.updateSampleDistribution(i);
            }
        });
    for (auto& th : threads) th.join();
    // Two threads each add 3000 values to each window; 6000 is below the bound, so nothing may be
    // dropped.
    EXPECT_EQ(calc.nullWindow().size(), 6000u);
    EXPECT_EQ(calc.sampleWindow().size(), 6000u);
}
