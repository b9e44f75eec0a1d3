// The value behind IPipelineConfiguration: backend, segmentation preset and flags.
#pragma once

#include <cstdint>

#include "zlk/pipeline.h"

namespace zlk {

class PipelineConfig final : public IPipelineConfiguration {
public:
    static constexpr int32_t kDefaultBackend = static_cast<int32_t>(Backend::gpu);
    static constexpr int32_t kDefaultPreset = 1;
    static constexpr int32_t kDefaultFlags = 5;

    PipelineConfig() = default;
    PipelineConfig(int32_t backend, int32_t preset, int32_t flags)
        : backend_(backend), segmentationPreset_(preset), segmentationFlags_(flags) {}

    void release() override { delete this; }
    // Setters store the value as given; the pipeline checks it when the configuration is applied.
    void setBackend(int32_t value) override { backend_ = value; }
    int32_t backend() override { return backend_; }
    void setSegmentationPreset(int32_t value) override { segmentationPreset_ = value; }
    int32_t segmentationPreset() override { return segmentationPreset_; }
    void setSegmentationFlags(int32_t value) override { segmentationFlags_ = value; }
    int32_t segmentationFlags() override { return segmentationFlags_; }

    // Const reads for the library's own use (the interface's getters are not const).
    int32_t backend() const { return backend_; }
    int32_t segmentationPreset() const { return segmentationPreset_; }
    int32_t segmentationFlags() const { return segmentationFlags_; }
    bool useNeuralEngine() const { return (segmentationFlags_ & kSegmentationFlagNeuralEngine) != 0; }
    bool operator==(const PipelineConfig& other) const {
        return backend_ == other.backend_ && segmentationPreset_ == other.segmentationPreset_ &&
               segmentationFlags_ == other.segmentationFlags_;
    }

    // Destroyed through release() by callers, or directly when embedded by value.
    ~PipelineConfig() override = default;
    PipelineConfig(const PipelineConfig&) = default;
    PipelineConfig& operator=(const PipelineConfig&) = default;

private:
    int32_t backend_ = kDefaultBackend;
    int32_t segmentationPreset_ = kDefaultPreset;
    int32_t segmentationFlags_ = kDefaultFlags;
};

}  // namespace zlk
