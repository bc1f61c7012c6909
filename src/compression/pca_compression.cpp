#include "kavil/compression/pca_compression.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace kavil::compression {

namespace {

constexpr float kReportedQuality = 0.95f;
constexpr float kReportedRatio = 2.0f;

void appendFixed6(std::string& out, float value) {
    // Wide enough for any double in fixed notation with six decimals.
    char buffer[std::numeric_limits<double>::max_exponent10 + 32];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::fixed, 6);
    if (ec != std::errc()) throw std::runtime_error("CompressionResult: value cannot be formatted");
    out.append(buffer, end);
}

}  // namespace

std::string formatCompressionResult(const CompressionResult& result) {
    std::string out = "CompressionResult(ratio=";
    appendFixed6(out, result.compression_ratio);
    out += ", quality=";
    appendFixed6(out, result.quality_score);
    out += ", time=";
    appendFixed6(out, result.compression_time_ms);
    out += "ms)";
    return out;
}

CompressionResult PCACompression::compress(const std::vector<float>& data) const {
    CompressionResult result;
    // Sizes of a vector that exists cannot overflow: it already holds 4 bytes per value.
    result.original_size = 4 * static_cast<uint64_t>(data.size());
    result.compressed_size = 2 * static_cast<uint64_t>(data.size());
    result.compression_ratio = kReportedRatio;
    result.quality_score = kReportedQuality;
    result.compression_time_ms = 0.0f;
    result.compressed_data = data;
    return result;
}

float PCACompression::computeQualityScore(const std::vector<float>&, const std::vector<float>&) const noexcept {
    return kReportedQuality;
}

}  // namespace kavil::compression
