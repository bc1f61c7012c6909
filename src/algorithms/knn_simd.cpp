// The tile scans and the manhattan and cosine tiles of the neighbour search
// for three instruction sets.  The SSE2 copy is the x86-64 baseline; the AVX2
// and AVX-512 copies are compiled in target regions and picked with the lane
// width of the distance tiles, only on a processor that runs them.  The
// scans differ only in how many values one comparison passes over, the tiles
// only in how many pairs one instruction serves: the result is the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "kavil/algorithms/knn.hpp"
#include "kavil/simd/avx2.hpp"
#include "kavil/simd/avx512.hpp"
#include "kavil/simd/sse2.hpp"
#include "knn_select.hpp"

namespace kavil::algorithms::knn_detail {

namespace sse2 {
using OpsF = simd::sse2::Ops<float>;
using OpsD = simd::sse2::Ops<double>;
#include "knn_simd_body.inc"
}  // namespace sse2

KAVIL_AVX2_BEGIN
namespace avx2 {
using OpsF = simd::avx2::Ops<float>;
using OpsD = simd::avx2::Ops<double>;
#include "knn_simd_body.inc"
}  // namespace avx2
KAVIL_AVX2_END

KAVIL_AVX512_BEGIN
namespace avx512 {
using OpsF = simd::avx512::Ops<float>;
using OpsD = simd::avx512::Ops<double>;
#include "knn_simd_body.inc"
}  // namespace avx512
KAVIL_AVX512_END

namespace {

lanes::Isa resolve(lanes::Isa isa) {
    return isa == lanes::Isa::Best || !lanes::isaSupported(isa) ? lanes::detectIsa() : isa;
}

}  // namespace

template <>
const SimdKernels<float>& simdKernels<float>(lanes::Isa isa) {
    static const SimdKernels<float> table[] = {
        {sse2::OpsF::kLanes, sse2::scanRowsF, sse2::scanBothF, sse2::manhattanF, sse2::cosineF},
        {avx2::OpsF::kLanes, avx2::scanRowsF, avx2::scanBothF, avx2::manhattanF, avx2::cosineF},
        {avx512::OpsF::kLanes, avx512::scanRowsF, avx512::scanBothF, avx512::manhattanF, avx512::cosineF}};
    return table[static_cast<int>(resolve(isa))];
}

template <>
const SimdKernels<double>& simdKernels<double>(lanes::Isa isa) {
    static const SimdKernels<double> table[] = {
        {sse2::OpsD::kLanes, sse2::scanRowsD, sse2::scanBothD, sse2::manhattanD, sse2::cosineD},
        {avx2::OpsD::kLanes, avx2::scanRowsD, avx2::scanBothD, avx2::manhattanD, avx2::cosineD},
        {avx512::OpsD::kLanes, avx512::scanRowsD, avx512::scanBothD, avx512::manhattanD, avx512::cosineD}};
    return table[static_cast<int>(resolve(isa))];
}

}  // namespace kavil::algorithms::knn_detail
