#pragma once
// The latest `capacity` values of a stream, kept in a ring so that adding to
// a full window costs O(1) instead of shifting every value down.
#include <cstddef>
#include <vector>

namespace kavil::anomaly {

class BoundedWindow {
public:
    explicit BoundedWindow(size_t capacity) : capacity_(capacity) {}

    // Appends v; once the window is full, the oldest value goes.
    void push(double v);

    size_t size() const noexcept { return values_.size(); }

    // Oldest first.
    std::vector<double> values() const;

private:
    size_t capacity_;
    std::vector<double> values_;
    size_t oldest_ = 0;  // ring position of the oldest value once full
};

}  // namespace kavil::anomaly
