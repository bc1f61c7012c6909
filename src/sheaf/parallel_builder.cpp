// The parallel sheaf builder.  Generation and neighbour counting are OpenMP
// loops over blocks of stalks; each iteration writes only its own stalks and
// positions, and the hash is complete before the counting loop reads it.
// Every loop asks for signals between its blocks (in a team, the first
// thread does).
#include "kavil/sheaf/parallel_builder.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/omp_exception.hpp"
#include "kavil/core/omp_team.hpp"
#include "kavil/core/team_signals.hpp"
#include "kavil/sheaf/stalk_spatial_hash.hpp"
#include "sheaf_sizes.hpp"

namespace kavil::sheaf::parallel {

namespace {

// Rough cost of one stalk in teamSize's units (about a quarter nanosecond):
// generating one allocates a value vector and frees the old one; counting
// makes 27 hash lookups.
constexpr double kGenerateWorkPerStalk = 256;
constexpr double kGenerateWorkPerValue = 4;
constexpr double kCountWorkPerStalk = 1024;

// Stalks generated or counted between two asks for signals: a block takes
// well under a millisecond.
constexpr int64_t kStalkBlock = 1024;
// Values summed between two asks.
constexpr uint64_t kPollValues = uint64_t{1} << 22;

// Memory of one stalk in the hash: up to four 16-byte slots (the table is a
// power of two at most half full) and its 8-byte entry.
constexpr uint64_t kHashBytesPerStalk = 72;
// Heap bookkeeping of each stalk's own value vector.
constexpr uint64_t kValueBlockOverhead = 16;

// Value k of stalk i: ((h ^ m_k) mod 1000) / 1000 with h = (i + 1) * 0x9E3779B1
// and m_k = (k + 1) * 0x85EBCA77, both modulo 2^32.
float stalkValue(uint32_t i, uint32_t k) noexcept {
    const uint32_t h = (i + 1u) * 0x9E3779B1u;
    const uint32_t m = (k + 1u) * 0x85EBCA77u;
    return static_cast<float>((h ^ m) % 1000u) / 1000.0f;
}

// `sum` plus the values, one after another.  A function of its own, so that
// the sum stays in one register across the loop (inlined into a loop that
// also asks for signals, it went through a general register every step).
[[gnu::noinline]] float addedInOrder(float sum, const float* first, const float* last) noexcept {
    for (; first != last; ++first) sum += *first;
    return sum;
}

// Stalks 0-99 fill a 10 x 10 square at z = 0, the next hundred the square at z = 1, ...
Point gridPosition(uint32_t i) noexcept {
    return {static_cast<float>(i % 10u), static_cast<float>((i / 10u) % 10u), static_cast<float>(i / 100u)};
}

}  // namespace

uint64_t builderBytes(int32_t numStalks, int32_t stalkDimension) {
    const uint64_t n = static_cast<uint64_t>(std::max(numStalks, 0));
    const uint64_t d = static_cast<uint64_t>(std::max(stalkDimension, 0));
    constexpr uint64_t perStalk = sizeof(StalkData) + sizeof(Point) + kHashBytesPerStalk + kValueBlockOverhead;
    // The values live twice at the peak: in the stalks and in the summing buffer.
    return layoutBytes({{n, perStalk}, {n * d, 2 * sizeof(float)}});
}

struct ParallelSheafBuilder::Impl {
    SheafConfig config;
    std::vector<StalkData> stalks;
    std::vector<Point> positions;
    std::unique_ptr<StalkSpatialHash> hash;
    int64_t neighbourCount = 0;
    float dataSum = 0.0f;
};

ParallelSheafBuilder::ParallelSheafBuilder(const SheafConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    checkNonNegative(config.num_stalks, "num_stalks");
    checkNonNegative(config.stalk_dimension, "stalk_dimension");
    checkNonNegative(config.num_threads, "num_threads");
    checkRequestedThreads(static_cast<uint64_t>(config.num_threads), "num_threads");
}

ParallelSheafBuilder::~ParallelSheafBuilder() = default;

void ParallelSheafBuilder::build() {
    const SheafConfig& config = impl_->config;
    // Not restored afterwards: later loops from this thread keep the count.
    if (config.num_threads > 0) omp_set_num_threads(config.num_threads);
    guardedAllocation(builderBytes(config.num_stalks, config.stalk_dimension), "building the stalks", [&] {
        // A build that fails or stops for a signal changes nothing that can
        // be seen.  The stalks and positions are written in place, each slot
        // whole or not at all, and every build writes the same ones: a
        // builder that held them still does, and one that did not gets none.
        // The statistics are stored once all is done.  The old hash goes
        // first, so that the new one can take its memory: only a build reads it.
        const bool hadStalks = !impl_->stalks.empty(), hadPositions = !impl_->positions.empty();
        try {
            generateStalks();

            // Every stalk, serially and in index order: id i at position i.
            impl_->hash.reset();
            auto hash = std::make_unique<StalkSpatialHash>(1.0f);
            hash->insertSequence(impl_->positions);

            const int64_t neighbours = countNeighbours(*hash);
            const float sum = sumStalkData();
            impl_->hash = std::move(hash);
            impl_->neighbourCount = neighbours;
            impl_->dataSum = sum;
        } catch (...) {
            if (!hadStalks) impl_->stalks.clear();
            if (!hadPositions) impl_->positions.clear();
            throw;
        }
    });
}

void ParallelSheafBuilder::generateStalks() {
    const int64_t n = impl_->config.num_stalks;
    const int32_t d = impl_->config.stalk_dimension;
    impl_->stalks.resize(static_cast<size_t>(n));
    impl_->positions.resize(static_cast<size_t>(n));
    StalkData* stalks = impl_->stalks.data();
    Point* positions = impl_->positions.data();

    OmpExceptionCarrier carrier;
    const int64_t blocks = (n + kStalkBlock - 1) / kStalkBlock;
    const double work = static_cast<double>(n) * (kGenerateWorkPerStalk + kGenerateWorkPerValue * d);
#pragma omp parallel for schedule(static) num_threads(teamSize(static_cast<size_t>(blocks), work))
    for (int64_t b = 0; b < blocks; ++b) {
        pollTeamSignals(carrier);
        carrier.run([&] {
            const int64_t end = std::min(n, (b + 1) * kStalkBlock);
            for (int64_t i = b * kStalkBlock; i < end; ++i) {
                const uint32_t index = static_cast<uint32_t>(i);
                std::vector<float> values(static_cast<size_t>(d));
                for (int32_t k = 0; k < d; ++k)
                    values[static_cast<size_t>(k)] = stalkValue(index, static_cast<uint32_t>(k));
                stalks[i].id = static_cast<int32_t>(i);
                stalks[i].dimension = d;
                stalks[i].data = std::move(values);
                positions[i] = gridPosition(index);
            }
        });
    }
    carrier.rethrow();
}

int64_t ParallelSheafBuilder::countNeighbours(const StalkSpatialHash& hash) const {
    const int64_t n = static_cast<int64_t>(impl_->stalks.size());
    const Point* positions = impl_->positions.data();
    std::atomic<int64_t> total{0};

    // Counting allocates nothing: only a signal stops it.  Each thread adds
    // its share once: the total is an integer, so the order of the additions
    // does not matter.
    OmpExceptionCarrier carrier;
    const int64_t blocks = (n + kStalkBlock - 1) / kStalkBlock;
    const double work = static_cast<double>(n) * kCountWorkPerStalk;
#pragma omp parallel num_threads(teamSize(static_cast<size_t>(blocks), work))
    {
        int64_t local = 0;
#pragma omp for schedule(static)
        for (int64_t b = 0; b < blocks; ++b) {
            pollTeamSignals(carrier);
            if (carrier.failed()) continue;
            const int64_t end = std::min(n, (b + 1) * kStalkBlock);
            for (int64_t i = b * kStalkBlock; i < end; ++i)
                local += hash.countNearbyOther(positions[i], static_cast<int32_t>(i));
        }
        total.fetch_add(local, std::memory_order_relaxed);
    }
    carrier.rethrow();
    return total.load();
}

float ParallelSheafBuilder::sumStalkData() const {
    const size_t n = impl_->stalks.size();
    const size_t d = static_cast<size_t>(impl_->config.stalk_dimension);
    if (n == 0 || d == 0) return 0.0f;
    // Dimension-major: entry k * n + i is value k of stalk i.  The sum runs on
    // this thread in that order, so it does not depend on the thread count.
    // Every entry is written before it is read: no zero fill.
    const std::unique_ptr<float[]> buffer = std::make_unique_for_overwrite<float[]>(n * d);
    const size_t block = std::max<size_t>(1, kPollValues / d);
    for (size_t first = 0; first < n; first += block) {
        checkSignals();
        const size_t end = std::min(n, first + block);
        for (size_t i = first; i < end; ++i) {
            const float* values = impl_->stalks[i].data.data();
            for (size_t k = 0; k < d; ++k) buffer[k * n + i] = values[k];
        }
    }
    float sum = 0.0f;
    for (size_t first = 0; first < n * d; first += kPollValues) {
        checkSignals();
        sum = addedInOrder(sum, buffer.get() + first, buffer.get() + std::min(n * d, first + kPollValues));
    }
    return sum;
}

std::vector<StalkData> ParallelSheafBuilder::getStalks() const { return impl_->stalks; }

std::vector<StalkData> ParallelSheafBuilder::takeStalks() { return std::exchange(impl_->stalks, {}); }

const std::vector<Point>& ParallelSheafBuilder::positions() const noexcept { return impl_->positions; }

int64_t ParallelSheafBuilder::neighbourCount() const noexcept { return impl_->neighbourCount; }

float ParallelSheafBuilder::dataSum() const noexcept { return impl_->dataSum; }

}  // namespace kavil::sheaf::parallel
