// Running window sums with rounding bounds: the market scan's prefilter.
#include "kavil/anomaly/running_window.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace kavil::anomaly {

namespace {

// The unit roundoff: one rounding moves a result by at most this share of it.
constexpr double kUnit = DBL_EPSILON / 2;
// Relative room above the bounds, far above the few roundings of the
// comparisons themselves.
constexpr double kSlack = 1e-9;
// Below this the exact pass's squares may round absolutely, not relatively.
constexpr double kVarianceFloor = 0x1p-900;
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// The sums are rebuilt from the window now and then, so that the rounding
// of the slides in between stays small; rebuilding costs a pass over the
// window, spread over at least four windows' worth of slides.
size_t rebuildPeriod(size_t window, size_t floor) { return std::max({window, window * 4, size_t{1024}, floor}); }

// What a running sum may have gathered in rounding within one period: a
// window's worth of additions at the rebuild, two a slide since, each off by
// at most kUnit times a partial sum of at most window + 1 terms of
// magnitude `term`.
double sumBound(size_t window, size_t period, double term) {
    const double roundings = static_cast<double>(window) + 2.0 * static_cast<double>(period) + 4.0;
    return 2.0 * kUnit * roundings * (static_cast<double>(window) + 1.0) * term;
}

// No NaN and no infinity: a compare per value, with no branch on each.
bool allFinite(std::span<const float> values) {
    bool finite = true;
    for (const float v : values) finite &= std::fabs(v) <= FLT_MAX;
    return finite;
}

}  // namespace

template <typename T>
RunningMoments<T>::RunningMoments(std::span<const T> series, size_t window)
    : series_(series), window_(window), period_(rebuildPeriod(window, 0)) {}

template <typename T>
void RunningMoments<T>::moveTo(size_t point) {
    if (end_ != 0 && point == end_ + 1 && slides_ < period_) {
        const size_t count = count_;
        const double spread = spread_;
        remove(series_[end_ - window_]);
        add(series_[end_]);
        end_ = point;
        ++slides_;
        if (count_ != count || spread_ != spread) stale_ = true;
        return;
    }
    end_ = point;
    rebuild();
}

template <typename T>
void RunningMoments<T>::rebuild() {
    const std::span<const T> values = series_.subspan(end_ - window_, window_);
    // The count and plain sum first, with no shift, for the shift.
    count_ = infinite_ = 0;
    shift_ = sum_ = squares_ = spread_ = 0.0;
    for (const T v : values) add(v);
    shift_ = count_ > 0 ? sum_ / static_cast<double>(count_) : 0.0;
    if (!std::isfinite(shift_)) shift_ = 0.0;
    sum_ = squares_ = spread_ = 0.0;
    for (const T v : values) {
        if (!std::isfinite(v)) continue;
        const double y = static_cast<double>(v) - shift_;
        sum_ += y;
        squares_ += y * y;
        spread_ = std::max(spread_, std::fabs(y));
    }
    slides_ = 0;
    stale_ = true;
}

template <typename T>
void RunningMoments<T>::add(T value) {
    if (std::isfinite(value)) {
        const double y = static_cast<double>(value) - shift_;
        sum_ += y;
        squares_ += y * y;
        spread_ = std::max(spread_, std::fabs(y));
        ++count_;
    } else if (std::isinf(value)) {
        ++infinite_;
    }
}

template <typename T>
void RunningMoments<T>::remove(T value) {
    if (std::isfinite(value)) {
        const double y = static_cast<double>(value) - shift_;
        sum_ -= y;
        squares_ -= y * y;
        --count_;
    } else if (std::isinf(value)) {
        --infinite_;
    }
}

template <typename T>
void RunningMoments<T>::refreshBounds() {
    const double m = static_cast<double>(count_);
    reciprocal_ = 1.0 / m;
    const double bound1 = sumBound(window_, period_, spread_);
    const double bound2 = 4.0 * sumBound(window_, period_, spread_ * spread_);
    // Every value of the window lies within `magnitude` of 0, which bounds
    // the rounding of the exact pass's sum; |sum / m| stays below `shifted`.
    const double magnitude = std::fabs(shift_) + spread_;
    const double shifted = spread_ + bound1 / m;
    meanError_ = bound1 / m + 2.0 * (m + 6.0) * kUnit * magnitude;
    varianceError_ = bound2 / m + (2.0 * shifted + bound1 / m) * (bound1 / m) +
                     12.0 * kUnit * (spread_ * spread_ + shifted * shifted);
    // The exact pass squares deviations from its own mean, which can only
    // add to the variance, and rounds each of its m terms and their sum.
    varianceShare_ = 1.0 - 2.0 * (m + 8.0) * kUnit;
    stale_ = false;
}

template <typename T>
bool RunningMoments<T>::certainlyQuiet(double current) {
    if (std::isnan(current) || count_ == 0) return true;  // z is 0
    if (infinite_ > 0) return false;
    if (stale_) refreshBounds();
    const double d = sum_ * reciprocal_;
    const double variance = squares_ * reciprocal_ - d * d;
    const double low = (variance - varianceError_) * varianceShare_;
    // An overflowed sum reads as an infinite variance, which proves nothing.
    if (!(low >= kVarianceFloor && low <= DBL_MAX)) return false;
    const double deviation = std::fabs(current - (shift_ + d)) + meanError_;
    return deviation * deviation * (1.0 + kSlack) <= 4.0 * low;
}

template class RunningMoments<double>;
template class RunningMoments<float>;

RunningFeatureMeans::RunningFeatureMeans(std::span<const std::vector<float>> rows, size_t window, double threshold)
    : rows_(rows), window_(window), threshold_(threshold), period_(rebuildPeriod(window, 0)) {}

void RunningFeatureMeans::grow(size_t length) {
    if (length <= shift_.size()) return;
    shift_.resize(length, 0.0);
    sum_.resize(length, 0.0);
    present_.resize(length, 0);
    missing_.resize(length, 0);
    reciprocal_.resize(length, 0.0);
    offset_.resize(length, 0.0);
    stale_ = true;
}

void RunningFeatureMeans::moveTo(size_t point) {
    if (end_ == 0 || point != end_ + 1 || slides_ >= period_) {
        end_ = point;
        rebuild();
        return;
    }
    const std::vector<float>& leaving = rows_[end_ - window_];
    const std::vector<float>& entering = rows_[end_];
    end_ = point;
    ++slides_;
    const size_t length = entering.size();
    // The entering row takes the leaving row's slot.
    unsigned char& slot = finiteRows_[oldest_];
    oldest_ = oldest_ + 1 == window_ ? 0 : oldest_ + 1;
    const bool leavingFinite = slot != 0;
    slot = allFinite(entering);
    if (leaving.size() == length && leavingFinite && slot != 0) {
        // Every count stays as it was.
        double* sum = sum_.data();
        const double* shift = shift_.data();
        double widest = spread_;
        for (size_t i = 0; i < length; ++i) {
            const double in = static_cast<double>(entering[i]) - shift[i];
            sum[i] = sum[i] - (static_cast<double>(leaving[i]) - shift[i]) + in;
            widest = std::max(widest, std::fabs(in));
        }
        if (widest > spread_) {
            spread_ = widest;
            stale_ = true;
        }
        return;
    }
    remove(leaving);
    add(entering);
    stale_ = true;
}

void RunningFeatureMeans::rebuild() {
    const std::span<const std::vector<float>> rows = rows_.subspan(end_ - window_, window_);
    finiteRows_.resize(window_);
    for (size_t j = 0; j < window_; ++j) finiteRows_[j] = allFinite(rows[j]);
    oldest_ = 0;
    // The counts and plain sums first, with no shift, for the shifts.
    std::fill(shift_.begin(), shift_.end(), 0.0);
    std::fill(sum_.begin(), sum_.end(), 0.0);
    std::fill(present_.begin(), present_.end(), 0);
    std::fill(missing_.begin(), missing_.end(), 0);
    infinite_ = 0;
    for (const std::vector<float>& row : rows) add(row);
    for (size_t i = 0; i < shift_.size(); ++i) {
        const double shift = present_[i] > 0 ? sum_[i] / static_cast<double>(present_[i]) : 0.0;
        shift_[i] = std::isfinite(shift) ? shift : 0.0;
        sum_[i] = 0.0;
    }
    spread_ = 0.0;
    for (const std::vector<float>& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (!std::isfinite(row[i])) continue;
            const double y = static_cast<double>(row[i]) - shift_[i];
            sum_[i] += y;
            spread_ = std::max(spread_, std::fabs(y));
        }
    }
    slides_ = 0;
    // A rebuild clears every coordinate a long row ever needed.
    period_ = rebuildPeriod(window_, shift_.size());
    stale_ = true;
}

void RunningFeatureMeans::add(const std::vector<float>& row) {
    grow(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
        const float v = row[i];
        if (std::isnan(v)) {
            ++missing_[i];
        } else if (std::isinf(v)) {
            ++infinite_;
        } else {
            const double y = static_cast<double>(v) - shift_[i];
            sum_[i] += y;
            ++present_[i];
            spread_ = std::max(spread_, std::fabs(y));
        }
    }
}

void RunningFeatureMeans::remove(const std::vector<float>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
        const float v = row[i];
        if (std::isnan(v)) {
            --missing_[i];
        } else if (std::isinf(v)) {
            --infinite_;
        } else {
            sum_[i] -= static_cast<double>(v) - shift_[i];
            --present_[i];
        }
    }
}

void RunningFeatureMeans::refreshBounds() {
    const double bound = sumBound(window_, period_, spread_);
    error_ = 0.0;
    everyCoordinateCounts_ = true;
    for (size_t i = 0; i < shift_.size(); ++i) {
        const size_t count = window_ - missing_[i];
        if (count == 0) {
            reciprocal_[i] = offset_[i] = 0.0;
            everyCoordinateCounts_ = false;
            continue;
        }
        const double p = static_cast<double>(present_[i]);
        reciprocal_[i] = 1.0 / static_cast<double>(count);
        offset_[i] = p * shift_[i] * reciprocal_[i];
        // Ours against the true mean, and the exact pass's sum of p values against it.
        error_ += (bound + 2.0 * (p + 6.0) * p * kUnit * (std::fabs(shift_[i]) + spread_)) * reciprocal_[i];
    }
    error_ *= 1.0 + 8.0 * kUnit;
    limitUsed_ = kNoLimit;
    stale_ = false;
}

bool RunningFeatureMeans::certainlyQuiet(std::span<const float> current) {
    // A threshold of 0 or less (or not finite) leaves every point to the exact pass.
    if (!(threshold_ > 0.0) || !std::isfinite(threshold_) || infinite_ > 0) return false;
    if (stale_) refreshBounds();
    double squares = 0.0;
    size_t used = 0;
    const size_t known = std::min(current.size(), shift_.size());
    const float* x = current.data();
    if (everyCoordinateCounts_ && allFinite(current.first(known))) {
        for (size_t i = 0; i < known; ++i) {
            const double diff = static_cast<double>(x[i]) - (sum_[i] * reciprocal_[i] + offset_[i]);
            squares += diff * diff;
        }
        used = known;
    } else {
        for (size_t i = 0; i < known; ++i) {
            if (std::isnan(x[i]) || reciprocal_[i] == 0.0) continue;
            const double diff = static_cast<double>(x[i]) - (sum_[i] * reciprocal_[i] + offset_[i]);
            squares += diff * diff;
            ++used;
        }
    }
    // Every window row is too short here: the mean is exactly 0.
    for (size_t i = known; i < current.size(); ++i) {
        if (std::isnan(x[i])) continue;
        squares += static_cast<double>(x[i]) * static_cast<double>(x[i]);
        ++used;
    }
    if (used != limitUsed_) {
        // The distance of the exact means lies within error_ of ours (the
        // triangle inequality), and the exact pass rounds each of its terms:
        // quiet while sqrt(squares) + error_ stays below t sqrt(used).
        const double dim = static_cast<double>(used);
        const double root = threshold_ * std::sqrt(dim + 1e-10) / (1.0 + kSlack + 2.0 * (dim + 8.0) * kUnit) - error_;
        limit_ = root > 0.0 ? root * root : -1.0;
        limitUsed_ = used;
    }
    return squares * (1.0 + kSlack) <= limit_;
}

}  // namespace kavil::anomaly
