#pragma once
// Element-wise stalk operations over each stalk's valid length, in single
// precision.  A written argument may be the same object as a read one: the
// new stalk is complete before it replaces the result.
#include "kavil/sheaf/stalk_data.hpp"

namespace kavil::sheaf::parallel {

class SIMDStalkOperations {
public:
    SIMDStalkOperations() = delete;

    // result keeps its id; its dimension becomes n = min(valid lengths) and
    // its values the n sums.
    static void addStalks(const StalkData& a, const StalkData& b, StalkData& result);
    // result keeps its id and gets the valid length of stalk, scaled.
    static void scaleStalk(const StalkData& stalk, float scalar, StalkData& result);
    // One sequential float accumulator, exactly the plain loop.
    static float dotProduct(const StalkData& a, const StalkData& b);
    // Scales the valid values by 1 / norm when the norm exceeds 1e-8, keeping
    // only those; otherwise the stalk is left as it is.
    static void normalizeStalk(StalkData& stalk);
};

}  // namespace kavil::sheaf::parallel
