/*
 * Checks that a rebuild which fails for lack of memory keeps the engine's previous layout, with
 * the memory limit covering the old and new layouts held together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "morphism_test_support.hpp"
#include "kavil/sheaf/sheaf_engine.hpp"

using kavil::sheaf::Point;
using kavil::sheaf::SheafConfig;
using kavil::sheaf::SheafEngine;
using kavil::sheaf::morphism::testing::ScopedMemoryLimit;

TEST(SheafEngine, RebuildCountsTheLayoutItStillHolds) {
    // 1000 stalks of 1000 values: about 4 MB a layout, 8 MB while a rebuild
    // holds the old one beside the new.
    SheafConfig config;
    config.use_parallel = false;
    SheafEngine engine(config);
    const std::vector<Point> positions(1000);
    const std::vector<int32_t> dims(1000, 1000);
    engine.buildSheaf(positions, dims);
    {
        // 6 MB fits one layout but not two, so the rebuild throws and the total dimension is still
        // 1000 × 1000.
        const ScopedMemoryLimit limit(6'000'000);
        EXPECT_THROW(engine.buildSheaf(positions, std::vector<int32_t>(1000, 999)), std::bad_alloc);
        EXPECT_EQ(engine.totalDimension(), 1'000'000u);
    }
    // 8.5 MB fits both layouts at once, so the rebuild succeeds: 1000 × 999 = 999000.
    const ScopedMemoryLimit limit(8'500'000);
    engine.buildSheaf(positions, std::vector<int32_t>(1000, 999));
    EXPECT_EQ(engine.totalDimension(), 999'000u);
}
