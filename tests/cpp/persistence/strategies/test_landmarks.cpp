// Landmark selection and the Mersenne-twister draws it rests on, against reference draws.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "kavil/core/mersenne_draws.hpp"
#include "kavil/persistence/strategies/landmarks.hpp"
#include "persistence/strategy_clouds.hpp"

using namespace kavil::persistence;

namespace {

// Starts every point's nearest distance in the reference max-min, so the first comparison always
// takes the real distance.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A Mersenne twister written from its published recurrence, independent of
// the standard library's.
class RefMt {
public:
    // Each of the 624 state words is derived from the previous word and its index, starting from
    // the seed.
    explicit RefMt(uint32_t seed) {
        s_[0] = seed;
        for (uint32_t i = 1; i < 624; ++i) s_[i] = 1812433253u * (s_[i - 1] ^ (s_[i - 1] >> 30)) + i;
    }
    // i_ starts at 624, so the first call regenerates the whole state before any output. After
    // that, every 624 outputs trigger another full regeneration. The four shift-and-mask steps
    // then temper the word.
    uint32_t next() {
        if (i_ == 624) {
            for (int k = 0; k < 624; ++k) {
                const uint32_t y = (s_[k] & 0x80000000u) | (s_[(k + 1) % 624] & 0x7fffffffu);
                s_[k] = s_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
            }
            i_ = 0;
        }
        uint32_t y = s_[i_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }

private:
    // s_ is the twister state and i_ the next word to temper; 624 means exhausted.
    std::array<uint32_t, 624> s_{};
    int i_ = 624;
};

// Takes the high 32 bits of k times a draw and redraws when the low 32 bits fall below (2^32 - k)
// mod k, which removes bias. For k = 3, 2^32 mod 3 is 1, so only a low word of 0 is redrawn. For k
// = 1 and k = 2^32 the threshold is 0 and the first draw is kept. k must be at least 1.
uint64_t refIndex(RefMt& g, uint64_t k) {  // k <= 2^32
    for (;;) {
        const uint64_t p = k * g.next();
        if ((p % 4294967296u) >= (4294967296u - k) % k) return p / 4294967296u;
    }
}

// Returns x mod (i + 1) and redraws only draws in the incomplete top bucket. For i = 2, (2^32 - 1)
// is exactly 3 x 1431655765, so only x = 2^32 - 1 is redrawn. When (2^32 - 1) mod (i + 1) equals
// i, as for i = 1, 2^32 divides evenly and every draw is kept.
uint64_t refChoice(RefMt& g, uint64_t i) {  // i < 2^32
    for (;;) {
        const uint64_t x = g.next();
        if (x / (i + 1) < 4294967295u / (i + 1) || 4294967295u % (i + 1) == i) return x % (i + 1);
    }
}

// Forward shuffle: for i from 1 upward, v[i] swaps with a position drawn in [0, i], one choice per
// i in that order. v is taken by value, so the caller's vector is not changed.
std::vector<uint64_t> refShuffled(RefMt& g, std::vector<uint64_t> v) {
    for (size_t i = 1; i < v.size(); ++i) std::swap(v[i], v[refChoice(g, i)]);
    return v;
}

// Euclidean distance over row-major coordinates, with no overflow guard.
double plainDistance(const std::vector<double>& p, uint64_t dim, uint64_t a, uint64_t b) {
    double s = 0.0;
    for (uint64_t c = 0; c < dim; ++c) s += (p[a * dim + c] - p[b * dim + c]) * (p[a * dim + c] - p[b * dim + c]);
    return std::sqrt(s);
}

// Farthest-point sampling as first described: a search of the chosen list for every point.
std::vector<uint64_t> refMaxMin(const std::vector<double>& p, uint64_t dim, uint64_t n, uint64_t m) {
    // The first landmark is a uniform index of n from seed 42, the draw the library must make too.
    // Each round updates only unchosen points against the newest landmark, then appends the point
    // with the largest nearest distance.
    RefMt g(42);
    std::vector<uint64_t> chosen{refIndex(g, n)};
    std::vector<double> nearest(n, kInf);
    while (chosen.size() < m) {
        // The newest landmark's own entry is set to minus infinity so it can never be the maximum
        // again. Earlier landmarks already hold that value.
        nearest[chosen.back()] = -kInf;
        for (uint64_t j = 0; j < n; ++j)
            if (std::find(chosen.begin(), chosen.end(), j) == chosen.end())
                nearest[j] = std::min(nearest[j], plainDistance(p, dim, chosen.back(), j));
        // max_element returns the first of equal maxima, so ties go to the lowest point number.
        // CoincidentPoints relies on this.
        chosen.push_back(static_cast<uint64_t>(std::max_element(nearest.begin(), nearest.end()) - nearest.begin()));
    }
    return chosen;
}

std::vector<double> randomCloud(uint64_t n, uint64_t dim, uint32_t seed) {
    return kavil::persistence::testing::uniformCloud(n, dim, seed, -1.0, 1.0);
}

// True when the list has exactly m entries, all distinct and all below n. An empty list passes
// only for m = 0.
bool isSelection(const std::vector<uint64_t>& l, uint64_t n, uint64_t m) {
    std::set<uint64_t> s(l.begin(), l.end());
    return l.size() == m && s.size() == m && (l.empty() || *s.rbegin() < n);
}

}  // namespace

// The first three seed-42 outputs are checked as constants. The standard engine is then advanced
// three steps so the next 2000 outputs line up one for one.
TEST(MersenneDraws, ReferenceTwisterMatchesKnownDraws) {
    RefMt ref(42);
    std::mt19937 gen(42);
    EXPECT_EQ(ref.next(), 1608637542u);
    EXPECT_EQ(ref.next(), 3421126067u);
    EXPECT_EQ(ref.next(), 4083286876u);
    for (int i = 0; i < 3; ++i) gen();
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ref.next(), gen());
}

// Each range starts fresh engines with the same seed and compares 200 consecutive results. Redraws
// must therefore consume the same number of words on both sides. k runs up to 2^32 and i up to
// 2^32 - 2, the limits of the single-draw reference.
TEST(MersenneDraws, IndexChoiceAndShuffleFollowTheReference) {
    for (uint64_t k : {1ull, 2ull, 3ull, 10ull, 1000ull, 123456789ull, 3000000000ull, 4294967296ull}) {
        RefMt ref(7);
        std::mt19937 gen(7);
        for (int t = 0; t < 200; ++t) ASSERT_EQ(kavil::mtUniformIndex(gen, k), refIndex(ref, k)) << k;
    }
    for (uint64_t i : {0ull, 1ull, 2ull, 6ull, 99ull, 2147483648ull, 4294967294ull}) {
        RefMt ref(11);
        std::mt19937 gen(11);
        for (int t = 0; t < 200; ++t) ASSERT_EQ(kavil::mtUniformChoice(gen, i), refChoice(ref, i)) << i;
    }
    std::vector<uint64_t> v(37);
    std::iota(v.begin(), v.end(), 0);
    RefMt ref(3);
    std::mt19937 gen(3);
    const auto expected = refShuffled(ref, v);
    kavil::mtShuffle(gen, v);
    EXPECT_EQ(v, expected);
}

TEST(MersenneDraws, WideRangesUseTwoDraws) {
    // k = 2^63: the band is empty and the index is the 64-bit value halved.
    std::mt19937 a(5), b(5);
    // hi and lo are the first two draws of seed 5, combined with the first as the high word, as
    // the library is expected to do for ranges past 32 bits.
    const uint64_t hi = b(), lo = b();
    EXPECT_EQ(kavil::mtUniformIndex(a, uint64_t{1} << 63), ((hi << 32) | lo) >> 1);
    // i + 1 = 2^33 divides 2^64, so every value is kept: j = x mod 2^33.
    std::mt19937 c(5);
    EXPECT_EQ(kavil::mtUniformChoice(c, (uint64_t{1} << 33) - 1), ((hi << 32) | lo) & ((uint64_t{1} << 33) - 1));
    std::mt19937 d(5);
    // i = 2^64 - 1 asks for any 64-bit value, so the combined pair itself is the answer with
    // nothing rejected.
    EXPECT_EQ(kavil::mtUniformChoice(d, ~uint64_t{0}), (hi << 32) | lo);
}

TEST(MersenneDraws, DoubleFromTwoDraws) {
    std::mt19937 gen(42);
    // (3421126067 * 2^21 + (1608637542 >> 11)) * 2^-53, the second draw as the high part.
    const double expected = (3421126067.0 * 2097152.0 + 785467.0) / 9007199254740992.0;
    // Here the second draw supplies the high bits, the reverse of the 64-bit index order above. 32
    // + 21 bits give the 53-bit mantissa.
    EXPECT_EQ(kavil::mtUniformDouble(gen), expected);
    EXPECT_EQ(gen(), 4083286876u);  // exactly two draws were used
}

TEST(Landmarks, KnownAnswers) {
    std::vector<double> line(10);
    std::iota(line.begin(), line.end(), 0.0);
    // Trace on the points 0..9: the seeded first pick is 3, the farthest point from it is 9
    // (distance 6), then 0 and 6 tie at distance 3 and the lower number, 0, wins.
    EXPECT_EQ(selectLandmarks(line, 1, 10, 3, LandmarkMethod::MAXMIN), (std::vector<uint64_t>{3, 9, 0}));
    EXPECT_EQ(selectLandmarks(line, 1, 10, 1, LandmarkMethod::MAXMIN), (std::vector<uint64_t>{3}));
    const std::vector<double> five(5, 0.5);
    // Five identical points under RANDOM give a fixed permutation of all five from the built-in
    // seed.
    EXPECT_EQ(selectLandmarks(five, 1, 5, 5, LandmarkMethod::RANDOM), (std::vector<uint64_t>{3, 0, 2, 1, 4}));
    EXPECT_EQ(randomLandmarks(1, 1), (std::vector<uint64_t>{0}));
    // An unknown method value is max-min.
    EXPECT_EQ(selectLandmarks(line, 1, 10, 3, static_cast<LandmarkMethod>(7)), (std::vector<uint64_t>{3, 9, 0}));
}

// Three seeds give n = 187, 224, 261 in 2, 3 and 4 dimensions. m = n checks the complete
// farthest-point order, not just a prefix.
TEST(Landmarks, MaxMinMatchesTheListSearchingReference) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const uint64_t n = 150 + seed * 37, dim = 1 + seed;
        const auto cloud = randomCloud(n, dim, seed);
        for (uint64_t m : {uint64_t{1}, uint64_t{17}, n}) {
            const auto got = maxMinLandmarks(cloud, dim, n, m);
            EXPECT_EQ(got, refMaxMin(cloud, dim, n, m)) << seed << " " << m;
            EXPECT_TRUE(isSelection(got, n, m));
        }
    }
}

TEST(Landmarks, CoincidentPoints) {
    const std::vector<double> same(7 * 2, 1.25);
    // Max-min: every later distance is 0, so the lowest unchosen numbers follow.
    const auto mm = selectLandmarks(same, 2, 7, 7, LandmarkMethod::MAXMIN);
    // The first pick is taken from the reference draw for n = 7, so the expected order follows
    // from it without a hard-coded index.
    RefMt g(42);
    const uint64_t first = refIndex(g, 7);
    std::vector<uint64_t> expected{first};
    for (uint64_t i = 0; i < 7; ++i)
        if (i != first) expected.push_back(i);
    EXPECT_EQ(mm, expected);

    // Grid: one cell, its middle point first, then the seeded shuffle of the rest.
    const auto grid = selectLandmarks(same, 2, 7, 5, LandmarkMethod::GRID);
    // The grid seed mixes m = 5 and n = 7 with two fixed multipliers in 32-bit arithmetic. The
    // shuffled list leaves out point 3, the middle of the seven, which is taken first.
    const uint32_t seed = (5u * 2135587861u) ^ (7u * 2654435761u);
    RefMt gs(seed);
    const auto rest = refShuffled(gs, {0, 1, 2, 4, 5, 6});
    EXPECT_EQ(grid, (std::vector<uint64_t>{3, rest[0], rest[1], rest[2], rest[3]}));
}

TEST(Landmarks, GridTakesMiddlePointsInOrderOfFirstPoint) {
    // Four occupied cells of two points each; m = 4 gives cells of width 0.5
    // (m = 2 of width 0.707), visited in order of their smallest point number.
    const std::vector<double> pts{0, 0, 1, 1, 0.1, 0.9, 0.9, 0.1, 0.2, 0.2, 1, 1, 0.2, 0.8, 0.8, 0.2};
    // With width 0.5 the pairs {0, 4}, {1, 5}, {2, 6}, {3, 7} share cells. Each cell yields its
    // second point, in order of the cell's first point, giving 4, 5, 6, 7; m = 2 keeps the first
    // two cells.
    EXPECT_EQ(gridLandmarks(pts, 2, 8, 4), (std::vector<uint64_t>{4, 5, 6, 7}));
    EXPECT_EQ(gridLandmarks(pts, 2, 8, 2), (std::vector<uint64_t>{4, 5}));
}

TEST(Landmarks, GridSurvivesSpansThatOverflow) {
    // The coordinate span overflows to infinity; cells must still be defined.
    const std::vector<double> pts{-1e308, 1e308, 0.0, 5.0, -3.0};
    // The span from -1e308 to 1e308 is 2e308, beyond the largest double, so cell widths start from
    // an infinite span. Only a valid selection is required.
    const auto got = selectLandmarks(pts, 1, 5, 4, LandmarkMethod::GRID);
    EXPECT_TRUE(isSelection(got, 5, 4));
}

TEST(Landmarks, CountLargerThanNReturnsEveryPoint) {
    const auto cloud = randomCloud(40, 3, 9);
    // For every method, a count above n is cut to n and returns each point once.
    for (auto method : {LandmarkMethod::MAXMIN, LandmarkMethod::RANDOM, LandmarkMethod::GRID, LandmarkMethod::DENSITY})
        EXPECT_TRUE(isSelection(selectLandmarks(cloud, 3, 40, 1000, method), 40, 40)) << static_cast<int>(method);
}

// The reference weights each point by the inverse of its tenth-nearest distance, builds a
// normalised cumulative sum, and maps each two-draw uniform to the first point whose cumulative
// value reaches it. Repeats are skipped until m distinct points are drawn.
TEST(Landmarks, DensityMatchesAReferenceDraw) {
    const uint64_t n = 60, dim = 2, m = 12;
    auto cloud = randomCloud(n, dim, 21);
    // The first 20 points have their first coordinate shrunk twentyfold, so their neighbours are
    // closer and their weights higher.
    for (uint64_t i = 0; i < 20; ++i) cloud[i * dim] *= 0.05;  // a denser strip
    std::vector<double> w(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::vector<double> d;
        for (uint64_t j = 0; j < n; ++j)
            if (j != i) d.push_back(plainDistance(cloud, dim, i, j));
        std::sort(d.begin(), d.end());
        // d[9] is the tenth-smallest of the 59 distances to the other points; 1e-10 keeps a zero
        // distance from dividing by zero.
        w[i] = 1.0 / (d[9] + 1e-10);
    }
    const double sum = std::accumulate(w.begin(), w.end(), 0.0);
    std::vector<double> cum(n);
    double run = 0.0;
    for (uint64_t i = 0; i < n; ++i) cum[i] = run += w[i] / sum;
    RefMt g(42);
    std::vector<uint64_t> expected;
    while (expected.size() < m) {
        const uint32_t d1 = g.next(), d2 = g.next();
        const double u = (d2 * 2097152.0 + (d1 >> 11)) / 9007199254740992.0;
        // The last point is the default, so a u above every earlier cumulative value (for example
        // from rounding in the sum) still picks a point.
        uint64_t k = n - 1;
        for (uint64_t i = 0; i + 1 < n; ++i)
            if (cum[i] >= u) {
                k = i;
                break;
            }
        if (std::find(expected.begin(), expected.end(), k) == expected.end()) expected.push_back(k);
    }
    EXPECT_EQ(selectLandmarks(cloud, dim, n, m, LandmarkMethod::DENSITY), expected);
}

TEST(Landmarks, DensityIsTheSameOnOneAndFourThreads) {
    const auto cloud = randomCloud(300, 3, 4);
    const int before = omp_get_max_threads();
    // The thread count is restored afterwards so later tests run with the default.
    omp_set_num_threads(1);
    const auto one = densityLandmarks(cloud, 3, 300, 120);
    omp_set_num_threads(4);
    const auto four = densityLandmarks(cloud, 3, 300, 120);
    omp_set_num_threads(before);
    EXPECT_EQ(one, four);
    EXPECT_TRUE(isSelection(one, 300, 120));
}

TEST(Landmarks, DegenerateDensityTerminates) {
    // Every distance overflows: all weights are zero, points come by index.
    const std::vector<double> far{1e200, -1e200, 3e200};
    EXPECT_EQ(selectLandmarks(far, 1, 3, 3, LandmarkMethod::DENSITY), (std::vector<uint64_t>{0, 1, 2}));
    // Only two points have a finite neighbour: they are drawn, the third is filled in.
    const std::vector<double> mixed{0.0, 1e200, 1.0};
    const auto got = selectLandmarks(mixed, 1, 3, 3, LandmarkMethod::DENSITY);
    ASSERT_EQ(got.size(), 3u);
    // Point 1 at 1e200 has no finite neighbour, so it is never drawn and comes last as the
    // filled-in point.
    EXPECT_EQ(got[2], 1u);
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()).size(), 3u);
    // One point alone: the random method.
    EXPECT_EQ(selectLandmarks(std::vector<double>{2.0, 3.0}, 2, 1, 4, LandmarkMethod::DENSITY),
              (std::vector<uint64_t>{0}));
}

TEST(Landmarks, ArgumentChecks) {
    const std::vector<double> pts{0.0, 1.0, 2.0, 3.0};
    // A zero dimension, point count or landmark count returns an empty list without any buffer
    // check. With 4 coordinates, dim 0 does not raise the size mismatch.
    EXPECT_TRUE(selectLandmarks(pts, 0, 4, 2, LandmarkMethod::MAXMIN).empty());
    EXPECT_TRUE(selectLandmarks(pts, 1, 0, 2, LandmarkMethod::MAXMIN).empty());
    EXPECT_TRUE(selectLandmarks(pts, 1, 4, 0, LandmarkMethod::MAXMIN).empty());
    auto message = [&](std::span<const double> p, uint64_t dim, uint64_t n) -> std::string {
        try {
            selectLandmarks(p, dim, n, 2, LandmarkMethod::MAXMIN);
        } catch (const std::length_error& e) {
            return std::string("length:") + e.what();
        } catch (const std::invalid_argument& e) {
            return std::string("invalid:") + e.what();
        }
        return "none";
    };
    // 2^33 x 2^32 = 2^65 coordinates cannot be counted in 64 bits, so this is a length error even
    // though the buffer holds 4 values.
    EXPECT_EQ(message(pts, uint64_t{1} << 33, uint64_t{1} << 32), "length:landmark point buffer size overflows");
    EXPECT_EQ(message(pts, 1, 3), "invalid:landmark point buffer size does not match point count");
    const std::vector<double> bad{0.0, std::nan(""), 2.0, 3.0};
    EXPECT_EQ(message(bad, 2, 2), "invalid:landmark points must contain only finite coordinates");
    const std::vector<double> inf{0.0, kInf};
    EXPECT_EQ(message(inf, 1, 2), "invalid:landmark points must contain only finite coordinates");
}

TEST(Landmarks, GuardedDistanceSaturates) {
    const double a[2] = {0.0, 0.0}, b[2] = {3.0, 4.0}, far[2] = {1e200, 0.0}, big[2] = {1.2e154, 1.2e154};
    // Trace: 3^2 + 4^2 = 25 gives exactly 5. 1e200 squared overflows on its own. 1.2e154 squared
    // is 1.44e308, below DBL_MAX, but two of them add to 2.88e308, which passes it; both give
    // infinity.
    EXPECT_EQ(guardedDistance(a, b, 2), 5.0);
    EXPECT_EQ(guardedDistance(a, far, 2), kInf);  // a square overflows
    EXPECT_EQ(guardedDistance(a, big, 2), kInf);  // the sum would pass DBL_MAX
}
