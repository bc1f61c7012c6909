// Radius neighbour graph in compressed rows, built over a grid of cells of the
// radius' size, and its cut at the enclosing radius.
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <thread>
#include <utility>

#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/omp_exception.hpp"
#include "kavil/core/omp_team.hpp"
#include "kavil/core/radix_sort.hpp"
#include "kavil/core/signal_check.hpp"
#include "kavil/persistence/bounds.hpp"
#include "kavil/persistence/rips/rips.hpp"
#include "peak_memory.hpp"

namespace kavil::persistence {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kMaxGridAxes = 3;

// Squares of the coordinate differences summed in coordinate order, the same
// whichever point is first.
double squaredDistance(const double* x, const double* y, uint64_t dim) {
    double sum = 0.0;
    for (uint64_t c = 0; c < dim; ++c) {
        const double diff = x[c] - y[c];
        sum += diff * diff;
    }
    return sum;
}

double distance(const double* x, const double* y, uint64_t dim) { return std::sqrt(squaredDistance(x, y, dim)); }

struct Extent {
    double width, low;
    uint64_t coordinate;
};

// The coordinates, widest first.
std::vector<Extent> widestCoordinates(const double* coords, uint64_t dim, int32_t n) {
    std::vector<Extent> extent;
    for (uint64_t c = 0; c < dim; ++c) {
        double lo = coords[c], hi = coords[c];
        for (int32_t v = 1; v < n; ++v) {
            lo = std::min(lo, coords[static_cast<uint64_t>(v) * dim + c]);
            hi = std::max(hi, coords[static_cast<uint64_t>(v) * dim + c]);
        }
        extent.push_back({hi - lo, lo, c});
    }
    std::stable_sort(extent.begin(), extent.end(), [](const Extent& x, const Extent& y) { return x.width > y.width; });
    return extent;
}

// Points bucketed by cell, each cell's points in increasing order, over up to
// three coordinates (the widest).  A pair within the radius lies in one cell
// or in two neighbouring ones: the cells are at least the radius wide, with a
// margin for the rounding of the cell numbers, and the computed distance is
// never below the computed difference in one coordinate (the margin keeps
// that difference's square a normal number).  The coordinates are copied in
// cell order, so that a cell's points are read one after the other.
//
// Where a table of every cell would hold more than a few entries a point, the
// cells are widened until it fits, unless that crowds them (one far point can
// put all the others in one cell): then the cells keep the radius' size and
// only the occupied ones are listed, found through a hash table.
class Grid {
public:
    Grid(const double* coords, uint64_t dim, int32_t n, double radius) : dim_(dim) {
        const std::vector<Extent> extent = widestCoordinates(coords, dim, n);
        const double side = radius * (1.0 + 0x1p-20) + 1e-150;
        // Cells widened until their table fits, where that keeps them sparsely
        // filled; else cells of the radius, only the occupied ones listed.
        const uint64_t limit = 4 * static_cast<uint64_t>(n) + 64;
        std::vector<uint64_t> cell_of(static_cast<size_t>(n));
        uint64_t count = 0;
        for (double wide = side;; wide *= 2.0) {
            if (setAxes(extent, wide) > static_cast<double>(limit)) continue;
            count = axis_[0].cells * axis_[1].cells * axis_[2].cells;
            std::vector<uint64_t> filled(count, 0);
            uint64_t pairs = 0;  // points sharing a cell, summed over the points
            for (int32_t v = 0; v < n; ++v) {
                cell_of[v] = denseCell(position(coords + static_cast<uint64_t>(v) * dim));
                pairs += filled[cell_of[v]]++;
            }
            if (wide == side || pairs <= kCrowded * static_cast<uint64_t>(n)) break;
            setAxes(extent, side);
            dense_ = false;
            count = listOccupiedCells(coords, n, cell_of);
            break;
        }
        // Counting sort by cell: stable, so each cell lists its points in increasing order.
        start_.assign(count + 1, 0);
        for (int32_t v = 0; v < n; ++v) ++start_[cell_of[v] + 1];
        for (uint64_t c = 0; c < count; ++c) start_[c + 1] += start_[c];
        points_.resize(static_cast<size_t>(n));
        place_.resize(static_cast<size_t>(n));
        xs_.resize(static_cast<size_t>(n) * dim);
        std::vector<uint64_t> fill(start_.begin(), start_.end() - 1);
        for (int32_t v = 0; v < n; ++v) {
            const uint64_t p = fill[cell_of[v]]++;
            points_[p] = v;
            place_[v] = p;
            std::copy(coords + static_cast<uint64_t>(v) * dim, coords + static_cast<uint64_t>(v + 1) * dim,
                      xs_.begin() + static_cast<ptrdiff_t>(p * dim));
        }
    }

    // Calls fn(w, coordinates of w) for every point w > v in v's cell and the
    // cells around it; how many points those cells hold.
    template <typename Fn>
    uint64_t forEachCandidate(int32_t v, Fn&& fn) const {
        uint64_t held = 0;
        forEachCellAround(position(xs_.data() + place_[v] * dim_), [&](uint64_t cell) {
            held += start_[cell + 1] - start_[cell];
            // A cell's points are increasing: those above v are at its end.
            for (uint64_t p = start_[cell + 1]; p > start_[cell] && points_[p - 1] > v; --p)
                fn(points_[p - 1], xs_.data() + (p - 1) * dim_);
        });
        return held;
    }

    uint64_t cells() const { return start_.size() - 1; }

    // Calls fn(x, nx, y, ny, same) for cell c and every cell from c on around
    // it: the nx points of c from place x in cell order, and the ny points of
    // the other cell (c itself when `same`) from place y.  Over all cells,
    // these are the pairs that forEachCandidate offers, each once.
    template <typename Fn>
    void forEachCellPair(uint64_t c, Fn&& fn) const {
        const uint64_t nx = start_[c + 1] - start_[c];
        if (nx == 0) return;
        forEachCellAround(dense_ ? densePosition(c) : occupied_[c], [&](uint64_t d) {
            const uint64_t ny = start_[d + 1] - start_[d];
            if (d >= c && ny > 0) fn(start_[c], nx, start_[d], ny, d == c);
        });
    }

    // How many pairs forEachCandidate offers over all points.
    uint64_t candidatePairs() const {
        uint64_t pairs = 0;
        for (uint64_t c = 0; c < cells(); ++c)
            forEachCellPair(c, [&](uint64_t, uint64_t nx, uint64_t, uint64_t ny, bool same) {
                pairs += same ? nx * (nx - 1) / 2 : nx * ny;
            });
        return pairs;
    }

    // The coordinates of the point at place p in cell order.
    const double* coordinatesAt(uint64_t p) const { return xs_.data() + p * dim_; }

    const double* coordinates(int32_t v) const { return xs_.data() + place_[v] * dim_; }

    // Whether every pair shares the one cell.
    bool single() const { return start_.size() == 2; }

private:
    struct Axis {
        uint64_t coordinate;
        double low;
        uint64_t cells;
    };
    using Position = std::array<uint64_t, kMaxGridAxes>;
    static constexpr uint64_t kNoCell = std::numeric_limits<uint64_t>::max();
    // Widened cells holding more than this many pairs a point are not worth
    // the table they save (one far point puts all the others in one).
    static constexpr uint64_t kCrowded = 16;

    // Cells of `side` over up to three of the widest coordinates; how many.
    double setAxes(const std::vector<Extent>& extent, double side) {
        side_ = side;
        double cells = 1.0;
        uint64_t axes = 0;
        for (; axes < std::min<uint64_t>(dim_, kMaxGridAxes); ++axes) {
            const double along = std::floor(extent[axes].width / side) + 1.0;
            if (along < 2.0) break;  // narrower than a cell: no help
            axis_[axes] = {extent[axes].coordinate, extent[axes].low, static_cast<uint64_t>(std::min(along, 1e18))};
            cells *= along;
        }
        for (uint64_t a = axes; a < kMaxGridAxes; ++a) axis_[a] = {0, 0.0, 1};
        return cells;
    }

    Position position(const double* x) const {
        Position at{};
        for (size_t a = 0; a < kMaxGridAxes; ++a) {
            const Axis& axis = axis_[a];
            const double q = axis.cells == 1 ? 0.0 : std::floor((x[axis.coordinate] - axis.low) / side_);
            // Clamped as an integer: the last cell's number need not be a
            // double (10^18 - 1 rounds to 10^18, one past the last cell).
            const uint64_t last = axis.cells - 1;
            at[a] = q >= static_cast<double>(last) ? last : static_cast<uint64_t>(q);
        }
        return at;
    }

    uint64_t denseCell(const Position& at) const { return (at[0] * axis_[1].cells + at[1]) * axis_[2].cells + at[2]; }

    Position densePosition(uint64_t cell) const {
        const uint64_t c2 = cell % axis_[2].cells, rest = cell / axis_[2].cells;
        return {rest / axis_[1].cells, rest % axis_[1].cells, c2};
    }

    // Calls fn(cell) for the cell at `at` and every listed cell around it.
    template <typename Fn>
    void forEachCellAround(const Position& at, Fn&& fn) const {
        auto from = [&](size_t a) { return at[a] > 0 ? at[a] - 1 : 0; };
        auto to = [&](size_t a) { return std::min(at[a] + 1, axis_[a].cells - 1); };
        for (uint64_t c0 = from(0); c0 <= to(0); ++c0) {
            for (uint64_t c1 = from(1); c1 <= to(1); ++c1) {
                for (uint64_t c2 = from(2); c2 <= to(2); ++c2) {
                    const uint64_t cell = dense_ ? denseCell({c0, c1, c2}) : occupiedCell({c0, c1, c2});
                    if (cell != kNoCell) fn(cell);
                }
            }
        }
    }

    static uint64_t hashOf(const Position& at) {
        uint64_t h = at[0] * 0x9E3779B97F4A7C15ull ^ at[1] * 0xC2B2AE3D27D4EB4Full ^ at[2] * 0x165667B19E3779F9ull;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return h ^ (h >> 32);
    }

    // Numbers the occupied cells in order of first appearance and sets up
    // their hash table; the number of them.
    uint64_t listOccupiedCells(const double* coords, int32_t n, std::vector<uint64_t>& cell_of) {
        size_t slots = 16;
        while (slots < 2 * static_cast<size_t>(n)) slots *= 2;
        slots_.assign(slots, kNoCell);
        for (int32_t v = 0; v < n; ++v) {
            const Position at = position(coords + static_cast<uint64_t>(v) * dim_);
            size_t s = hashOf(at) & (slots - 1);
            while (slots_[s] != kNoCell && occupied_[slots_[s]] != at) s = (s + 1) & (slots - 1);
            if (slots_[s] == kNoCell) {
                slots_[s] = occupied_.size();
                occupied_.push_back(at);
            }
            cell_of[v] = slots_[s];
        }
        return occupied_.size();
    }

    uint64_t occupiedCell(const Position& at) const {
        const size_t mask = slots_.size() - 1;
        for (size_t s = hashOf(at) & mask; slots_[s] != kNoCell; s = (s + 1) & mask)
            if (occupied_[slots_[s]] == at) return slots_[s];
        return kNoCell;
    }

    uint64_t dim_;
    double side_ = 0.0;
    Axis axis_[kMaxGridAxes];         // unused axes have one cell
    bool dense_ = true;               // every cell numbered, or only the occupied ones
    std::vector<Position> occupied_;  // where the occupied cells lie, when not dense
    std::vector<uint64_t> slots_;     // hash table of occupied_ (kNoCell: empty)
    std::vector<uint64_t> start_;     // points of cell c: points_[start_[c] .. start_[c+1])
    std::vector<int32_t> points_;
    std::vector<uint64_t> place_;  // where each point stands in points_
    std::vector<double> xs_;       // coordinates in the order of points_
};

Grid gridOver(const double* coords, uint64_t dim, int32_t n, double radius) {
    return guardedAllocation(detail::gridPeakBytes(static_cast<uint64_t>(n), dim), detail::kGridName,
                             [&] { return Grid(coords, dim, n, radius); });
}

// The largest square sum whose root is at most the radius.  Roots are
// rounded correctly, so they never decrease as the sum grows: a measured
// pair is an edge exactly when its square sum is at most this, and only the
// edges' roots are taken.
double largestSquareSum(double radius) {
    constexpr uint64_t kInfBits = 0x7ff0000000000000ull;
    if (std::sqrt(std::bit_cast<double>(kInfBits)) <= radius) return kInf;
    uint64_t lo = 0, hi = kInfBits;  // sqrt(lo) <= radius < sqrt(hi); non-negative doubles order like their bits
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (std::sqrt(std::bit_cast<double>(mid)) <= radius ? lo : hi) = mid;
    }
    return std::bit_cast<double>(lo);
}

// The count's running totals, which its threads add to as they go, and the
// point past which the graph cannot fit in `room` bytes: once the totals
// pass it, every thread stops.  The count is then a lower bound; otherwise
// it is exact.
class EdgeTally {
public:
    EdgeTally(uint64_t n, uint64_t room) : n_(n), room_(room) {}

    // Adds a thread's count since its last call; false once the count stops.
    bool add(uint64_t edges, uint64_t coincident) {
        const uint64_t e = edges_.fetch_add(edges, std::memory_order_relaxed) + edges;
        const uint64_t z = coincident_.fetch_add(coincident, std::memory_order_relaxed) + coincident;
        if (detail::graphPeakBytes(n_, e, z) > room_) stop_.store(true, std::memory_order_relaxed);
        return !stopped();
    }

    // A signal is pending: every thread stops.
    void interrupt() {
        interrupted_.store(true, std::memory_order_relaxed);
        stop_.store(true, std::memory_order_relaxed);
    }

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }
    bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }
    uint64_t edges() const { return edges_.load(std::memory_order_relaxed); }
    uint64_t coincident() const { return coincident_.load(std::memory_order_relaxed); }
    uint64_t peakBytes() const { return detail::graphPeakBytes(n_, edges(), coincident()); }

private:
    uint64_t n_;
    uint64_t room_;
    std::atomic<uint64_t> edges_{0}, coincident_{0};
    std::atomic<bool> stop_{false}, interrupted_{false};
};

// One thread's share of the count since it last added to the tally: it adds
// every 2^16 pairs measured (a fraction of a millisecond), so the count stops
// soon after the totals pass what fits.  The calling thread, the only one
// that may ask the signal hook, asks it then too.
struct CountShare {
    EdgeTally& tally;
    bool caller;
    uint64_t edges = 0, coincident = 0, pairs = 0;

    static constexpr uint64_t kFlushPairs = uint64_t{1} << 16;

    // False once the count stops.
    bool flush() {
        if (caller && signalPending()) tally.interrupt();
        const bool going = tally.add(edges, coincident);
        edges = coincident = pairs = 0;
        return going;
    }
};

// Adds to the share the edges between the nx points from place x and the ny
// points from place y in cell order (each pair of x once when `same`), and
// those of length 0 as coincident, up to where the count stops.  Dim fixes a
// small coordinate count (0: `dim`) and the sum is unrolled, which halves the
// time a pair takes; it is formed in coordinate order all the same, as the
// build's squaredDistance forms it.
template <uint64_t Dim>
void countCellPair(const Grid& grid, uint64_t dim, double largest, uint64_t x, uint64_t nx, uint64_t y, uint64_t ny,
                   bool same, CountShare& share) {
    const uint64_t k = Dim == 0 ? dim : Dim;
    uint64_t e = share.edges, z = share.coincident, pairs = share.pairs;  // in registers
    const double* ys = grid.coordinatesAt(y);
    bool going = true;
    for (uint64_t i = 0; i < nx && going; ++i) {
        const double* a = grid.coordinatesAt(x + i);
        const uint64_t from = same ? i + 1 : 0;
        for (uint64_t j = from; j < ny; ++j) {
            const double* b = ys + j * k;
            double sum = 0.0;
#pragma GCC unroll 8
            for (uint64_t c = 0; c < k; ++c) {
                const double diff = a[c] - b[c];
                sum += diff * diff;
            }
            e += sum <= largest;
            z += sum == 0.0;
        }
        pairs += ny - std::min(from, ny);
        if (pairs >= CountShare::kFlushPairs) {
            share.edges = e;
            share.coincident = z;
            going = share.flush();
            e = z = pairs = 0;
        }
    }
    share.edges = e;
    share.coincident = z;
    share.pairs = pairs;
}

// The edges the grid's build stores, counted without storing them, cell pair
// by cell pair, with the build's arithmetic and test; the count stops where
// the graph would not fit in `room` bytes (the tally has then passed it), and
// at a pending signal (Interrupted).
void countEdges(const Grid& grid, uint64_t dim, double largest, uint64_t candidates, EdgeTally& tally) {
    using Kernel = decltype(&countCellPair<0>);
    static constexpr Kernel kKernels[] = {&countCellPair<0>, &countCellPair<1>, &countCellPair<2>,
                                          &countCellPair<3>, &countCellPair<4>, &countCellPair<5>,
                                          &countCellPair<6>, &countCellPair<7>, &countCellPair<8>};
    const Kernel kernel = dim < std::size(kKernels) ? kKernels[dim] : kKernels[0];
    const uint64_t cells = grid.cells();
    OmpExceptionCarrier carrier;
    const int team = teamSize(static_cast<size_t>(cells), static_cast<double>(candidates) * static_cast<double>(dim));
    std::atomic<int> done{0};
#pragma omp parallel num_threads(team)
    {
        // The team's first thread is the caller's own.
        CountShare share{tally, omp_get_thread_num() == 0};
#pragma omp for schedule(dynamic, 16) nowait
        for (uint64_t c = 0; c < cells; ++c) {
            if (tally.stopped()) continue;
            carrier.run([&] {
                grid.forEachCellPair(c, [&](uint64_t x, uint64_t nx, uint64_t y, uint64_t ny, bool same) {
                    if (!tally.stopped()) kernel(grid, dim, largest, x, nx, y, ny, same, share);
                });
            });
        }
        carrier.run([&] { share.flush(); });
        done.fetch_add(1, std::memory_order_relaxed);
        // Out of cells, the caller answers signals while the others finish
        // theirs.  The team may be smaller than asked for (OMP_THREAD_LIMIT,
        // OMP_DYNAMIC): only the threads it really has are waited for.
        while (share.caller && done.load(std::memory_order_relaxed) < omp_get_num_threads() && !tally.stopped()) {
            if (signalPending()) tally.interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    carrier.rethrow();
    if (tally.interrupted()) throw Interrupted{};
}

// Pairs of points equal in every coordinate (-0.0 equal to 0.0), from the
// points sorted by their coordinates' bits.
uint64_t coincidentPairs(const double* coords, uint64_t dim, int32_t n) {
    guardAllocation(saturatingMul(static_cast<uint64_t>(n), sizeof(int32_t)), "the order of the coincident points");
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    const auto key = [&](int32_t v, uint64_t c) {
        return orderedBits(coords[static_cast<uint64_t>(v) * dim + c] + 0.0);
    };
    const auto compare = [&](int32_t a, int32_t b) {
        for (uint64_t c = 0; c < dim; ++c)
            if (key(a, c) != key(b, c)) return key(a, c) < key(b, c) ? -1 : 1;
        return 0;
    };
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return compare(a, b) < 0; });
    uint64_t pairs = 0, run = 1;
    for (size_t k = 1; k < order.size(); ++k) {
        run = compare(order[k - 1], order[k]) == 0 ? run + 1 : 1;
        pairs += run - 1;
    }
    return pairs;
}

constexpr uint64_t kPollPairs = uint64_t{1} << 20;  // pairs measured between two asks for signals

}  // namespace

RadiusGraph radiusNeighbourGraph(const double* coords, uint64_t dim, int32_t n, double max_radius) {
    RadiusGraph g;
    g.n = n;
    if (n <= 0) {
        g.offsets.assign(1, 0);
        return g;
    }
    // The build asks for signals about every millisecond of measuring.
    SignalPoll poll(kPollPairs);
    auto point = [&](int32_t v) { return coords + static_cast<uint64_t>(v) * dim; };
    if (!(max_radius < kInf)) {
        // Every pair is an edge: room for all of them, if the memory allows.
        const uint64_t pairs = saturatingMul(static_cast<uint64_t>(n), static_cast<uint64_t>(n - 1)) / 2;
        // A cloud too large to sort in a blink is refused on its price
        // without ties first, which the ties can only raise.
        if (n > (int32_t{1} << 20)) {
            const uint64_t tieless = detail::graphPeakBytes(static_cast<uint64_t>(n), pairs, 0);
            const uint64_t room = memoryAvailableBytes();
            if (tieless > room) throw AllocationRefused(detail::kGraphName, tieless, room, true);
        }
        const uint64_t bytes = detail::graphPeakBytes(static_cast<uint64_t>(n), pairs, coincidentPairs(coords, dim, n));
        return guardedAllocation(bytes, detail::kGraphName, [&] {
            g.offsets.assign(static_cast<size_t>(n) + 1, 0);
            g.neighbours.reserve(pairs);
            g.lengths.reserve(pairs);
            for (int32_t i = 0; i < n; ++i) {
                poll.step(static_cast<uint64_t>(n - i));
                for (int32_t j = n - 1; j > i; --j) {
                    const double d = distance(point(i), point(j), dim);
                    if (!(std::isfinite(d) && d <= max_radius)) continue;
                    g.neighbours.push_back(j);
                    g.lengths.push_back(d);
                }
                g.offsets[i + 1] = g.neighbours.size();
            }
            return std::move(g);
        });
    }
    const Grid grid = gridOver(coords, dim, n, max_radius);
    const double largest = largestSquareSum(max_radius);
    // Where even every pair, or every pair the grid measures, could not
    // outgrow the memory, edges are stored as they come.  Otherwise they are
    // counted first, and the count decides as soon as it passes what fits;
    // where it never does, it sizes the storage for exactly the edges.
    // What the graph may take, priced as the guard prices: set by the first
    // (largest) question, what is left read once where it is large or the
    // process has a limit of its own.
    uint64_t room = 0;
    uint64_t priced = 0;  // what the graph was let through at
    const auto couldOutgrow = [&](uint64_t pairs) {
        const uint64_t worst = detail::graphWorstBytes(static_cast<uint64_t>(n), pairs);
        priced = worst;
        if (room == 0) room = roomFor(worst);
        return worst > room;
    };
    uint64_t edges = 0;
    if (couldOutgrow(static_cast<uint64_t>(n) * static_cast<uint64_t>(n - 1) / 2)) {
        const uint64_t candidates = grid.candidatePairs();
        if (couldOutgrow(candidates)) {
            EdgeTally tally(static_cast<uint64_t>(n), room);
            countEdges(grid, dim, largest, candidates, tally);
            if (tally.stopped()) throw AllocationRefused(detail::kGraphName, tally.peakBytes(), room, true);
            // The tally's last addition priced the whole count against the room.
            priced = detail::graphPeakBytes(static_cast<uint64_t>(n), tally.edges(), tally.coincident());
            edges = tally.edges();
            checkEdgeCount(edges);
        }
    }
    return allocatingFor(detail::kGraphName, priced, [&] {
        g.offsets.assign(static_cast<size_t>(n) + 1, 0);
        g.neighbours.reserve(edges);
        g.lengths.reserve(edges);
        std::vector<std::pair<int32_t, double>> row;
        for (int32_t i = 0; i < n; ++i) {
            row.clear();
            const double* x = grid.coordinates(i);
            // Twice the pairs measured, about: the polls come every half millisecond or so.
            const uint64_t around = grid.forEachCandidate(i, [&](int32_t j, const double* y) {
                const double sum = squaredDistance(x, y, dim);
                if (sum <= largest) row.emplace_back(j, std::sqrt(sum));
            });
            poll.step(around + 1);
            // Cells come one after the other, each in decreasing order; the row
            // wants one decreasing order.
            if (!grid.single())
                std::sort(row.begin(), row.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
            for (const auto& [j, d] : row) {
                g.neighbours.push_back(j);
                g.lengths.push_back(d);
            }
            g.offsets[i + 1] = g.neighbours.size();
        }
        return std::move(g);
    });
}

RadiusEdgeCount countRadiusEdges(const double* coords, uint64_t dim, int32_t n, double max_radius) {
    if (n <= 0) return {};
    const Grid grid = gridOver(coords, dim, n, max_radius);
    const uint64_t candidates = grid.candidatePairs();
    EdgeTally tally(static_cast<uint64_t>(n), std::numeric_limits<uint64_t>::max());
    countEdges(grid, dim, largestSquareSum(max_radius), candidates, tally);
    return {candidates, tally.edges(), tally.coincident()};
}

double enclosingRadius(const RadiusGraph& g) {
    const auto n = static_cast<uint64_t>(g.n);
    if (n < 2 || g.edgeCount() < n - 1) return kInf;
    std::vector<uint64_t> degree(n, 0);
    std::vector<double> longest(n, 0.0);
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
            const auto j = static_cast<uint64_t>(g.neighbours[p]);
            const double d = g.lengths[p];
            ++degree[i];
            ++degree[j];
            longest[i] = std::max(longest[i], d);
            longest[j] = std::max(longest[j], d);
        }
    }
    double radius = kInf;
    for (uint64_t v = 0; v < n; ++v)
        if (degree[v] == n - 1) radius = std::min(radius, longest[v]);
    return radius;
}

void dropEdgesAbove(RadiusGraph& g, double radius) {
    if (std::all_of(g.lengths.begin(), g.lengths.end(), [&](double d) { return d <= radius; })) return;
    uint64_t out = 0;
    for (int32_t i = 0; i < g.n; ++i) {
        const uint64_t first = g.offsets[i], last = g.offsets[i + 1];
        g.offsets[i] = out;
        for (uint64_t p = first; p < last; ++p) {
            if (!(g.lengths[p] <= radius)) continue;
            g.neighbours[out] = g.neighbours[p];
            g.lengths[out++] = g.lengths[p];
        }
    }
    g.offsets[g.n] = out;
    g.neighbours.resize(out);
    g.lengths.resize(out);
}

}  // namespace kavil::persistence
