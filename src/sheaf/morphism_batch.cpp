// Batched application of the morphisms between the stalks of a batch.
#include "kavil/sheaf/morphism_batch.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/sheaf/morphism_table.hpp"

namespace kavil::sheaf::morphism {

namespace {

// First position of each stalk id in the batch; later repeats are ignored.
std::unordered_map<int32_t, size_t> buildStalkPositionIndex(const std::vector<int32_t>& stalkOrder) {
    std::unordered_map<int32_t, size_t> index;
    index.reserve(stalkOrder.size());
    for (size_t b = 0; b < stalkOrder.size(); ++b) index.try_emplace(stalkOrder[b], b);
    return index;
}

struct Contribution {
    StalkPair key;
    const SparseMorphism* morphism;
};

// The morphisms whose source occurs in the batch, in ascending (to, from)
// order: for one target that is ascending key order, which fixes the order
// of the single-precision sum whatever the hash table's order.
std::vector<Contribution> contributionsInKeyOrder(const MorphismTable& table,
                                                  const std::unordered_map<int32_t, size_t>& positions) {
    std::vector<Contribution> found;
    for (const auto& [key, m] : table)
        if (positions.count(key.from) != 0) found.push_back({key, &m});
    std::sort(found.begin(), found.end(), [](const Contribution& a, const Contribution& b) {
        return std::pair(a.key.to, a.key.from) < std::pair(b.key.to, b.key.from);
    });
    return found;
}

// A target's run of contributions in the sorted list, and the length of
// the sum they make.
struct TargetRun {
    size_t begin = 0;
    size_t end = 0;
    uint64_t length = 0;
};

// A target's run of contributions summed into `sum`, in their order; `term`
// is scratch.
void sumRun(const TargetRun& run, const std::vector<Contribution>& contributions,
            const std::unordered_map<int32_t, size_t>& positions, const std::vector<std::vector<float>>& stalkData,
            std::vector<float>& term, std::vector<float>& sum) {
    for (size_t i = run.begin; i < run.end; ++i) {
        const SparseMorphism& m = *contributions[i].morphism;
        const std::vector<float>& source = stalkData[positions.at(contributions[i].key.from)];
        if (sum.empty()) {
            m.apply(source, sum);
            continue;
        }
        m.apply(source, term);
        if (term.size() != sum.size())
            throw std::invalid_argument("Batched morphism outputs for a stalk have inconsistent dimensions");
        for (size_t j = 0; j < sum.size(); ++j) sum[j] = sum[j] + term[j];
    }
}

}  // namespace

struct BatchedMorphismComputer::Impl {
    int32_t cacheBlockSize = 1;
    MorphismTable morphisms;
};

BatchedMorphismComputer::BatchedMorphismComputer(int32_t cacheBlockSize) : impl_(std::make_unique<Impl>()) {
    impl_->cacheBlockSize = std::max<int32_t>(cacheBlockSize, 1);
}

BatchedMorphismComputer::~BatchedMorphismComputer() = default;

int32_t BatchedMorphismComputer::cacheBlockSize() const noexcept { return impl_->cacheBlockSize; }

void BatchedMorphismComputer::addMorphism(int32_t fromStalk, int32_t toStalk, const SparseMorphism& morphism) {
    morphism.validate();
    impl_->morphisms.insert_or_assign(StalkPair{fromStalk, toStalk}, morphism);
}

void BatchedMorphismComputer::computeBatch(const std::vector<int32_t>& stalkOrder,
                                           const std::vector<std::vector<float>>& stalkData,
                                           std::vector<std::vector<float>>& output) const {
    if (stalkOrder.size() != stalkData.size()) throw std::invalid_argument("stalk_order and stalk_data sizes differ");
    const size_t n = stalkOrder.size();
    output.assign(n, {});
    const auto positions = buildStalkPositionIndex(stalkOrder);
    const std::vector<Contribution> contributions = contributionsInKeyOrder(impl_->morphisms, positions);
    std::unordered_map<int32_t, TargetRun> runs;
    for (size_t i = 0; i < contributions.size(); ++i) {
        TargetRun& run = runs.try_emplace(contributions[i].key.to, TargetRun{i, i, 0}).first->second;
        run.end = i + 1;
    }

    // Meets the failures in the order the sums below would, and sizes every
    // output, so that outputs beyond the process's memory are refused before
    // any is built.  A sum takes the length of its first non-empty term.
    uint64_t total = 0;
    for (size_t b = 0; b < n; ++b) {
        const auto it = runs.find(stalkOrder[b]);
        if (it == runs.end()) continue;
        TargetRun& run = it->second;
        if (positions.at(stalkOrder[b]) == b) {
            for (size_t i = run.begin; i < run.end; ++i) {
                const SparseMorphism& m = *contributions[i].morphism;
                m.checkInputLength(stalkData[positions.at(contributions[i].key.from)].size());
                const auto length = static_cast<uint64_t>(m.to_dim);
                if (run.length == 0)
                    run.length = length;
                else if (length != run.length)
                    throw std::invalid_argument("Batched morphism outputs for a stalk have inconsistent dimensions");
            }
        }
        total = checkedAdd<std::length_error>(total, run.length, "batched morphism output size overflowed");
    }
    // The sums, and the lists Python gets of them.
    guardedAllocation(pricedBytes(total, sizeof(float), total, n), "the batch's output", [&] {
        std::vector<float> term;
        const size_t block = static_cast<size_t>(impl_->cacheBlockSize);
        for (size_t blockStart = 0; blockStart < n; blockStart += block) {
            const size_t blockEnd = std::min(n, blockStart + block);
            for (size_t b = blockStart; b < blockEnd; ++b) {
                const auto run = runs.find(stalkOrder[b]);
                if (run == runs.end()) continue;
                // A repeated stalk receives the sum its first position holds.
                const size_t first = positions.at(stalkOrder[b]);
                if (first < b) {
                    output[b] = output[first];
                    continue;
                }
                sumRun(run->second, contributions, positions, stalkData, term, output[b]);
            }
        }
    });
}

}  // namespace kavil::sheaf::morphism
