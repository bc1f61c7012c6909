#pragma once
// A stalk's record: its id, declared dimension and values.  The fields can be
// set independently, so the number of values need not equal the dimension;
// validLength() is what the stalk operations work on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavil::sheaf::parallel {

struct alignas(64) StalkData {
    int32_t id = 0;
    int32_t dimension = 0;
    std::vector<float> data;

    StalkData() = default;
    // A negative dimension is stored as 0; the values are that many zeros.
    StalkData(int32_t stalkId, int32_t stalkDimension)
        : id(stalkId), dimension(std::max(stalkDimension, 0)), data(static_cast<size_t>(dimension), 0.0f) {}

    // The constructor for a dimension taken from Python: the values pass the
    // allocation guard first (MemoryError instead of an overcommitted vector).
    static StalkData create(int32_t stalkId, int32_t stalkDimension);

    // min(max(dimension, 0), number of values).
    size_t validLength() const noexcept { return std::min(static_cast<size_t>(std::max(dimension, 0)), data.size()); }
};

}  // namespace kavil::sheaf::parallel
