#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kavil/anomaly/running_window.hpp"
#include "kavil/anomaly/window_statistics.hpp"

using kavil::anomaly::featureDistance;
using kavil::anomaly::RunningFeatureMeans;
using kavil::anomaly::RunningMoments;
using kavil::anomaly::zScore;
using kavil::anomaly::zScores;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Mean and population deviation of the window as the exact pass computes
// them, for currents placed right on |z| = 2.
void exactMoments(const std::vector<double>& x, size_t end, size_t w, double& mean, double& sd) {
    double sum = 0.0;
    for (size_t i = end - w; i < end; ++i) sum += x[i];
    mean = sum / static_cast<double>(w);
    double squares = 0.0;
    for (size_t i = end - w; i < end; ++i) squares += (x[i] - mean) * (x[i] - mean);
    sd = std::sqrt(squares / static_cast<double>(w));
}

struct Level {
    double centre;
    double scale;
};

class RunningMomentsBounds : public ::testing::TestWithParam<Level> {};

}  // namespace

// The prefilter may leave a quiet point to the exact pass, never clear one
// that scores: each point it clears has an exact |z| of at most 2.  Levels
// include windows whose own exact mean is off by about their deviation.
TEST_P(RunningMomentsBounds, ClearsOnlyPointsWhoseExactZIsAtMostTwo) {
    const auto [centre, scale] = GetParam();
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    const size_t n = 6000, w = 100;
    std::vector<double> x(n);
    for (double& v : x) v = centre + scale * normal(rng);
    // Every other point sits on |z| = 2 or 3 of its window, give or take an ulp.
    for (size_t j = w; j < n; j += 2) {
        double mean, sd;
        exactMoments(x, j, w, mean, sd);
        const double k = (j % 6 == 0) ? 3.0 : (j % 4 == 0 ? -2.0 : 2.0);
        const double at = mean + k * sd;
        x[j] = j % 10 == 0 ? std::nextafter(at, kInf) : (j % 10 == 2 ? std::nextafter(at, -kInf) : at);
    }
    RunningMoments<double> window(x, w);
    size_t cleared = 0, plain = 0;
    for (size_t j = w; j < n; ++j) {
        window.moveTo(j);
        const double z = zScore(x[j], std::span<const double>(x).subspan(j - w, w));
        if (window.certainlyQuiet(x[j])) {
            EXPECT_LE(std::fabs(z), 2.0) << "point " << j;
            ++cleared;
        }
        plain += j % 2 == 1;
    }
    // Well-conditioned windows clear nearly every ordinary point (tiny
    // ones, whose squares round absolutely, are left to the exact pass).
    if (std::fabs(centre) <= 1e3 * scale && scale > 1e-100) {
        EXPECT_GT(cleared, plain * 9 / 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, RunningMomentsBounds,
                         ::testing::Values(Level{100.0, 1.0}, Level{0.0, 1.0}, Level{1e8, 1e-6}, Level{1e8, 1e-9},
                                           Level{1e-150, 1e-152}, Level{1e150, 1e148}, Level{1e300, 1e299}));

TEST(RunningMoments, MissingAndInfiniteValuesAsTheExactPassTreatsThem) {
    std::vector<double> x{1.0, kNan, 3.0, 2.0, kNan, kNan, 2.5, kInf, 1.0, 2.0, 3.0, 40.0, kNan, 2.0};
    const size_t w = 4;
    RunningMoments<double> window(x, w);
    for (size_t j = w; j < x.size(); ++j) {
        window.moveTo(j);
        if (window.certainlyQuiet(x[j])) {
            EXPECT_LE(std::fabs(zScore(x[j], std::span<const double>(x).subspan(j - w, w))), 2.0) << j;
        }
    }
    // A window of NaN alone, and a NaN current value, score 0.
    std::vector<double> missing{kNan, kNan, 5.0};
    RunningMoments<double> empty(missing, 2);
    empty.moveTo(2);
    EXPECT_TRUE(empty.certainlyQuiet(5.0));
    EXPECT_TRUE(empty.certainlyQuiet(kNan));
}

// Four windows side by side give the single computation bit for bit.
TEST(WindowStatistics, BatchedZScoresMatchTheSingleComputation) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> x(3000);
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = 1e3 + normal(rng);
        y[i] = static_cast<float>(50.0 + normal(rng));
        if (i % 97 == 0) x[i] = y[i] = static_cast<float>(kNan);
        if (i % 389 == 0) x[i] = kInf;
    }
    std::fill(x.begin() + 500, x.begin() + 540, kNan);  // a window of NaN alone
    for (const size_t w : {1, 7, 40}) {
        std::vector<size_t> points;
        for (size_t j = w; j < x.size(); j += 1 + j % 3) points.push_back(j);
        std::vector<double> zx(points.size()), zy(points.size());
        zScores(x, w, points, zx.data());
        zScores(y, w, points, zy.data());
        for (size_t k = 0; k < points.size(); ++k) {
            const size_t j = points[k];
            EXPECT_TRUE(sameBits(zx[k], zScore(x[j], std::span<const double>(x).subspan(j - w, w)))) << w << " " << j;
            EXPECT_TRUE(sameBits(zy[k], zScore(y[j], std::span<const float>(y).subspan(j - w, w)))) << w << " " << j;
        }
    }
}

// The same promise for the feature distance, ragged rows and missing values included.
TEST(RunningFeatureMeans, ClearsOnlyPointsWithinTheThreshold) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    const size_t n = 4000, w = 50;
    const double t = 0.15;
    std::vector<std::vector<float>> rows(n);
    for (size_t j = 0; j < n; ++j) {
        const size_t length = j % 50 == 3 ? 2 : 4;
        for (size_t i = 0; i < length; ++i) rows[j].push_back(static_cast<float>(0.5 + 0.07 * normal(rng)));
        if (j % 131 == 0) rows[j][1] = static_cast<float>(kNan);
        if (j % 17 == 0) rows[j][0] += 0.35f;
    }
    RunningFeatureMeans window(rows, w, t);
    size_t cleared = 0;
    for (size_t j = w; j < n; ++j) {
        window.moveTo(j);
        const double d = featureDistance(rows[j], std::span<const std::vector<float>>(rows).subspan(j - w, w));
        if (window.certainlyQuiet(rows[j])) {
            EXPECT_LE(d, t) << "point " << j;
            ++cleared;
        } else {
            // Only points near or past the threshold reach the exact pass.
            EXPECT_GT(d, 0.9 * t) << "point " << j;
        }
    }
    EXPECT_GT(cleared, n / 2);
}
