// Every slot of the kernel table against a plain sequential loop written
// here (maximum and minimum against answers worked out by hand), compared bit
// for bit: special values (NaN, signed zeros, infinities, subnormals) in the
// inputs, lengths around the vector steps, and aliased or overlapping arrays.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kavil/vector_ops/vector_ops.hpp"

using kavil::vector_ops::getVectorOps;
using kavil::vector_ops::VectorOps;

namespace {

// Lengths around multiples of 4, 8 and 16, so each kernel's vector loop and scalar tail are both
// run, including empty input.
const std::vector<size_t> kLengths = {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 33};
// Shift of the second array against the first, in elements, inside one buffer.
const std::vector<long> kShifts = {-5, -3, -1, 0, 1, 2, 3, 9};
// Margin on each side of the working range: larger than every magnitude in kShifts, so shifted
// arrays stay inside the buffer; since the whole buffer is compared, a write outside the range is
// caught.
constexpr size_t kPad = 12;

template <typename T>
std::vector<T> specials() {
    using L = std::numeric_limits<T>;
    // NaNs of both signs, signed zeros, infinities, the smallest subnormal, a subnormal below min,
    // the extreme finite values and two plain numbers.
    return {L::quiet_NaN(), -L::quiet_NaN(), T(0), -T(0), L::infinity(), -L::infinity(),
            L::denorm_min(), -L::denorm_min(), L::min() / T(4), L::max(), -L::max(), T(1), T(-2)};
}

// Mostly ordinary values with special ones at seeded places.
template <typename T>
std::vector<T> values(size_t n, unsigned seed, bool withSpecials = true, T lo = T(-3), T hi = T(3)) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    const auto sp = specials<T>();
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) {
        // About one element in four is taken from specials; the rest are uniform in [lo, hi),
        // drawn as double and then rounded to T.
        if (withSpecials && gen() % 4 == 0)
            v[i] = sp[gen() % sp.size()];
        else
            v[i] = static_cast<T>(u(gen));
    }
    return v;
}

template <typename T>
bool sameBits(T a, T b) {
    // Bitwise comparison, so +0 and -0 differ and NaNs must share sign and payload.
    if constexpr (sizeof(T) == 8)
        return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    else
        return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Where two NaN operands meet in an addition or multiplication, x86 keeps the
// payload of the first operand and C++ leaves the operand order to the
// compiler, so the plain loop itself has no defined NaN payload there.  Those
// slots are compared with every NaN alike; all other bits must match.
enum class Nan { Exact, AnyPayload };

template <typename T>
bool sameValue(T a, T b, Nan mode) {
    // In AnyPayload mode any NaN matches any other NaN, whatever its sign or payload; everything
    // else still needs identical bits.
    if (mode == Nan::AnyPayload && std::isnan(a) && std::isnan(b)) return true;
    return sameBits(a, b);
}

template <typename T>
::testing::AssertionResult sameArrays(const std::vector<T>& got, const std::vector<T>& want, Nan mode = Nan::Exact) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "size differs";
    for (size_t i = 0; i < got.size(); ++i)
        if (!sameValue(got[i], want[i], mode))
            return ::testing::AssertionFailure() << "element " << i << ": got " << got[i] << " want " << want[i];
    return ::testing::AssertionSuccess();
}

// Defined first so that it runs before any other test fills the table.
TEST(VectorOpsTable, ConcurrentFirstUseSeesOneFilledTable) {
    std::vector<std::thread> threads;
    std::vector<const VectorOps*> seen(8, nullptr);
    std::atomic<bool> go{false};
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            const VectorOps& ops = getVectorOps();
            const double a[] = {1, 2, 3};
            if (ops.sumF64(a, 3) == 6.0) seen[t] = &ops;
        });
    go = true;
    for (auto& th : threads) th.join();
    for (const VectorOps* p : seen) EXPECT_EQ(p, &getVectorOps());
}

std::string where(size_t n, long shift) {
    return "n=" + std::to_string(n) + " shift=" + std::to_string(shift);
}

// ---------------------------------------------------------------- two arrays

template <typename T>
using BinarySlot = void (*)(T*, const T*, size_t);

template <typename T>
struct BinaryCase {
    const char* name;
    // Pointer to a function-pointer field of VectorOps, called as (ops.*(c.slot))(a, b, n); the
    // kernel overwrites a with the result.
    BinarySlot<T> VectorOps::*slot;
    std::function<T(T, T)> ref;
    Nan nan = Nan::AnyPayload;
};

template <typename T>
std::vector<BinaryCase<T>> binaryCases();

template <>
std::vector<BinaryCase<double>> binaryCases() {
    // References apply one operator per element in index order; min and max use a strict
    // comparison, so when either operand is NaN or the two compare equal, b is taken.
    return {{"addF64", &VectorOps::addF64, [](double a, double b) { return a + b; }},
            {"subF64", &VectorOps::subF64, [](double a, double b) { return a - b; }},
            {"mulF64", &VectorOps::mulF64, [](double a, double b) { return a * b; }},
            {"elementMinF64", &VectorOps::elementMinF64, [](double a, double b) { return a < b ? a : b; }, Nan::Exact},
            {"elementMaxF64", &VectorOps::elementMaxF64, [](double a, double b) { return a > b ? a : b; }, Nan::Exact}};
}

template <>
std::vector<BinaryCase<float>> binaryCases() {
    auto add = [](float a, float b) { return a + b; };
    auto sub = [](float a, float b) { return a - b; };
    auto mul = [](float a, float b) { return a * b; };
    auto mn = [](float a, float b) { return a < b ? a : b; };
    auto mx = [](float a, float b) { return a > b ? a : b; };
    const Nan sel = Nan::Exact;  // selections move values, they compute none
    return {{"addF32", &VectorOps::addF32, add},
            {"subF32", &VectorOps::subF32, sub},
            {"mulF32", &VectorOps::mulF32, mul},
            {"elementMinF32", &VectorOps::elementMinF32, mn, sel},
            {"elementMaxF32", &VectorOps::elementMaxF32, mx, sel},
            {"addF32B", &VectorOps::addF32B, add},
            {"subF32B", &VectorOps::subF32B, sub},
            {"mulF32B", &VectorOps::mulF32B, mul},
            {"elementMinF32B", &VectorOps::elementMinF32B, mn, sel},
            {"elementMaxF32B", &VectorOps::elementMaxF32B, mx, sel}};
}

template <typename T>
void checkBinarySlots() {
    const VectorOps& ops = getVectorOps();
    for (const auto& c : binaryCases<T>()) {
        for (size_t n : kLengths) {
            for (long shift : kShifts) {
                const size_t size = n + 2 * kPad;
                // Seeds depend on n and shift so each case gets its own data; the same init fills
                // both the kernel's copy and the reference copy.
                const auto init = values<T>(size, static_cast<unsigned>(n * 31 + shift + 7));
                std::vector<T> got = init, want = init;
                // a at kPad, b shifted inside the same buffer: shift 0 is full aliasing.
                (ops.*(c.slot))(got.data() + kPad, got.data() + kPad + shift, n);
                T* a = want.data() + kPad;
                const T* b = want.data() + kPad + shift;
                // The reference reads b after earlier elements of a are written, so with a
                // positive shift it sees values already updated; the kernel must give the same
                // result as this forward loop.
                for (size_t i = 0; i < n; ++i) a[i] = c.ref(a[i], b[i]);
                // Whole buffers are compared, so the padding must also be unchanged.
                EXPECT_TRUE(sameArrays(got, want, c.nan)) << c.name << " " << where(n, shift);
            }
            // Disjoint arrays.
            auto a0 = values<T>(n, static_cast<unsigned>(n + 100));
            auto b0 = values<T>(n, static_cast<unsigned>(n + 200));
            std::vector<T> got = a0, want = a0;
            (ops.*(c.slot))(got.data(), b0.data(), n);
            for (size_t i = 0; i < n; ++i) want[i] = c.ref(want[i], b0[i]);
            EXPECT_TRUE(sameArrays(got, want, c.nan)) << c.name << " disjoint n=" << n;
        }
    }
}

TEST(VectorOpsBinary, Float64MatchesPlainLoop) { checkBinarySlots<double>(); }
TEST(VectorOpsBinary, Float32MatchesPlainLoop) { checkBinarySlots<float>(); }

// ------------------------------------------------------- axpy and multiply-add

template <typename T>
void checkAxpy(void (*slot)(T, const T*, T*, size_t), const char* name) {
    // -0 alpha makes products of finite x signed zeros, NaN poisons every element, and infinity
    // gives NaN wherever x is zero.
    for (T alpha : {T(1.5), T(-0.0), std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity()}) {
        for (size_t n : kLengths) {
            for (long shift : kShifts) {
                const auto init = values<T>(n + 2 * kPad, static_cast<unsigned>(n * 7 + shift + 3));
                std::vector<T> got = init, want = init;
                // y at kPad, x shifted.
                slot(alpha, got.data() + kPad + shift, got.data() + kPad, n);
                const T* x = want.data() + kPad + shift;
                T* y = want.data() + kPad;
                // Product and sum are rounded separately, so a kernel that fuses them would differ
                // in the last bit.
                for (size_t i = 0; i < n; ++i) y[i] = alpha * x[i] + y[i];
                EXPECT_TRUE(sameArrays(got, want, Nan::AnyPayload)) << name << " alpha=" << alpha << " " << where(n, shift);
            }
        }
    }
}

template <typename T>
void checkFma(void (*slot)(const T*, const T*, T*, size_t), const char* name) {
    for (size_t n : kLengths) {
        for (long sa : kShifts) {
            // b is shifted by a second, smaller set of offsets, so a and b overlap each other and
            // c in different ways.
            for (long sb : {long(-2), long(0), long(4)}) {
                const auto init = values<T>(n + 2 * kPad, static_cast<unsigned>(n * 13 + sa * 5 + sb));
                std::vector<T> got = init, want = init;
                slot(got.data() + kPad + sa, got.data() + kPad + sb, got.data() + kPad, n);
                const T* a = want.data() + kPad + sa;
                const T* b = want.data() + kPad + sb;
                T* c = want.data() + kPad;
                // As in axpy, forward order with separate rounding; c is both read and written,
                // and a or b may point into it.
                for (size_t i = 0; i < n; ++i) c[i] = a[i] * b[i] + c[i];
                EXPECT_TRUE(sameArrays(got, want, Nan::AnyPayload)) << name << " " << where(n, sa) << " shiftB=" << sb;
            }
        }
    }
}

TEST(VectorOpsAxpyFma, AllSetsMatchPlainLoop) {
    const VectorOps& ops = getVectorOps();
    checkAxpy<double>(ops.axpyF64, "axpyF64");
    checkAxpy<float>(ops.axpyF32, "axpyF32");
    checkAxpy<float>(ops.axpyF32B, "axpyF32B");
    checkFma<double>(ops.fmaF64, "fmaF64");
    checkFma<float>(ops.fmaF32, "fmaF32");
    checkFma<float>(ops.fmaF32B, "fmaF32B");
}

TEST(VectorOpsBinary, ASingleNaNOperandKeepsItsPayload) {
    const VectorOps& ops = getVectorOps();
    // Bit pattern with sign, quiet bit and a payload; its value is never decoded, only compared
    // whole.
    const float payload = std::bit_cast<float>(0xFFC12345u);  // negative quiet NaN with a payload
    for (size_t n : {size_t(3), size_t(16), size_t(21)}) {
        std::vector<float> a(n, 1.5f), b(n, 2.0f);
        // The NaN in a meets an ordinary b and the NaN in b meets an ordinary a, so either operand
        // order must pass its payload through unchanged; lengths 3, 16 and 21 put the NaNs in tail
        // and vector positions.
        a[n - 1] = payload;
        b[0] = payload;
        ops.addF32(a.data(), b.data(), n);
        EXPECT_EQ(std::bit_cast<uint32_t>(a[0]), 0xFFC12345u);
        EXPECT_EQ(std::bit_cast<uint32_t>(a[n - 1]), 0xFFC12345u);
        EXPECT_EQ(a[1], 3.5f);
    }
}

TEST(VectorOpsAxpyFma, ProductIsRoundedBeforeTheSum) {
    // 1 + 2^-27 squared needs 55 bits; a fused multiply-add would keep the
    // low bit that separate rounding drops.
    const double a = 1.0 + std::ldexp(1.0, -27);
    // a*a = 1 + 2^-26 + 2^-54 rounds to 1 + 2^-26, so each element must be exactly 2^-26; a fused
    // operation would give 2^-26 + 2^-54. Seventeen elements cover both vector and tail code.
    std::vector<double> x(17, a), c(17, -1.0);
    getVectorOps().fmaF64(x.data(), x.data(), c.data(), 17);
    for (double v : c) EXPECT_EQ(v, (a * a) - 1.0);
    EXPECT_EQ(c[0], std::ldexp(1.0, -26));
}

// --------------------------------------------------------------- one array

template <typename T>
struct UnaryCase {
    const char* name;
    // Wraps the slot call so scale and clamp can carry their extra arguments in captures.
    std::function<void(const VectorOps&, T*, size_t)> call;
    std::function<T(T)> ref;
    Nan nan = Nan::Exact;  // one operand per element: NaN bits are defined
};

template <typename T>
std::vector<UnaryCase<T>> unaryCases(bool secondSet) {
    using L = std::numeric_limits<T>;
    std::vector<UnaryCase<T>> out;
    auto clampRef = [](T x, T lo, T hi) {
        // A NaN x passes both tests unchanged, a NaN lo never applies, and with lo above hi every
        // x ends at hi: for lo 5, hi 3, 7 and -100 both become 3.
        if (lo > x) x = lo;
        if (x > hi) x = hi;
        return x;
    };
    auto add = [&](const char* name, auto slotFn, std::function<T(T)> ref) {
        // A scale factor is a second operand.
        const Nan mode = std::string(name).rfind("scale", 0) == 0 ? Nan::AnyPayload : Nan::Exact;
        out.push_back({name, slotFn, ref, mode});
    };
    // copysign with 1 clears the sign bit even of NaN and -0.
    auto absRef = [](T x) { return std::copysign(x, T(1)); };
    auto negRef = [](T x) { return -x; };
    auto sqrtRef = [](T x) { return std::sqrt(x); };
    auto expRef = [](T x) { return std::exp(x); };
    auto logRef = [](T x) { return std::log(x); };
    auto tanhRef = [](T x) { return std::tanh(x); };
    // The kernels must match these std::math formulas bit for bit, so sigmoid has to be computed
    // as 1 / (exp(-x) + 1) in this order.
    auto sigRef = [](T x) { return T(1) / (std::exp(-x) + T(1)); };
    // -0 < 0 is false, so -0 stays -0, and a NaN also stays, as the edge test below shows.
    auto reluRef = [](T x) { return x < T(0) ? T(0) : x; };
    if constexpr (std::is_same_v<T, double>) {
        add("absF64", [](const VectorOps& o, T* a, size_t n) { o.absF64(a, n); }, absRef);
        add("negF64", [](const VectorOps& o, T* a, size_t n) { o.negF64(a, n); }, negRef);
        add("sqrtF64", [](const VectorOps& o, T* a, size_t n) { o.sqrtF64(a, n); }, sqrtRef);
        add("expF64", [](const VectorOps& o, T* a, size_t n) { o.expF64(a, n); }, expRef);
        add("logF64", [](const VectorOps& o, T* a, size_t n) { o.logF64(a, n); }, logRef);
        add("reluF64", [](const VectorOps& o, T* a, size_t n) { o.reluF64(a, n); }, reluRef);
        add("sigmoidF64", [](const VectorOps& o, T* a, size_t n) { o.sigmoidF64(a, n); }, sigRef);
        add("tanhF64", [](const VectorOps& o, T* a, size_t n) { o.tanhF64(a, n); }, tanhRef);
        // Scale factors include -0, infinity and NaN, so 0 * infinity and sign-of-zero products
        // are covered.
        for (T s : {T(0.75), T(-0.0), L::infinity(), L::quiet_NaN()})
            add("scaleF64", [s](const VectorOps& o, T* a, size_t n) { o.scaleF64(a, s, n); },
                [s](T x) { return s * x; });
        // Bounds cover normal, reversed, two signed zeros and a NaN lower bound; the init-captures
        // copy the structured bindings into each closure.
        for (auto [lo, hi] : {std::pair<T, T>{-1, 2}, {5, 3}, {-0.0, 0.0}, {L::quiet_NaN(), 1}})
            add("clampF64", [lo = lo, hi = hi](const VectorOps& o, T* a, size_t n) { o.clampF64(a, lo, hi, n); },
                [=, lo = lo, hi = hi](T x) { return clampRef(x, lo, hi); });
    } else if (!secondSet) {
        add("absF32", [](const VectorOps& o, T* a, size_t n) { o.absF32(a, n); }, absRef);
        add("negF32", [](const VectorOps& o, T* a, size_t n) { o.negF32(a, n); }, negRef);
        add("sqrtF32", [](const VectorOps& o, T* a, size_t n) { o.sqrtF32(a, n); }, sqrtRef);
        add("expF32", [](const VectorOps& o, T* a, size_t n) { o.expF32(a, n); }, expRef);
        add("logF32", [](const VectorOps& o, T* a, size_t n) { o.logF32(a, n); }, logRef);
        add("reluF32", [](const VectorOps& o, T* a, size_t n) { o.reluF32(a, n); }, reluRef);
        add("sigmoidF32", [](const VectorOps& o, T* a, size_t n) { o.sigmoidF32(a, n); }, sigRef);
        add("tanhF32", [](const VectorOps& o, T* a, size_t n) { o.tanhF32(a, n); }, tanhRef);
        for (T s : {T(0.75), T(-0.0), L::infinity(), L::quiet_NaN()})
            add("scaleF32", [s](const VectorOps& o, T* a, size_t n) { o.scaleF32(a, s, n); },
                [s](T x) { return s * x; });
        for (auto [lo, hi] : {std::pair<T, T>{-1, 2}, {5, 3}, {-0.0f, 0.0f}, {L::quiet_NaN(), 1}})
            add("clampF32", [lo = lo, hi = hi](const VectorOps& o, T* a, size_t n) { o.clampF32(a, lo, hi, n); },
                [=, lo = lo, hi = hi](T x) { return clampRef(x, lo, hi); });
    } else {
        add("absF32B", [](const VectorOps& o, T* a, size_t n) { o.absF32B(a, n); }, absRef);
        add("negF32B", [](const VectorOps& o, T* a, size_t n) { o.negF32B(a, n); }, negRef);
        add("sqrtF32B", [](const VectorOps& o, T* a, size_t n) { o.sqrtF32B(a, n); }, sqrtRef);
        add("expF32B", [](const VectorOps& o, T* a, size_t n) { o.expF32B(a, n); }, expRef);
        add("logF32B", [](const VectorOps& o, T* a, size_t n) { o.logF32B(a, n); }, logRef);
        add("reluF32B", [](const VectorOps& o, T* a, size_t n) { o.reluF32B(a, n); }, reluRef);
        add("sigmoidF32B", [](const VectorOps& o, T* a, size_t n) { o.sigmoidF32B(a, n); }, sigRef);
        add("tanhF32B", [](const VectorOps& o, T* a, size_t n) { o.tanhF32B(a, n); }, tanhRef);
        for (T s : {T(0.75), T(-0.0), L::infinity(), L::quiet_NaN()})
            add("scaleF32B", [s](const VectorOps& o, T* a, size_t n) { o.scaleF32B(a, s, n); },
                [s](T x) { return s * x; });
        for (auto [lo, hi] : {std::pair<T, T>{-1, 2}, {5, 3}, {-0.0f, 0.0f}, {L::quiet_NaN(), 1}})
            add("clampF32B", [lo = lo, hi = hi](const VectorOps& o, T* a, size_t n) { o.clampF32B(a, lo, hi, n); },
                [=, lo = lo, hi = hi](T x) { return clampRef(x, lo, hi); });
    }
    return out;
}

template <typename T>
void checkUnarySlots(bool secondSet) {
    const VectorOps& ops = getVectorOps();
    for (const auto& c : unaryCases<T>(secondSet)) {
        for (size_t n : kLengths) {
            for (unsigned seed : {1u, 2u}) {
                const auto init = values<T>(n + 2 * kPad, static_cast<unsigned>(n * 3 + seed));
                std::vector<T> got = init, want = init;
                c.call(ops, got.data() + kPad, n);
                // The reference touches only indices kPad..kPad+n-1, so any change in the padding
                // shows as a mismatch.
                for (size_t i = 0; i < n; ++i) want[kPad + i] = c.ref(want[kPad + i]);
                EXPECT_TRUE(sameArrays(got, want, c.nan)) << c.name << " n=" << n;
            }
        }
    }
}

TEST(VectorOpsUnary, Float64MatchesPlainLoop) { checkUnarySlots<double>(false); }
TEST(VectorOpsUnary, Float32MatchesPlainLoop) { checkUnarySlots<float>(false); }
TEST(VectorOpsUnary, SecondFloat32SetMatchesPlainLoop) { checkUnarySlots<float>(true); }

TEST(VectorOpsUnary, ReluAndSignEdgeValues) {
    const VectorOps& ops = getVectorOps();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> a = {-0.0, nan, -2.0, 3.0};
    ops.reluF64(a.data(), a.size());
    // relu keeps -0 as -0, passes NaN through and makes -2 a positive zero.
    EXPECT_TRUE(std::signbit(a[0]) && a[0] == 0.0);
    EXPECT_TRUE(std::isnan(a[1]));
    EXPECT_TRUE(a[2] == 0.0 && !std::signbit(a[2]));
    EXPECT_EQ(a[3], 3.0);

    std::vector<double> z = {0.0, nan};
    ops.negF64(z.data(), 2);
    EXPECT_TRUE(std::signbit(z[0]) && z[0] == 0.0);
    EXPECT_TRUE(std::isnan(z[1]) && std::signbit(z[1]));

    std::vector<double> c(20, 7.0);
    c[3] = -100.0;
    // lo 5 above hi 3: every element, 7 and -100 alike, becomes hi.
    ops.clampF64(c.data(), 5.0, 3.0, c.size());
    for (double v : c) EXPECT_EQ(v, 3.0);

    std::vector<double> r = {-1.0};
    ops.sqrtF64(r.data(), 1);
    EXPECT_TRUE(std::isnan(r[0]));
}

// -------------------------------------------------------------- reductions

template <typename T>
T refSum(const T* a, size_t n) {
    T s = 0;
    // Strict index order from +0, so the kernel must keep the same order of additions; an empty
    // array sums to 0 and all -0 inputs give +0.
    for (size_t i = 0; i < n; ++i) s = s + a[i];
    return s;
}
template <typename T>
T refDot(const T* a, const T* b, size_t n) {
    T s = 0;
    for (size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
}
template <typename T>
T refSq(const T* a, const T* b, size_t n) {
    T s = 0;
    for (size_t i = 0; i < n; ++i) s = s + (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}

// Sums of products: bitwise, NaN payloads aside (see Nan).
template <typename T>
bool sameSum(T a, T b) {
    // Reductions multiply or add pairs of operands, so NaN payloads are not defined by the plain
    // loop either.
    return sameValue(a, b, Nan::AnyPayload);
}

template <typename T>
struct ReductionSet {
    T (*sum)(const T*, size_t);
    T (*dot)(const T*, const T*, size_t);
    T (*norm)(const T*, size_t);
    T (*sq)(const T*, const T*, size_t);
    const char* name;
};

template <typename T>
void checkReductions(const ReductionSet<T>& r) {
    for (size_t n : kLengths) {
        for (bool sp : {false, true}) {
            for (unsigned seed : {11u, 12u, 13u}) {
                const auto a = values<T>(n, seed + static_cast<unsigned>(n), sp);
                const auto b = values<T>(n, seed + 50 + static_cast<unsigned>(n), sp);
                const std::string at = std::string(r.name) + " n=" + std::to_string(n) + (sp ? " specials" : "");
                EXPECT_TRUE(sameSum(r.sum(a.data(), n), refSum(a.data(), n))) << "sum " << at;
                EXPECT_TRUE(sameSum(r.dot(a.data(), b.data(), n), refDot(a.data(), b.data(), n))) << "dot " << at;
                EXPECT_TRUE(sameSum(r.dot(a.data(), a.data(), n), refDot(a.data(), a.data(), n))) << "dot aa " << at;
                // The norm must equal the square root of the sequential dot of a with itself.
                EXPECT_TRUE(sameSum(r.norm(a.data(), n), std::sqrt(refDot(a.data(), a.data(), n)))) << "norm " << at;
                EXPECT_TRUE(sameSum(r.sq(a.data(), b.data(), n), refSq(a.data(), b.data(), n))) << "sq " << at;
            }
        }
    }
}

TEST(VectorOpsReductions, AllSetsMatchPlainLoop) {
    const VectorOps& o = getVectorOps();
    checkReductions<double>({o.sumF64, o.dotF64, o.normF64, o.squaredDistanceF64, "F64"});
    checkReductions<float>({o.sumF32, o.dotF32, o.normF32, o.squaredDistanceF32, "F32"});
    checkReductions<float>({o.sumF32B, o.dotF32B, o.normF32B, o.squaredDistanceF32B, "F32B"});
}

// Maximum and minimum against answers worked out by hand.  The running value
// starts at a[0] and only a strictly larger (smaller) element replaces it: a
// NaN at index 0 is the answer, a NaN later is never taken, and of equal
// values, -0 and +0 among them, the first stays.

template <typename T>
struct ExtremeSlots {
    T (*max)(const T*, size_t);
    T (*min)(const T*, size_t);
    const char* name;
};

template <typename T>
::testing::AssertionResult extremesAre(const ExtremeSlots<T>& r, const std::vector<T>& a, T max, T min) {
    // max and min are both checked bitwise, so a NaN answer must keep its sign and a zero answer
    // its sign.
    const T gotMax = r.max(a.data(), a.size()), gotMin = r.min(a.data(), a.size());
    if (sameBits(gotMax, max) && sameBits(gotMin, min)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "max " << gotMax << " want " << max << ", min " << gotMin << " want "
                                         << min;
}

template <typename T>
struct ExtremesCase {
    const char* name;
    std::vector<T> a;
    T max, min;
};

template <typename T>
std::vector<ExtremesCase<T>> extremesCases() {
    using L = std::numeric_limits<T>;
    const T nan = L::quiet_NaN(), inf = L::infinity(), tiny = L::denorm_min(), big = L::max();
    return {
        {"empty", {}, 0, 0},
        {"one", {-2}, -2, -2},
        {"mixed", {1, 5, -3, 4}, 5, -3},
        {"nan_first", {nan, 5}, nan, nan},
        {"nan_inside", {5, nan, 7}, 7, 5},
        {"nan_last", {5, 3, nan}, 5, 3},
        {"negative_nan_first", {-nan, 1}, -nan, -nan},
        {"only_nans", {nan, -nan}, nan, nan},
        {"equal", {3, 3}, 3, 3},
        {"negative_zero_first", {T(-0.0), 0}, T(-0.0), T(-0.0)},
        {"positive_zero_first", {0, T(-0.0)}, 0, 0},
        {"infinities", {1, inf, -inf}, inf, -inf},
        {"subnormals", {tiny, 0, -tiny}, tiny, -tiny},
        {"range_ends", {L::min() / 4, big, -big}, big, -big},
    };
}

// One element at position p of a constant background, at every p of every
// length around the vector steps: its register and lane must not matter.
// Answers for p > 0 and for p == 0, where it is the starting value.
template <typename T>
struct PlacedOne {
    const char* name;
    T background, placed;
    // Later values hold when p > 0, First values when p == 0 and the placed value is the starting
    // value.
    T maxLater, minLater, maxFirst, minFirst;
};

template <typename T>
std::vector<PlacedOne<T>> placedOne() {
    const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
    const T negZero = T(-0.0);
    return {
        {"peak", 1, 2, 2, 1, 2, 1},
        {"trough", 1, -2, 1, -2, 1, -2},
        {"infinity", 1, inf, inf, 1, inf, 1},
        {"minus_infinity", 1, -inf, 1, -inf, 1, -inf},
        {"nan", 1, nan, 1, 1, nan, nan},
        {"negative_zero", 0, negZero, 0, 0, negZero, negZero},
        {"positive_zero", negZero, 0, negZero, negZero, 0, 0},
    };
}

// Two elements at positions 0 < p < q behind a background element at 0: a
// NaN in a lane must not hide a later extreme in that lane, and of two equal
// zeros the earlier one is the answer wherever the two fall.
template <typename T>
struct PlacedTwo {
    const char* name;
    T background, first, second;
    T max, min;
};

template <typename T>
std::vector<PlacedTwo<T>> placedTwo() {
    const T nan = std::numeric_limits<T>::quiet_NaN(), negZero = T(-0.0);
    return {
        {"nan_then_peak", 1, nan, 2, 2, 1},
        {"nan_then_trough", 1, nan, -2, 1, -2},
        {"peak_then_nan", 1, 2, nan, 2, 1},
        {"trough_then_nan", 1, -2, nan, 1, -2},
        {"zeros_above_negative_first", -1, negZero, 0, negZero, -1},
        {"zeros_above_positive_first", -1, 0, negZero, 0, -1},
        {"zeros_below_negative_first", 1, negZero, 0, 1, negZero},
        {"zeros_below_positive_first", 1, 0, negZero, 1, 0},
    };
}

template <typename T>
void checkExtremes(const ExtremeSlots<T>& r) {
    for (const auto& c : extremesCases<T>()) EXPECT_TRUE(extremesAre(r, c.a, c.max, c.min)) << r.name << " " << c.name;
    for (size_t n : kLengths) {
        for (const auto& c : placedOne<T>()) {
            // Lengths 0 and 1 are skipped, since there a placed element has no background around
            // it.
            for (size_t p = 0; n >= 2 && p < n; ++p) {
                std::vector<T> a(n, c.background);
                a[p] = c.placed;
                const bool first = p == 0;
                EXPECT_TRUE(extremesAre(r, a, first ? c.maxFirst : c.maxLater, first ? c.minFirst : c.minLater))
                    << r.name << " " << c.name << " n=" << n << " p=" << p;
            }
        }
        for (const auto& c : placedTwo<T>()) {
            // p starts at 1 so index 0 always holds the background; for n < 3 no (p, q) pair fits
            // and nothing runs.
            for (size_t p = 1; p < n; ++p) {
                for (size_t q = p + 1; q < n; ++q) {
                    std::vector<T> a(n, c.background);
                    a[p] = c.first;
                    a[q] = c.second;
                    EXPECT_TRUE(extremesAre(r, a, c.max, c.min))
                        << r.name << " " << c.name << " n=" << n << " p=" << p << " q=" << q;
                }
            }
        }
    }
}

TEST(VectorOpsReductions, MaxAndMinKnownAnswers) {
    const VectorOps& o = getVectorOps();
    checkExtremes<double>({o.maxF64, o.minF64, "F64"});
    checkExtremes<float>({o.maxF32, o.minF32, "F32"});
    checkExtremes<float>({o.maxF32B, o.minF32B, "F32B"});
}

TEST(VectorOpsReductions, EdgeValues) {
    const VectorOps& o = getVectorOps();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Null pointers with length 0 must be accepted and give 0; max and min of nothing also give 0.
    EXPECT_EQ(o.sumF64(nullptr, 0), 0.0);
    EXPECT_EQ(o.dotF64(nullptr, nullptr, 0), 0.0);
    EXPECT_EQ(o.normF64(nullptr, 0), 0.0);
    EXPECT_EQ(o.squaredDistanceF64(nullptr, nullptr, 0), 0.0);
    EXPECT_EQ(o.maxF64(nullptr, 0), 0.0);
    EXPECT_EQ(o.minF64(nullptr, 0), 0.0);
    EXPECT_EQ(o.maxF32(nullptr, 0), 0.0f);
    const double a1[] = {nan, 5.0};
    const double a2[] = {5.0, nan, 7.0};
    const double a3[] = {3.0, 3.0};
    EXPECT_TRUE(std::isnan(o.maxF64(a1, 2)));
    EXPECT_EQ(o.maxF64(a2, 3), 7.0);
    EXPECT_EQ(o.minF64(a3, 2), 3.0);
    const double z[] = {-0.0, 0.0};
    // -0 and +0 compare equal, so -0 at index 0 stays the max.
    EXPECT_TRUE(std::signbit(o.maxF64(z, 2)));  // equal values: the first stays
    // Index order: (1e16 + 1) + 1 loses both ones, 1e16 + (1 + 1) keeps them.
    const double order[] = {1e16, 1.0, 1.0, 0.0, 0.0};
    // 1e16 + 1 rounds back to 1e16, so a kernel that summed the two ones first would return 1e16 +
    // 2.
    EXPECT_EQ(o.sumF64(order, 5), 1e16);
}

TEST(VectorOpsDistances, EuclideanAndCosineFloat32) {
    const VectorOps& o = getVectorOps();
    for (size_t n : kLengths) {
        for (bool sp : {false, true}) {
            const auto a = values<float>(n, 77 + static_cast<unsigned>(n), sp);
            const auto b = values<float>(n, 88 + static_cast<unsigned>(n), sp);
            EXPECT_TRUE(sameSum(o.euclideanDistanceF32(a.data(), b.data(), n),
                                 std::sqrt(refSq(a.data(), b.data(), n))))
                << n;
            const float na = std::sqrt(refDot(a.data(), a.data(), n));
            // Norms are computed in float from the sequential dot, as the kernel is expected to.
            const float nb = std::sqrt(refDot(b.data(), b.data(), n));
            float want = 1.0f;
            // Either norm zero gives distance 1; otherwise the cosine, divided by nb * na in that
            // order, is clamped to [-1, 1] before being taken from 1.
            if (!(na == 0.0f || nb == 0.0f)) {
                float c = refDot(a.data(), b.data(), n) / (nb * na);
                if (c < -1.0f) c = -1.0f;
                if (c > 1.0f) c = 1.0f;
                want = 1.0f - c;
            }
            EXPECT_TRUE(sameSum(o.cosineDistanceF32(a.data(), b.data(), n), want)) << n;
        }
    }
    EXPECT_EQ(o.cosineDistanceF32(nullptr, nullptr, 0), 1.0f);
    const float zero[3] = {0, 0, 0}, v[3] = {1, 2, 3}, w[3] = {3.3f, 1.1f, 7.7f};
    EXPECT_EQ(o.cosineDistanceF32(zero, v, 3), 1.0f);
    EXPECT_EQ(o.cosineDistanceF32(v, zero, 3), 1.0f);
    // The clamp keeps the cosine at most 1, so identical vectors never give a negative distance
    // despite rounding.
    EXPECT_GE(o.cosineDistanceF32(w, w, 3), 0.0f);
    const float m[2] = {1, 0}, p[2] = {-1, 0};
    // Opposite vectors give cosine -1 and distance 2.
    EXPECT_EQ(o.cosineDistanceF32(m, p, 2), 2.0f);
}

// ------------------------------------------------------------------ gemv/ger

template <typename T>
using GemvSlot = void (*)(T, const T*, const T*, T, T*, size_t, size_t);
template <typename T>
using GerSlot = void (*)(T, const T*, const T*, T*, size_t, size_t);

template <typename T>
void refGemv(T alpha, const T* A, const T* x, T beta, T* y, size_t m, size_t n) {
    // beta is applied only when it is not 1, so beta 1 leaves an infinite y unchanged, while beta
    // 0 times infinity gives NaN and is not a reset.
    if (beta != T(1))
        for (size_t i = 0; i < m; ++i) y[i] = beta * y[i];
    for (size_t i = 0; i < m; ++i) {
        T s = 0;
        for (size_t j = 0; j < n; ++j) s = s + A[i * n + j] * x[j];
        // Row i of row-major A is dotted with x in order, and only the finished sum is multiplied
        // by alpha and added to y[i].
        y[i] = s * alpha + y[i];
    }
}
template <typename T>
void refGer(T alpha, const T* x, const T* y, T* A, size_t m, size_t n) {
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) A[i * n + j] = (alpha * x[i]) * y[j] + A[i * n + j];
}

template <typename T>
void checkMatrixKernels(GemvSlot<T> gemv, GerSlot<T> ger, const char* name) {
    using L = std::numeric_limits<T>;
    // Shapes include empty matrices and column counts around the vector steps.
    const std::vector<std::pair<size_t, size_t>> shapes = {{0, 0}, {0, 3}, {3, 0}, {1, 1}, {2, 3},
                                                            {4, 7}, {3, 16}, {5, 17}, {9, 33}};
    for (auto [m, n] : shapes) {
        for (bool sp : {false, true}) {
            for (T alpha : {T(1), T(-0.5)}) {
                // beta covers the skip case 1, 0, a plain scale, and NaN, which makes every y NaN.
                for (T beta : {T(1), T(0), T(2.5), L::quiet_NaN()}) {
                    // Disjoint A, x, y.
                    auto A = values<T>(m * n, static_cast<unsigned>(m * 100 + n), sp);
                    auto x = values<T>(n, static_cast<unsigned>(n + 5), sp);
                    auto y = values<T>(m, static_cast<unsigned>(m + 9), sp);
                    auto want = y;
                    gemv(alpha, A.data(), x.data(), beta, y.data(), m, n);
                    refGemv(alpha, A.data(), x.data(), beta, want.data(), m, n);
                    EXPECT_TRUE(sameArrays(y, want, Nan::AnyPayload)) << name << " gemv m=" << m << " n=" << n << " beta=" << beta;
                }
                auto A = values<T>(m * n, static_cast<unsigned>(m * 10 + n + 1), sp);
                auto x = values<T>(m, static_cast<unsigned>(m + 15), sp);
                auto y = values<T>(n, static_cast<unsigned>(n + 19), sp);
                auto want = A;
                ger(alpha, x.data(), y.data(), A.data(), m, n);
                refGer(alpha, x.data(), y.data(), want.data(), m, n);
                EXPECT_TRUE(sameArrays(A, want, Nan::AnyPayload)) << name << " ger m=" << m << " n=" << n;
            }
        }
        // Overlap: y inside A (gemv), x and y inside A (ger).
        if (m > 0 && n > 0) {
            // Room for A at kPad plus x and y placed inside or just past it, with kPad margin on
            // both sides.
            const size_t size = m * n + 2 * kPad + m + n;
            const auto init = values<T>(size, static_cast<unsigned>(m + n + 999), false);
            for (size_t off : {size_t(0), size_t(1), n / 2}) {
                auto got = init, want = init;
                // y starts one element after x inside A, and beta 2 first scales y, altering A and
                // x, before rows are read; the kernel must follow the reference's order of reads
                // and writes.
                gemv(T(0.5), got.data() + kPad, got.data() + kPad + off, T(2), got.data() + kPad + off + 1, m, n);
                refGemv(T(0.5), want.data() + kPad, want.data() + kPad + off, T(2), want.data() + kPad + off + 1, m, n);
                EXPECT_TRUE(sameArrays(got, want, Nan::AnyPayload)) << name << " gemv overlap off=" << off;
                got = init;
                want = init;
                // x and y lie inside A, so updating a row rewrites x or y elements that later rows
                // read.
                ger(T(1.5), got.data() + kPad + off, got.data() + kPad + n, got.data() + kPad, m, n);
                refGer(T(1.5), want.data() + kPad + off, want.data() + kPad + n, want.data() + kPad, m, n);
                EXPECT_TRUE(sameArrays(got, want, Nan::AnyPayload)) << name << " ger overlap off=" << off;
            }
        }
    }
}

TEST(VectorOpsMatrix, GemvAndGerMatchPlainLoop) {
    const VectorOps& o = getVectorOps();
    checkMatrixKernels<double>(o.gemvF64, o.gerF64, "F64");
    checkMatrixKernels<float>(o.gemvF32, o.gerF32, "F32");
    checkMatrixKernels<float>(o.gemvF32B, o.gerF32B, "F32B");
}

TEST(VectorOpsMatrix, GemvBetaRule) {
    const VectorOps& o = getVectorOps();
    const double inf = std::numeric_limits<double>::infinity();
    const double A[] = {1, 2, 3, 4};
    const double x[] = {1, 1};
    double y1[] = {10, 20};
    // A x = (3, 7); alpha 2 gives (6, 14), and beta 1 adds 10 and 20 for 16 and 34.
    o.gemvF64(2.0, A, x, 1.0, y1, 2, 2);  // beta 1: y + alpha * A x
    EXPECT_EQ(y1[0], 16.0);
    EXPECT_EQ(y1[1], 34.0);
    double y0[] = {inf, 1};
    // 0 * infinity is NaN and NaN + 3 stays NaN; the second row gives 0 * 1 + 7 = 7.
    o.gemvF64(1.0, A, x, 0.0, y0, 2, 2);  // beta 0 times infinity is NaN
    EXPECT_TRUE(std::isnan(y0[0]));
    EXPECT_EQ(y0[1], 7.0);
    double ys[] = {3, -4};
    // With no columns every dot is 0, so only the beta scaling shows: 3 * 0.5 and -4 * 0.5.
    o.gemvF64(1.0, A, x, 0.5, ys, 2, 0);  // n = 0: y scaled only
    EXPECT_EQ(ys[0], 1.5);
    EXPECT_EQ(ys[1], -2.0);
}

// -------------------------------------------------------------- quantisation

uint8_t refQuant(float v, float levels) {
    // The clamps use comparisons that are false for NaN, so NaN passes through and is caught after
    // the multiply.
    if (0.0f > v) v = 0.0f;
    if (1.0f < v) v = 1.0f;
    // Adding 0.5 before truncation rounds to nearest: at 8 bits, 0.5 * 255 + 0.5 = 128 exactly.
    const float t = v * levels + 0.5f;
    if (std::isnan(t)) return 0;
    return static_cast<uint8_t>(static_cast<int64_t>(t) & 0xFF);
}

TEST(VectorOpsQuantize, MatchesPlainLoopForEveryBitWidth) {
    const VectorOps& o = getVectorOps();
    for (uint32_t bits = 1; bits <= 8; ++bits) {
        // 2^bits - 1 levels: 1 for one bit, 255 for eight.
        const float levels = static_cast<float>((1u << bits) - 1u);
        for (size_t n : kLengths) {
            auto x = values<float>(n, bits * 100 + static_cast<unsigned>(n), true, -0.5f, 1.5f);
            // 0xAA and -1 fills reveal any slot the kernel fails to write.
            std::vector<uint8_t> q(n, 0xAA);
            o.quantizeU8(x.data(), n, bits, q.data());
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(q[i], refQuant(x[i], levels)) << bits << " " << x[i];
            std::vector<float> back(n, -1.0f), want(n);
            o.dequantizeU8(q.data(), n, bits, back.data());
            const float r = 1.0f / levels;
            // Dequantization multiplies by the reciprocal of levels, not divides, and the kernel
            // must match that rounding bit for bit.
            for (size_t i = 0; i < n; ++i) want[i] = static_cast<float>(q[i]) * r;
            EXPECT_TRUE(sameArrays(back, want)) << bits << " n=" << n;
        }
    }
}

TEST(VectorOpsQuantize, EdgeValues) {
    const VectorOps& o = getVectorOps();
    const float x[] = {0.5f, 1.5f, -3.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f};
    uint8_t q[6];
    o.quantizeU8(x, 6, 8, q);
    EXPECT_EQ(q[0], 128);
    EXPECT_EQ(q[1], 255);
    EXPECT_EQ(q[2], 0);
    // NaN gives 0, and 0.0 gives 0.5 before truncation, so also 0.
    EXPECT_EQ(q[3], 0);
    EXPECT_EQ(q[4], 0);
    EXPECT_EQ(q[5], 255);
    const uint8_t b[] = {255, 128};
    float d[2];
    o.dequantizeU8(b, 2, 8, d);
    EXPECT_EQ(d[0], 1.0f);
    // 128 times the rounded reciprocal of 255, which need not equal 128 / 255 rounded.
    EXPECT_EQ(d[1], 128.0f * (1.0f / 255.0f));
}

TEST(VectorOpsQuantize, OverlappingBuffersFollowTheElementOrder) {
    const VectorOps& o = getVectorOps();
    for (size_t byteOffset : {size_t(0), size_t(4), size_t(5)}) {
        std::vector<float> buf(24), ref;
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(i) / 23.0f;
        ref = buf;
        // The byte output overlaps the float input; at offset 5, byte 0 lands in float 1 before
        // float 1 is read, so only element order reproduces the reference.
        auto* qGot = reinterpret_cast<uint8_t*>(buf.data()) + byteOffset;
        auto* qWant = reinterpret_cast<uint8_t*>(ref.data()) + byteOffset;
        o.quantizeU8(buf.data(), 16, 8, qGot);
        for (size_t i = 0; i < 16; ++i) qWant[i] = refQuant(ref[i], 255.0f);
        // Bitwise compare of the whole buffer, including the floats past the first 16 and any
        // half-overwritten ones.
        EXPECT_EQ(std::memcmp(buf.data(), ref.data(), buf.size() * sizeof(float)), 0) << byteOffset;
    }
}

// --------------------------------------------------------------------- bytes

TEST(VectorOpsBytes, CopyIsAForwardLoopWhenRangesOverlap) {
    const VectorOps& o = getVectorOps();
    uint8_t b[] = {1, 2, 3, 4, 5};
    // A forward loop copies each new byte from the one just written, so all five become 1, unlike
    // memmove.
    o.copyBytes(b + 1, b, 4);
    for (uint8_t v : b) EXPECT_EQ(v, 1);
    for (size_t len : {size_t(0), size_t(3), size_t(15), size_t(16), size_t(40)}) {
        for (long shift : {-7L, -1L, 0L, 1L, 7L, 60L}) {
            std::vector<uint8_t> got(160), want;
            for (size_t i = 0; i < got.size(); ++i) got[i] = static_cast<uint8_t>(i * 7 + 3);
            want = got;
            // Destination shifted -7 to 60 bytes from the source at 40; within 160 bytes even the
            // largest case fits.
            o.copyBytes(got.data() + 40 + shift, got.data() + 40, len);
            for (size_t i = 0; i < len; ++i) want[40 + shift + i] = want[40 + i];
            EXPECT_EQ(got, want) << len << " " << shift;
        }
    }
}

TEST(VectorOpsBytes, FillUsesTheLowByte) {
    const VectorOps& o = getVectorOps();
    std::vector<uint8_t> b(20, 9);
    // Only the low byte 0x34 of the value is stored, in bytes 2..17; the bytes around them keep 9.
    o.fillBytes(b.data() + 2, 0x1234, 16);
    for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], (i >= 2 && i < 18) ? 0x34 : 9);
    // Null pointers with zero length must be accepted by both byte kernels.
    o.fillBytes(nullptr, 7, 0);
    o.copyBytes(nullptr, nullptr, 0);
}

// ------------------------------------------------- second float32 set

TEST(VectorOpsSecondSet, EverySlotGivesTheFirstSetsBits) {
    const VectorOps& o = getVectorOps();
    for (size_t n : kLengths) {
        const auto a = values<float>(n, 500 + static_cast<unsigned>(n));
        const auto b = values<float>(n, 600 + static_cast<unsigned>(n));
        auto same = [&](auto first, auto second, const char* name) {
            std::vector<float> x = a, y = a;
            first(x.data());
            second(y.data());
            // Compared exactly, so even NaN payloads from the second set must equal the first
            // set's.
            EXPECT_TRUE(sameArrays(x, y)) << name << " n=" << n;
        };
        same([&](float* p) { o.addF32(p, b.data(), n); }, [&](float* p) { o.addF32B(p, b.data(), n); }, "add");
        same([&](float* p) { o.subF32(p, b.data(), n); }, [&](float* p) { o.subF32B(p, b.data(), n); }, "sub");
        same([&](float* p) { o.mulF32(p, b.data(), n); }, [&](float* p) { o.mulF32B(p, b.data(), n); }, "mul");
        same([&](float* p) { o.scaleF32(p, 1.5f, n); }, [&](float* p) { o.scaleF32B(p, 1.5f, n); }, "scale");
        same([&](float* p) { o.axpyF32(0.5f, b.data(), p, n); }, [&](float* p) { o.axpyF32B(0.5f, b.data(), p, n); },
             "axpy");
        same([&](float* p) { o.fmaF32(b.data(), b.data(), p, n); },
             [&](float* p) { o.fmaF32B(b.data(), b.data(), p, n); }, "fma");
        same([&](float* p) { o.negF32(p, n); }, [&](float* p) { o.negF32B(p, n); }, "neg");
        same([&](float* p) { o.sqrtF32(p, n); }, [&](float* p) { o.sqrtF32B(p, n); }, "sqrt");
        same([&](float* p) { o.expF32(p, n); }, [&](float* p) { o.expF32B(p, n); }, "exp");
        same([&](float* p) { o.logF32(p, n); }, [&](float* p) { o.logF32B(p, n); }, "log");
        same([&](float* p) { o.reluF32(p, n); }, [&](float* p) { o.reluF32B(p, n); }, "relu");
        same([&](float* p) { o.sigmoidF32(p, n); }, [&](float* p) { o.sigmoidF32B(p, n); }, "sigmoid");
        same([&](float* p) { o.tanhF32(p, n); }, [&](float* p) { o.tanhF32B(p, n); }, "tanh");
        same([&](float* p) { o.absF32(p, n); }, [&](float* p) { o.absF32B(p, n); }, "abs");
        same([&](float* p) { o.elementMinF32(p, b.data(), n); }, [&](float* p) { o.elementMinF32B(p, b.data(), n); },
             "elementMin");
        same([&](float* p) { o.elementMaxF32(p, b.data(), n); }, [&](float* p) { o.elementMaxF32B(p, b.data(), n); },
             "elementMax");
        same([&](float* p) { o.clampF32(p, -1.0f, 2.0f, n); }, [&](float* p) { o.clampF32B(p, -1.0f, 2.0f, n); },
             "clamp");
        const float* pa = a.data();
        const float* pb = b.data();
        EXPECT_TRUE(sameBits(o.sumF32(pa, n), o.sumF32B(pa, n)));
        EXPECT_TRUE(sameBits(o.maxF32(pa, n), o.maxF32B(pa, n)));
        EXPECT_TRUE(sameBits(o.minF32(pa, n), o.minF32B(pa, n)));
        EXPECT_TRUE(sameBits(o.dotF32(pa, pb, n), o.dotF32B(pa, pb, n)));
        EXPECT_TRUE(sameBits(o.normF32(pa, n), o.normF32B(pa, n)));
        EXPECT_TRUE(sameBits(o.squaredDistanceF32(pa, pb, n), o.squaredDistanceF32B(pa, pb, n)));
        if (n >= 3) {
            // m rows of 3 columns take the first m values of b as y and the first 3m values of a
            // as A.
            const size_t m = n / 3, cols = 3;
            std::vector<float> y1(b.begin(), b.begin() + m), y2 = y1, A1(a.begin(), a.begin() + m * cols), A2 = A1;
            o.gemvF32(0.5f, a.data(), b.data(), 2.0f, y1.data(), m, cols);
            o.gemvF32B(0.5f, a.data(), b.data(), 2.0f, y2.data(), m, cols);
            EXPECT_TRUE(sameArrays(y1, y2)) << "gemv n=" << n;
            o.gerF32(0.5f, b.data(), b.data(), A1.data(), m, cols);
            o.gerF32B(0.5f, b.data(), b.data(), A2.data(), m, cols);
            EXPECT_TRUE(sameArrays(A1, A2)) << "ger n=" << n;
        }
    }
}

// ---------------------------------------------------------- table lifecycle

TEST(VectorOpsTable, EverySlotIsFilledAndTheTableIsShared) {
    const VectorOps& first = getVectorOps();
    EXPECT_EQ(&first, &getVectorOps());
    // Reads the table as kVectorOpsSlots consecutive function pointers and requires each to be
    // non-null.
    const auto* slots = reinterpret_cast<void (*const*)()>(&first);
    for (size_t i = 0; i < kavil::vector_ops::kVectorOpsSlots; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    kavil::vector_ops::VectorOps fresh{};
    // Filling a value-initialized table again must give a table byte-identical to the shared one.
    kavil::vector_ops::fillVectorOps(fresh);
    EXPECT_EQ(std::memcmp(&fresh, &first, sizeof(VectorOps)), 0);
}

}  // namespace
