// The register operations of each instruction set the processor runs, lane by
// lane against the scalar rules the kernels' bit-identity rests on, on the
// values where those rules bite: NaN payloads, signed zeros, infinities.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>

#include "kavil/simd/avx2.hpp"
#include "kavil/simd/avx512.hpp"
#include "kavil/simd/sse2.hpp"

namespace {

// One register of AVX-512 floats; a whole number of registers for every set.
constexpr size_t kPairs = 16;

template <typename T>
struct Pairs {
    std::array<T, kPairs> a, b;
};

template <typename T>
struct Lanes {
    std::array<T, kPairs> add, sub, mul, div, sqrt, abs, neg, min, max, select, zero;
    std::array<bool, kPairs> eq, le, notFinite, eitherNotFinite;
};

}  // namespace

namespace sse2 {
template <typename T>
using Ops = kavil::simd::sse2::Ops<T>;
#include "registers_body.inc"
}  // namespace sse2

KAVIL_AVX2_BEGIN
namespace avx2 {
template <typename T>
using Ops = kavil::simd::avx2::Ops<T>;
#include "registers_body.inc"
}  // namespace avx2
KAVIL_AVX2_END

KAVIL_AVX512_BEGIN
namespace avx512 {
template <typename T>
using Ops = kavil::simd::avx512::Ops<T>;
#include "registers_body.inc"
}  // namespace avx512
KAVIL_AVX512_END

namespace {

template <typename T>
using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

template <typename T>
Bits<T> bitsOf(T x) {
    return std::bit_cast<Bits<T>>(x);
}

// Two quiet NaNs told apart by payload and sign.
template <typename T>
T nanWithPayload(int which) {
    const Bits<T> quiet = bitsOf(std::numeric_limits<T>::quiet_NaN());
    return std::bit_cast<T>(which == 0 ? quiet | 1 : (quiet | 2) ^ bitsOf(T(-0.0)));
}

template <typename T>
Pairs<T> table() {
    using L = std::numeric_limits<T>;
    const T nan1 = nanWithPayload<T>(0), nan2 = nanWithPayload<T>(1);
    return {{T(1), T(2), T(-0.0), T(0), nan1, T(1), nan1, L::infinity(), -L::infinity(), L::max(), -L::max(),
             L::denorm_min(), T(-3), T(2.5), T(-1), nan2},
            {T(2), T(1), T(0), T(-0.0), T(1), nan2, nan2, -L::infinity(), T(3), L::max(), T(1), T(0), T(3), T(2.5),
             T(0.5), nan2}};
}

// Arithmetic: the same bits, or NaN for NaN (a NaN from two NaN operands may
// carry either payload, by the order the compiler put the scalar operands in).
template <typename T>
void expectSame(T want, T got, const std::string& what) {
    if (std::isnan(want) && std::isnan(got)) return;
    EXPECT_EQ(bitsOf(want), bitsOf(got)) << what << ": want " << want << ", got " << got;
}

// Selections and sign operations: exactly the bits of the operand they pick.
template <typename T>
void expectBits(T want, T got, const std::string& what) {
    EXPECT_EQ(bitsOf(want), bitsOf(got)) << what << ": want " << want << ", got " << got;
}

template <typename T>
void checkLanes(const Lanes<T>& got, size_t lanes) {
    const Pairs<T> in = table<T>();
    for (size_t i = 0; i < kPairs; ++i) {
        const T a = in.a[i], b = in.b[i];
        const std::string at = "pair " + std::to_string(i) + " (lane " + std::to_string(i % lanes) + ")";
        expectSame(a + b, got.add[i], "add " + at);
        expectSame(a - b, got.sub[i], "sub " + at);
        expectSame(a * b, got.mul[i], "mul " + at);
        expectSame(a / b, got.div[i], "div " + at);
        expectSame(std::sqrt(a), got.sqrt[i], "sqrt " + at);
        expectBits(std::copysign(a, T(1)), got.abs[i], "abs " + at);
        expectBits(-a, got.neg[i], "neg " + at);
        expectBits(a < b ? a : b, got.min[i], "min " + at);
        expectBits(a > b ? a : b, got.max[i], "max " + at);
        expectBits(a == b ? a : T(7), got.select[i], "select " + at);
        expectBits(T(0), got.zero[i], "zero " + at);
        EXPECT_EQ(a == b, got.eq[i]) << "eq " << at;
        EXPECT_EQ(a <= b, got.le[i]) << "le " << at;
        EXPECT_EQ(!std::isfinite(a), got.notFinite[i]) << "notFinite " << at;
        EXPECT_EQ(!std::isfinite(a) || !std::isfinite(b), got.eitherNotFinite[i]) << "orMask " << at;
    }
}

struct Set {
    const char* name;
    bool (*runs)();  // whether this processor runs the set
    Lanes<float> (*applyF)(const Pairs<float>&);
    Lanes<double> (*applyD)(const Pairs<double>&);
    size_t (*lanesF)();
    size_t (*lanesD)();
    size_t wantLanesF, wantLanesD;
};

const Set kSets[] = {
    {"sse2", [] { return true; }, sse2::applyF, sse2::applyD, sse2::lanesF, sse2::lanesD, 4, 2},
    {"avx2", [] { return __builtin_cpu_supports("avx2") != 0; }, avx2::applyF, avx2::applyD, avx2::lanesF,
     avx2::lanesD, 8, 4},
    {"avx512", [] { return __builtin_cpu_supports("avx512f") != 0; }, avx512::applyF, avx512::applyD,
     avx512::lanesF, avx512::lanesD, 16, 8},
};

void PrintTo(const Set& s, std::ostream* os) { *os << s.name; }

class Registers : public ::testing::TestWithParam<Set> {};

TEST_P(Registers, FloatLanesFollowTheScalarRules) {
    const Set& s = GetParam();
    if (!s.runs()) GTEST_SKIP() << s.name << " not run by this processor";
    ASSERT_EQ(s.lanesF(), s.wantLanesF);
    checkLanes(s.applyF(table<float>()), s.wantLanesF);
}

TEST_P(Registers, DoubleLanesFollowTheScalarRules) {
    const Set& s = GetParam();
    if (!s.runs()) GTEST_SKIP() << s.name << " not run by this processor";
    ASSERT_EQ(s.lanesD(), s.wantLanesD);
    checkLanes(s.applyD(table<double>()), s.wantLanesD);
}

INSTANTIATE_TEST_SUITE_P(Sets, Registers, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<Set>& info) { return std::string(info.param.name); });

}  // namespace
