#pragma once
// Compression configuration and result records, and the PCA compression
// interface.  The interface keeps its configuration and reports fixed
// figures: no model is built and the data pass through unchanged.
#include <cstdint>
#include <string>
#include <vector>

namespace kavil::compression {

struct CompressionConfig {
    std::string compression_method = "pca";
    int32_t pca_components = 4;
    float pca_variance_retained = 0.95f;
    bool enable_gpu_acceleration = false;
    float target_compression_ratio = 2.0f;
    float quality_threshold = 0.9f;
};

struct CompressionResult {
    uint64_t original_size = 0;
    uint64_t compressed_size = 0;
    float compression_ratio = 1.0f;
    float quality_score = 1.0f;
    float compression_time_ms = 0.0f;
    std::vector<float> compressed_data;
};

// "CompressionResult(ratio=R, quality=Q, time=Tms)" with six decimals, independent of the locale.
std::string formatCompressionResult(const CompressionResult& result);

class PCACompression {
public:
    explicit PCACompression(CompressionConfig config = {}) : config_(std::move(config)) {}

    void train(const std::vector<std::vector<float>>& data) const noexcept {}
    CompressionResult compress(const std::vector<float>& data) const;
    std::vector<float> decompress(const std::vector<float>& data) const { return data; }
    float computeQualityScore(const std::vector<float>& original,
                              const std::vector<float>& decompressed) const noexcept;

private:
    CompressionConfig config_;
};

}  // namespace kavil::compression
