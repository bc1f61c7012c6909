#pragma once
// Lane engine of the distance kernels: a block of rows against a block of
// columns, several columns of a row at once in vector lanes.  Each lane runs
// exactly the per-coordinate sequence of the pair kernels in
// distance_kernels.hpp, so every lane width (SSE2, AVX2, AVX-512) gives the
// same bits as the one-pair-at-a-time definitions.
#include <cstddef>
#include <cstdint>

namespace kavil::algorithms::lanes {

enum class Metric : uint8_t { Euclidean, Manhattan, Cosine, Chebyshev };

// Instruction set of the lanes.  Best picks the widest the processor runs.
enum class Isa : uint8_t { Sse2, Avx2, Avx512, Best };

// The widest instruction set this processor and operating system support.
Isa detectIsa();
bool isaSupported(Isa isa);

template <typename T>
struct TileArgs {
    const T* rows = nullptr;  // nr rows of dim values, row-major
    size_t nr = 0;
    const T* packed = nullptr;  // columns packed by pack(), `panels` panels
    size_t panels = 0;
    const T* rowNorms = nullptr;  // cosine only: nr norms
    const T* colNorms = nullptr;  // cosine only: panels * width norms, 0 for padding
    size_t dim = 0;
    T* out = nullptr;  // nr rows of panels * width values
    size_t ldo = 0;
};

template <typename T>
struct Kernels {
    Isa isa;
    size_t width;  // lanes per register; a panel holds `width` columns
    // Number of panels for nc columns (always even: the kernels take panel pairs).
    size_t panelsFor(size_t nc) const {
        const size_t p = (nc + width - 1) / width;
        return p + (p & 1);
    }
    // Whether tiles of at most `nc` columns are better filled one pair at a
    // time by the pair kernels: packed, they would take more than twice the
    // columns' own size and more than a megabyte per thread (two points of
    // millions of coordinates would pack 2 * width columns).
    bool packingWasteful(size_t nc, size_t dim) const {
        const size_t packedColumns = panelsFor(nc) * width;
        return packedColumns > 2 * nc &&
               static_cast<double>(packedColumns) * static_cast<double>(dim) * sizeof(T) > double(1 << 20);
    }
    // Transposes nc columns into panels: packed[(p * dim + k) * width + l] is
    // coordinate k of column p * width + l; padding columns are zero.
    void (*pack)(const T* cols, size_t nc, size_t dim, T* packed);
    // Fills out; returns true when any value written is not finite.
    bool (*tile)(Metric metric, const TileArgs<T>& args);
};

// Kernels for the given instruction set (Best: detectIsa()).  An unsupported
// set falls back to the widest supported one.
template <typename T>
const Kernels<T>& kernels(Isa isa = Isa::Best);

}  // namespace kavil::algorithms::lanes
