#pragma once
// What each stalk of a batch receives from the other stalks of the batch
// through the registered morphisms, the contributions into one stalk summed.
#include <cstdint>
#include <memory>
#include <vector>

#include "kavil/sheaf/sparse_morphism.hpp"

namespace kavil::sheaf::morphism {

class BatchedMorphismComputer {
public:
    // Positions handled per block; values below 1 count as 1.
    explicit BatchedMorphismComputer(int32_t cacheBlockSize);
    ~BatchedMorphismComputer();
    BatchedMorphismComputer(const BatchedMorphismComputer&) = delete;
    BatchedMorphismComputer& operator=(const BatchedMorphismComputer&) = delete;

    // Validates the morphism and stores a copy under (fromStalk, toStalk),
    // replacing what was stored there.
    void addMorphism(int32_t fromStalk, int32_t toStalk, const SparseMorphism& morphism);

    // output[b] is the sum, over the stored morphisms into stalkOrder[b] whose
    // source stalk occurs in the batch, of each applied to the data at its
    // source's first position; empty where no morphism reaches.  Several
    // contributions are added in ascending (from, to) order.  Every failure,
    // std::bad_alloc for outputs beyond the process's memory included, is
    // found before any sum is built.
    void computeBatch(const std::vector<int32_t>& stalkOrder, const std::vector<std::vector<float>>& stalkData,
                      std::vector<std::vector<float>>& output) const;

    int32_t cacheBlockSize() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavil::sheaf::morphism
