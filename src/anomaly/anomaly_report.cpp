// The anomaly report as text: the summary, the alert lines and their
// output on standard error.
#include <cstdio>

#include "kavil/anomaly/anomaly_detection_manager.hpp"
#include "kavil/core/text_format.hpp"

namespace kavil::anomaly {

namespace {

// Appends the label, the count in decimal and a newline, so each count takes one line of the
// summary.
void appendCountLine(std::string& out, const char* label, size_t count) {
    out += label;
    text::appendUnsigned(out, count);
    out += '\n';
}

}  // namespace

// The four count lines come first, then the overall score, which ends the text with no trailing
// newline.
std::string AnomalyDetectionManager::formatSummaryReport(const AnomalyReport& report) const {
    std::string out = "Anomaly Report\n";
    appendCountLine(out, "  Betti changes: ", report.betti_changes.size());
    appendCountLine(out, "  Drift points: ", report.drift_points.size());
    appendCountLine(out, "  Market anomalies: ", report.market_anomalies.size());
    appendCountLine(out, "  Regime changes: ", report.regime_changes.size());
    out += "  Overall score: ";
    text::appendFixed(out, report.overall_anomaly_score);
    return out;
}

std::vector<std::string> AnomalyDetectionManager::generateAlerts(const AnomalyReport& report) const {
    std::vector<std::string> alerts;
    const double score = report.overall_anomaly_score;
    // A score above 0.5 is HIGH, above 0.2 up to 0.5 is MEDIUM, and anything else, including NaN,
    // adds no score alert; 0.3 gives "MEDIUM: Overall anomaly score " followed by 0.3 in fixed
    // format.
    const char* severity = score > 0.5   ? "HIGH: Overall anomaly score "
                           : score > 0.2 ? "MEDIUM: Overall anomaly score "
                                         : nullptr;
    if (severity != nullptr) {
        // emplace_back returns the new element, so the score is appended to the alert in place.
        std::string& alert = alerts.emplace_back(severity);
        text::appendFixed(alert, score);
    }
    // Counts of zero add nothing, so a report with no findings and a low score yields an empty
    // list.
    auto countAlert = [&alerts](const char* label, size_t count) {
        if (count == 0) return;
        std::string& alert = alerts.emplace_back(label);
        text::appendUnsigned(alert, count);
    };
    countAlert("Betti changes detected: ", report.betti_changes.size());
    countAlert("Lifetime drift detected: ", report.drift_points.size());
    countAlert("Market anomalies detected: ", report.market_anomalies.size());
    countAlert("Regime changes detected: ", report.regime_changes.size());
    return alerts;
}

bool AnomalyDetectionManager::sendAlerts(const std::vector<std::string>& alerts) const {
    // One write per line, so lines of other threads do not interleave
    // within it; a failed write is ignored and does not stop the next.
    std::string line;
    for (const std::string& alert : alerts) {
        // Assigning the prefix resets the reused buffer while keeping its capacity from earlier
        // lines.
        line = "[kavil::anomaly] ";
        line += alert;
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // True whenever there were alerts to send, whatever the writes returned.
    return !alerts.empty();
}

}  // namespace kavil::anomaly
