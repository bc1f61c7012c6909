// Ring of the latest values of a stream.
#include "kavil/anomaly/bounded_window.hpp"

namespace kavil::anomaly {

void BoundedWindow::push(double v) {
    // A capacity of zero drops every value.
    if (capacity_ == 0) return;
    if (values_.size() < capacity_) {
        values_.push_back(v);
        return;
    }
    // Once full, oldest_ marks the oldest slot: capacity 3 holding a,b,c with oldest_ 0, pushing d
    // gives d,b,c and oldest_ 1.
    values_[oldest_] = v;
    oldest_ = oldest_ + 1 == capacity_ ? 0 : oldest_ + 1;
}

std::vector<double> BoundedWindow::values() const {
    std::vector<double> out;
    out.reserve(values_.size());
    // Oldest first: the slots from oldest_ onward, then those before it, so d,b,c reads back as
    // b,c,d.
    out.insert(out.end(), values_.begin() + static_cast<std::ptrdiff_t>(oldest_), values_.end());
    out.insert(out.end(), values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(oldest_));
    return out;
}

}  // namespace kavil::anomaly
