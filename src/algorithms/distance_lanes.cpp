// The lane engine for three instruction sets.  The SSE2 copy is the x86-64
// baseline; the AVX2 and AVX-512 copies are compiled in target regions and
// only called after the processor says it runs them.  All three give the same
// bits (tests compare them), since each lane performs the pair kernel's own
// operations in its own order and the build never contracts into FMA.
#include <cstddef>

#include "kavil/algorithms/distance_kernels.hpp"
#include "kavil/algorithms/distance_lanes.hpp"
#include "kavil/simd/avx2.hpp"
#include "kavil/simd/avx512.hpp"
#include "kavil/simd/sse2.hpp"

namespace kavil::algorithms::lanes {

namespace sse2 {
using OpsF = simd::sse2::Ops<float>;
using OpsD = simd::sse2::Ops<double>;
#include "distance_lanes_body.inc"
}  // namespace sse2

KAVIL_AVX2_BEGIN
namespace avx2 {
using OpsF = simd::avx2::Ops<float>;
using OpsD = simd::avx2::Ops<double>;
#include "distance_lanes_body.inc"
}  // namespace avx2
KAVIL_AVX2_END

KAVIL_AVX512_BEGIN
namespace avx512 {
using OpsF = simd::avx512::Ops<float>;
using OpsD = simd::avx512::Ops<double>;
#include "distance_lanes_body.inc"
}  // namespace avx512
KAVIL_AVX512_END

Isa detectIsa() {
    static const Isa best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return Isa::Avx512;
        if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
        return Isa::Sse2;
    }();
    return best;
}

bool isaSupported(Isa isa) {
    return isa == Isa::Best || static_cast<int>(isa) <= static_cast<int>(detectIsa());
}

template <>
const Kernels<float>& kernels<float>(Isa isa) {
    static const Kernels<float> table[] = {{Isa::Sse2, sse2::OpsF::kLanes, sse2::packF, sse2::tileF},
                                           {Isa::Avx2, avx2::OpsF::kLanes, avx2::packF, avx2::tileF},
                                           {Isa::Avx512, avx512::OpsF::kLanes, avx512::packF, avx512::tileF}};
    if (!isaSupported(isa) || isa == Isa::Best) isa = detectIsa();
    return table[static_cast<int>(isa)];
}

template <>
const Kernels<double>& kernels<double>(Isa isa) {
    static const Kernels<double> table[] = {{Isa::Sse2, sse2::OpsD::kLanes, sse2::packD, sse2::tileD},
                                            {Isa::Avx2, avx2::OpsD::kLanes, avx2::packD, avx2::tileD},
                                            {Isa::Avx512, avx512::OpsD::kLanes, avx512::packD, avx512::tileD}};
    if (!isaSupported(isa) || isa == Isa::Best) isa = detectIsa();
    return table[static_cast<int>(isa)];
}

}  // namespace kavil::algorithms::lanes
