#pragma once
// The latest entries of a stream in one contiguous block: appending and
// dropping the oldest entries are amortised O(1), and the entries can be
// walked as a plain span.
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kavil/core/allocation_guard.hpp"

namespace kavil::anomaly {

template <typename T>
class SlidingHistory {
public:
    std::span<const T> view() const noexcept { return {items_.data() + first_, items_.size() - first_}; }
    size_t size() const noexcept { return items_.size() - first_; }
    bool empty() const noexcept { return size() == 0; }

    void push(T value) { items_.push_back(std::move(value)); }

    // Room for one more entry, made as push would make it and priced by the
    // guard under `what`, so that the push after it allocates nothing and
    // cannot fail.
    void reserveOneMore(std::string_view what) { guardedRoomForOne(items_, what); }

    void assign(std::span<const T> values) {
        items_.assign(values.begin(), values.end());
        first_ = 0;
    }

    // Whether assign(values) copies into the storage held, allocating
    // nothing, so that it cannot fail: room for every entry and, for vector
    // entries, an old entry with room for each new one's values.
    bool assignsInPlace(std::span<const T> values) const noexcept {
        if constexpr (requires(const T& entry) { entry.capacity(); }) {
            if (values.size() > items_.size()) return false;
            for (size_t i = 0; i < values.size(); ++i)
                if (values[i].size() > items_[i].capacity()) return false;
            return true;
        } else {
            return values.size() <= items_.capacity();
        }
    }

    void clear() noexcept {
        items_.clear();
        first_ = 0;
    }

    // Drops the oldest entries until at most `limit` remain.
    void keepLatest(size_t limit) {
        if (size() <= limit) return;
        first_ += size() - limit;
        // Dropped entries are reclaimed once they outnumber the kept ones.
        if (first_ >= size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(first_));
            first_ = 0;
        }
    }

private:
    std::vector<T> items_;
    size_t first_ = 0;
};

}  // namespace kavil::anomaly
