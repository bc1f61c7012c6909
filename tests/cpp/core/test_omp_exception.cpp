/*
 * Checks that OmpExceptionCarrier, wrapping each iteration's body through run inside an OpenMP
 * loop, keeps a thrown exception and reports it through failed. It then rethrows that exception
 * once after the region, std::bad_alloc included.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "kavil/core/omp_exception.hpp"

TEST(OmpExceptionCarrier, FirstExceptionLeavesTheRegionAfterIt) {
    kavil::OmpExceptionCarrier carrier;
    std::vector<int> touched(1000, 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(4)
    for (int i = 0; i < 1000; ++i) {
        carrier.run([&] {
            touched[i] = 1;
            if (i == 17) throw std::invalid_argument("row 17");
        });
    }
    EXPECT_TRUE(carrier.failed());
    try {
        carrier.rethrow();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "row 17");
    }
    // rethrow clears what it carried, so a second call throws nothing.
    EXPECT_FALSE(carrier.failed());
    EXPECT_NO_THROW(carrier.rethrow());
}

TEST(OmpExceptionCarrier, BadAllocIsCarriedToo) {
    kavil::OmpExceptionCarrier carrier;
#pragma omp parallel for num_threads(2)
    for (int i = 0; i < 8; ++i) carrier.run([] { throw std::bad_alloc(); });
    EXPECT_THROW(carrier.rethrow(), std::bad_alloc);
}
