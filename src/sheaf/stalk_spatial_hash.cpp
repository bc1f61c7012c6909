// Spatial hash of stalk positions over cubic cells.
#include "kavil/sheaf/stalk_spatial_hash.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "kavil/core/signal_check.hpp"

namespace kavil::sheaf::parallel {

namespace {

constexpr float kMinCellSize = 1e-6f;
// Stalks inserted between two asks for signals: a fraction of a millisecond.
constexpr size_t kInsertBlock = 16384;

// Out-of-range and NaN quotients get the index the x86 conversion gives
// them, written out so that the conversion itself is always defined.
int32_t axisIndex(float coordinate, float cellSize) noexcept {
    const float q = std::floor(coordinate / cellSize);
    if (!(q >= -2147483648.0f && q < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(q);
}

uint64_t keyOf(uint32_t x, uint32_t y, uint32_t z) noexcept {
    // Each product stays below 2^59.
    return (uint64_t{x} * 73856093u) ^ (uint64_t{y} * 19349663u) ^ (uint64_t{z} * 83492791u);
}

}  // namespace

CellIndex cellOf(const Point& position, float cellSize) noexcept {
    return {axisIndex(position.x, cellSize), axisIndex(position.y, cellSize), axisIndex(position.z, cellSize)};
}

uint64_t cellKey(const CellIndex& cell) noexcept {
    return keyOf(static_cast<uint32_t>(cell.x), static_cast<uint32_t>(cell.y), static_cast<uint32_t>(cell.z));
}

// An open-addressing table of cells (linear probing, at most half full) whose
// id lists are chains through one shared entry array, so that neither a cell
// nor an id costs an allocation of its own.  A chain runs in insertion order.
struct StalkSpatialHash::Impl {
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Cell {
        uint64_t key;
        uint32_t head;  // first entry, kNone for an empty slot
        uint32_t tail;  // last entry, where the next id is linked
    };
    struct Entry {
        int32_t id;
        uint32_t next;
    };

    float cellSize = 1.0f;
    std::vector<Cell> slots;  // power-of-two size, or empty
    std::vector<Entry> entries;
    size_t usedSlots = 0;
    unsigned shift = 64;  // 64 - log2(slots.size())

    size_t slotOf(uint64_t key) const noexcept {
        // Fibonacci hashing (the top bits of the product): the keys' XOR
        // structure leaves their low bits poorly spread.
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
    }

    size_t next(size_t slot) const noexcept { return (slot + 1) & (slots.size() - 1); }

    const Cell* find(uint64_t key) const noexcept {
        if (slots.empty()) return nullptr;
        for (size_t i = slotOf(key);; i = next(i)) {
            const Cell& c = slots[i];
            if (c.head == kNone) return nullptr;
            if (c.key == key) return &c;
        }
    }

    void rehash(size_t capacity) {
        std::vector<Cell> old = std::exchange(slots, std::vector<Cell>(capacity, Cell{0, kNone, kNone}));
        shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        for (const Cell& c : old)
            if (c.head != kNone) {
                size_t i = slotOf(c.key);
                while (slots[i].head != kNone) i = next(i);
                slots[i] = c;
            }
    }

    void reserve(size_t cells) {
        size_t capacity = slots.empty() ? 16 : slots.size();
        while (capacity / 2 < cells) {
            if (capacity > SIZE_MAX / 4 / sizeof(Cell)) throw std::length_error("vector too long");
            capacity *= 2;
        }
        if (capacity != slots.size()) rehash(capacity);
    }

    void insert(uint64_t key, int32_t id) {
        if (entries.size() >= kNone) throw std::length_error("vector too long");
        if (2 * (usedSlots + 1) > slots.size()) reserve(usedSlots + 1);
        size_t i = slotOf(key);
        while (slots[i].head != kNone && slots[i].key != key) i = next(i);
        const uint32_t entry = static_cast<uint32_t>(entries.size());
        entries.push_back({id, kNone});
        Cell& c = slots[i];
        if (c.head == kNone) {
            c = {key, entry, entry};
            ++usedSlots;
        } else {
            entries[c.tail].next = entry;
            c.tail = entry;
        }
    }

    // The cells of the 27 keys around the position's cell that have a list,
    // in lookup order (a key found twice is listed twice); returns how many.
    size_t findNearby(const Point& position, const Cell* found[27]) const noexcept {
        if (slots.empty()) return 0;
        const CellIndex c = cellOf(position, cellSize);
        // Neighbour indices wrap modulo 2^32, as unsigned arithmetic does.
        const uint32_t ux = static_cast<uint32_t>(c.x), uy = static_cast<uint32_t>(c.y),
                       uz = static_cast<uint32_t>(c.z);
        // All 27 keys and home slots first, so that their memory is fetched
        // in parallel rather than one probe after another.
        uint64_t keys[27];
        size_t homes[27];
        size_t k = 0;
        for (uint32_t dx : {UINT32_MAX, 0u, 1u})
            for (uint32_t dy : {UINT32_MAX, 0u, 1u})
                for (uint32_t dz : {UINT32_MAX, 0u, 1u}) {
                    keys[k] = keyOf(ux + dx, uy + dy, uz + dz);
                    homes[k] = slotOf(keys[k]);
                    __builtin_prefetch(&slots[homes[k]]);
                    ++k;
                }
        size_t count = 0;
        for (k = 0; k < 27; ++k)
            for (size_t i = homes[k];; i = next(i)) {
                const Cell& cell = slots[i];
                if (cell.head == kNone) break;
                if (cell.key == keys[k]) {
                    found[count++] = &cell;
                    break;
                }
            }
        return count;
    }

    // Calls fn(id) for every id of the found cells, in order.
    template <typename Fn>
    void forEachId(const Cell* const found[27], size_t cells, Fn&& fn) const {
        for (size_t k = 0; k < cells; ++k)
            for (uint32_t e = found[k]->head; e != kNone; e = entries[e].next) fn(entries[e].id);
    }
};

StalkSpatialHash::StalkSpatialHash(float cellSize) : impl_(std::make_unique<Impl>()) {
    // Every position would fall in one cell, and every query return every stalk.
    if (std::isnan(cellSize)) throw std::invalid_argument("cell_size must not be NaN");
    impl_->cellSize = cellSize < kMinCellSize ? kMinCellSize : cellSize;
}

StalkSpatialHash::~StalkSpatialHash() = default;

float StalkSpatialHash::cellSize() const noexcept { return impl_->cellSize; }

void StalkSpatialHash::insertStalk(int32_t stalkId, const Point& position) {
    impl_->insert(cellKey(cellOf(position, impl_->cellSize)), stalkId);
}

void StalkSpatialHash::insertSequence(std::span<const Point> positions) {
    if (positions.size() > static_cast<size_t>(INT32_MAX) + 1) throw std::length_error("vector too long");
    Impl& impl = *impl_;
    impl.reserve(impl.usedSlots + positions.size());
    impl.entries.reserve(impl.entries.size() + positions.size());
    // The table is far larger than the caches and neighbouring cells land in
    // unrelated slots: each slot is fetched a few inserts ahead.
    constexpr size_t kAhead = 16;
    const auto keyAt = [&](size_t i) { return cellKey(cellOf(positions[i], impl.cellSize)); };
    const size_t n = positions.size();
    for (size_t first = 0; first < n; first += kInsertBlock) {
        checkSignals();
        const size_t end = std::min(n, first + kInsertBlock);
        for (size_t i = first; i < end; ++i) {
            if (i + kAhead < n) __builtin_prefetch(&impl.slots[impl.slotOf(keyAt(i + kAhead))], 1);
            impl.insert(keyAt(i), static_cast<int32_t>(i));
        }
    }
}

std::vector<int32_t> StalkSpatialHash::getNearbyStalks(const Point& position) const {
    const Impl::Cell* found[27];
    const size_t cells = impl_->findNearby(position, found);
    size_t total = 0;
    impl_->forEachId(found, cells, [&](int32_t) { ++total; });
    std::vector<int32_t> result;
    result.reserve(total);
    impl_->forEachId(found, cells, [&](int32_t id) { result.push_back(id); });
    return result;
}

int64_t StalkSpatialHash::countNearbyOther(const Point& position, int32_t stalkId) const noexcept {
    const Impl::Cell* found[27];
    int64_t count = 0;
    impl_->forEachId(found, impl_->findNearby(position, found), [&](int32_t id) { count += (id != stalkId); });
    return count;
}

}  // namespace kavil::sheaf::parallel
