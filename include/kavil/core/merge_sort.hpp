#pragma once
// Bottom-up stable merge sort that never leaves its array, whatever the
// comparator does.  Tolerance orders (1e-12 ties are not transitive) and
// orders over data that may hold NaN are not strict weak orders, which
// std::sort does not allow.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "kavil/core/signal_check.hpp"

namespace kavil {

namespace detail {

// The sort; sorted(count) is told of every `count` items placed, a run or a
// merge at a time.
template <typename T, typename Less, typename Sorted>
void mergeSortTelling(std::vector<T>& items, Less less, Sorted&& sorted) {
    const size_t n = items.size();
    if (n < 2) return;
    // Short runs by insertion: every index is bounds-checked against the run start.
    constexpr size_t kRun = 16;
    for (size_t start = 0; start < n; start += kRun) {
        const size_t end = std::min(n, start + kRun);
        sorted(end - start);
        for (size_t i = start + 1; i < end; ++i) {
            T value = std::move(items[i]);
            size_t j = i;
            while (j > start && less(value, items[j - 1])) {
                items[j] = std::move(items[j - 1]);
                --j;
            }
            items[j] = std::move(value);
        }
    }
    if (n <= kRun) return;
    std::vector<T> buffer(n);
    std::vector<T>* from = &items;
    std::vector<T>* to = &buffer;
    for (size_t width = kRun; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(n, lo + width);
            const size_t hi = std::min(n, lo + 2 * width);
            sorted(hi - lo);
            size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) {
                // Take from the right run only when it is strictly first: stable.
                if (less((*from)[b], (*from)[a]))
                    (*to)[out++] = std::move((*from)[b++]);
                else
                    (*to)[out++] = std::move((*from)[a++]);
            }
            while (a < mid) (*to)[out++] = std::move((*from)[a++]);
            while (b < hi) (*to)[out++] = std::move((*from)[b++]);
        }
        std::swap(from, to);
    }
    if (from != &items) items.swap(buffer);
}

}  // namespace detail

template <typename T, typename Less>
void mergeSort(std::vector<T>& items, Less less) {
    detail::mergeSortTelling(items, less, [](size_t) {});
}

// The same sort of a long list, asking `poll` for a pending signal as it goes
// (one unit of work an item placed).  Interrupted leaves the items in no
// particular order, some of them moved from: for a list the caller drops.
template <typename T, typename Less>
void mergeSort(std::vector<T>& items, Less less, SignalPoll& poll) {
    detail::mergeSortTelling(items, less, [&](size_t count) { poll.step(count); });
}

}  // namespace kavil
