// Blocked feature vectors and their nearest centres, eight distances at a
// time, dispatched on the processor's vector instructions.
#include "kavil/anomaly/feature_blocks.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/total_order.hpp"

namespace kavil::anomaly {

namespace {

constexpr size_t kLanes = FeatureBlocks::kLanes;

// Eight lanes; the compiler maps them to whatever registers the function's
// target has (one AVX-512 register or four SSE2 ones).  Every lane runs the
// scalar sequence of operations, with no contraction.
typedef float Floats8 __attribute__((vector_size(kLanes * sizeof(float))));
typedef double Doubles8 __attribute__((vector_size(kLanes * sizeof(double))));
typedef long Longs8 __attribute__((vector_size(kLanes * sizeof(long))));

// The sums of G centres (each `length` long) against one block, in one
// sweep over its positions, each centre's sum a chain of its own so that
// the chains overlap.
template <size_t G, typename Value>
inline __attribute__((always_inline)) void sweep(const float* block, size_t length, const Value* const* centres,
                                                 Doubles8* out) {
    Doubles8 sums[G] = {};
    for (size_t p = 0; p < length; ++p) {
        Floats8 x;
        std::memcpy(&x, block + p * kLanes, sizeof x);
        const Doubles8 wide = __builtin_convertvector(x, Doubles8);
        // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
        for (size_t g = 0; g < G; ++g) {
            const Doubles8 d = wide - static_cast<double>(centres[g][p]);
            sums[g] += d * d;
        }
    }
    for (size_t g = 0; g < G; ++g) out[g] = sums[g];
}

// Keeps, lane by lane, the closer of `best` (index `index`) and `sums`
// (index c) in the NaN-last order: a number beats NaN, NaN beats nothing,
// a tie keeps the lower index, `best`.
inline __attribute__((always_inline)) void keepCloserScalar(Doubles8& best, Longs8& index, const Doubles8& sums,
                                                            long c) {
    for (size_t l = 0; l < kLanes; ++l) {
        if (nanLastLess(sums[l], best[l])) {
            best[l] = sums[l];
            index[l] = c;
        }
    }
}

inline __attribute__((always_inline, target("avx512f"))) void keepCloserAvx512(Doubles8& best, Longs8& index,
                                                                               const Doubles8& sums, long c) {
    const __m512d s = sums;
    const __m512d b = best;
    const __mmask8 closer = _mm512_cmp_pd_mask(s, b, _CMP_LT_OQ) |
                            (_mm512_cmp_pd_mask(b, b, _CMP_UNORD_Q) & _mm512_cmp_pd_mask(s, s, _CMP_ORD_Q));
    best = _mm512_mask_blend_pd(closer, b, s);
    index = (Longs8)_mm512_mask_blend_epi64(closer, (__m512i)index, _mm512_set1_epi64(c));
}

constexpr size_t kGroup = 4;

// The sums of centres first .. first + group - 1 against the block, into
// `sums`; returns the group's size.
template <typename Centre>
inline __attribute__((always_inline)) size_t groupSums(const float* block, size_t dim,
                                                       const std::vector<Centre>& centres, size_t first,
                                                       Doubles8* sums) {
    using Value = typename Centre::value_type;
    const size_t group = std::min(kGroup, centres.size() - first);
    const Value* rows[kGroup];
    size_t lengths[kGroup];
    bool sameLength = true;
    for (size_t g = 0; g < group; ++g) {
        rows[g] = centres[first + g].data();
        lengths[g] = std::min(dim, centres[first + g].size());
        sameLength = sameLength && lengths[g] == lengths[0];
    }
    if (sameLength && group == 4)
        sweep<4>(block, lengths[0], rows, sums);
    else if (sameLength && group == 3)
        sweep<3>(block, lengths[0], rows, sums);
    else if (sameLength && group == 2)
        sweep<2>(block, lengths[0], rows, sums);
    else
        for (size_t g = 0; g < group; ++g) sweep<1>(block, lengths[g], rows + g, sums + g);
    return group;
}

static_assert(sizeof(Nearest) == 2 * sizeof(double) && offsetof(Nearest, squared_distance) == sizeof(size_t));

// The lanes as (index, distance) records; a full block in two interleaved
// vector stores.
inline __attribute__((always_inline)) void store(const Doubles8& best, const Longs8& index, size_t lanes,
                                                 Nearest* out) {
    if (lanes == kLanes) {
        const Longs8 bits = (Longs8)best;
        const Longs8 low = __builtin_shufflevector(index, bits, 0, 8, 1, 9, 2, 10, 3, 11);
        const Longs8 high = __builtin_shufflevector(index, bits, 4, 12, 5, 13, 6, 14, 7, 15);
        std::memcpy(out, &low, sizeof low);
        std::memcpy(out + kLanes / 2, &high, sizeof high);
        return;
    }
    for (size_t l = 0; l < lanes; ++l) out[l] = {static_cast<size_t>(index[l]), best[l]};
}

// The two variants differ only in how they keep the closer centre; the
// loop is repeated because a function for one instruction set cannot be
// inlined into one compiled for another.
template <typename Centre>
void nearestBaseline(const float* values, size_t count, size_t dim, const std::vector<Centre>& centres, Nearest* out) {
    for (size_t b = 0; b * kLanes < count; ++b) {
        const float* block = values + b * dim * kLanes;
        Doubles8 best = {}, sums[kGroup];
        Longs8 index = {};
        for (size_t first = 0; first < centres.size(); first += kGroup) {
            const size_t group = groupSums(block, dim, centres, first, sums);
            for (size_t g = 0; g < group; ++g) {
                if (first + g == 0)
                    best = sums[g];
                else
                    keepCloserScalar(best, index, sums[g], static_cast<long>(first + g));
            }
        }
        store(best, index, std::min(kLanes, count - b * kLanes), out + b * kLanes);
    }
}

template <typename Centre>
__attribute__((target("avx512f"))) void nearestAvx512(const float* values, size_t count, size_t dim,
                                                      const std::vector<Centre>& centres, Nearest* out) {
    for (size_t b = 0; b * kLanes < count; ++b) {
        const float* block = values + b * dim * kLanes;
        Doubles8 best = {}, sums[kGroup];
        Longs8 index = {};
        for (size_t first = 0; first < centres.size(); first += kGroup) {
            const size_t group = groupSums(block, dim, centres, first, sums);
            for (size_t g = 0; g < group; ++g) {
                if (first + g == 0)
                    best = sums[g];
                else
                    keepCloserAvx512(best, index, sums[g], static_cast<long>(first + g));
            }
        }
        store(best, index, std::min(kLanes, count - b * kLanes), out + b * kLanes);
    }
}

// accumulate for vectors of D values: the running centre's sums stay in
// registers while consecutive vectors share it (regimes come in runs), so
// each addition waits only on the one before it, not on a store as well.
// Packing the D sums into vectors (GCC's straight-line vectoriser) would
// put them back in memory.
#if defined(__GNUC__) && !defined(__clang__)
#define KAVIL_SCALAR_SUMS __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define KAVIL_SCALAR_SUMS
#endif
template <size_t D>
KAVIL_SCALAR_SUMS void accumulateFixed(const float* values, size_t count, const Nearest* nearest, float* sums,
                                       uint64_t* counts) {
    if (count == 0) return;
    // Element by element (no memcpy), so that the array lives in registers.
    float running[D];
    size_t current = nearest[0].index;
    uint64_t run = 0;
#pragma GCC unroll 16
    for (size_t p = 0; p < D; ++p) running[p] = sums[current * D + p];
    for (size_t i = 0; i < count; ++i) {
        const size_t c = nearest[i].index;
        if (c != current) {
            counts[current] += run;
            run = 0;
#pragma GCC unroll 16
            for (size_t p = 0; p < D; ++p) sums[current * D + p] = running[p];
            current = c;
#pragma GCC unroll 16
            for (size_t p = 0; p < D; ++p) running[p] = sums[current * D + p];
        }
        const float* lane = values + (i / kLanes) * D * kLanes + i % kLanes;
#pragma GCC unroll 16
        for (size_t p = 0; p < D; ++p) running[p] += lane[p * kLanes];
        ++run;
    }
    counts[current] += run;
#pragma GCC unroll 16
    for (size_t p = 0; p < D; ++p) sums[current * D + p] = running[p];
}
#undef KAVIL_SCALAR_SUMS

FeatureBlocks::Isa bestIsa() {
    static const FeatureBlocks::Isa best = [] {
        if (FeatureBlocks::supported(FeatureBlocks::Isa::kAvx512)) return FeatureBlocks::Isa::kAvx512;
        return FeatureBlocks::Isa::kBaseline;
    }();
    return best;
}

template <typename Centre>
void nearestOn(FeatureBlocks::Isa isa, const float* values, size_t count, size_t dim,
               const std::vector<Centre>& centres, Nearest* out) {
    if (!FeatureBlocks::supported(isa)) throw std::invalid_argument("instruction set not supported by this processor");
    switch (isa) {
        case FeatureBlocks::Isa::kAvx512: nearestAvx512(values, count, dim, centres, out); return;
        case FeatureBlocks::Isa::kBaseline: nearestBaseline(values, count, dim, centres, out); return;
    }
}

}  // namespace

bool FeatureBlocks::supported(Isa isa) {
    switch (isa) {
        case Isa::kAvx512: return __builtin_cpu_supports("avx512f");
        case Isa::kBaseline: return true;
    }
    return false;
}

std::optional<FeatureBlocks> FeatureBlocks::of(std::span<const std::vector<float>> vectors) {
    if (vectors.empty() || vectors[0].empty()) return std::nullopt;
    const size_t dim = vectors[0].size();
    for (const std::vector<float>& v : vectors)
        if (v.size() != dim) return std::nullopt;
    const size_t blocks = (vectors.size() + kLanes - 1) / kLanes;
    const uint64_t cells = checkedMul(checkedMul(blocks, kLanes, "feature block size"), dim, "feature block size");
    FeatureBlocks result(vectors.size(), dim);
    guardedAllocation(pricedBytes(cells, sizeof(float), 0, 0), "the feature block table",
                      [&] { result.values_.assign(cells, 0.0f); });
    float* values = result.values_.data();
    for (size_t i = 0; i < vectors.size(); ++i) {
        float* block = values + (i / kLanes) * dim * kLanes + i % kLanes;
        const float* v = vectors[i].data();
        for (size_t p = 0; p < dim; ++p) block[p * kLanes] = v[p];
    }
    return result;
}

void FeatureBlocks::accumulate(const Nearest* nearest, float* sums, uint64_t* counts) const {
    switch (dim_) {
#define KAVIL_ACCUMULATE_CASE(D) \
    case D: return accumulateFixed<D>(values_.data(), count_, nearest, sums, counts);
        KAVIL_ACCUMULATE_CASE(1)
        KAVIL_ACCUMULATE_CASE(2)
        KAVIL_ACCUMULATE_CASE(3)
        KAVIL_ACCUMULATE_CASE(4)
        KAVIL_ACCUMULATE_CASE(5)
        KAVIL_ACCUMULATE_CASE(6)
        KAVIL_ACCUMULATE_CASE(7)
        KAVIL_ACCUMULATE_CASE(8)
        KAVIL_ACCUMULATE_CASE(9)
        KAVIL_ACCUMULATE_CASE(10)
        KAVIL_ACCUMULATE_CASE(11)
        KAVIL_ACCUMULATE_CASE(12)
        KAVIL_ACCUMULATE_CASE(13)
        KAVIL_ACCUMULATE_CASE(14)
        KAVIL_ACCUMULATE_CASE(15)
        KAVIL_ACCUMULATE_CASE(16)
#undef KAVIL_ACCUMULATE_CASE
        default: break;
    }
    for (size_t i = 0; i < count_; ++i) {
        const size_t c = nearest[i].index;
        ++counts[c];
        float* sum = sums + c * dim_;
        const float* lane = values_.data() + (i / kLanes) * dim_ * kLanes + i % kLanes;
        for (size_t p = 0; p < dim_; ++p) sum[p] += lane[p * kLanes];
    }
}

void FeatureBlocks::nearest(const std::vector<std::vector<double>>& centres, Nearest* out) const {
    nearest(centres, out, bestIsa());
}

void FeatureBlocks::nearest(const std::vector<std::vector<float>>& centres, Nearest* out, Isa isa) const {
    nearestOn(isa, values_.data(), count_, dim_, centres, out);
}

void FeatureBlocks::nearest(const std::vector<std::vector<double>>& centres, Nearest* out, Isa isa) const {
    nearestOn(isa, values_.data(), count_, dim_, centres, out);
}

void FeatureBlocks::nearest(const std::vector<std::vector<float>>& centres, Nearest* out, size_t first,
                            size_t count) const {
    if (first % kLanes != 0 || first > count_ || count > count_ - first)
        throw std::invalid_argument("feature block range out of bounds");
    // Block first / kLanes starts at (first / kLanes) * dim * kLanes.
    nearestOn(bestIsa(), values_.data() + first * dim_, count, dim_, centres, out);
}

}  // namespace kavil::anomaly
