// Stalk records built from sizes that come from Python.
#include "kavil/sheaf/stalk_data.hpp"

#include "kavil/core/allocation_guard.hpp"

namespace kavil::sheaf::parallel {

StalkData StalkData::create(int32_t stalkId, int32_t stalkDimension) {
    return guardedAllocation(static_cast<uint64_t>(std::max(stalkDimension, 0)) * sizeof(float),
                             "the stalk's value array", [&] { return StalkData(stalkId, stalkDimension); });
}

}  // namespace kavil::sheaf::parallel
