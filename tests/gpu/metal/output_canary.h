// The GPU engine's output buffers filled with the conformance suite's canary bytes for a whole test
// program, so that any frame the engine did not wholly write fails the suite.
#pragma once

#include <gtest/gtest.h>

#include "engine/conformance/engine_conformance.h"
#include "gpu/metal/output_pixel_buffer_pool.h"

namespace zlk::conformance {

class OutputCanary : public ::testing::Environment {
public:
    void SetUp() override { gpu::metal::OutputPixelBufferPool::setCanaryForTesting(&kOutputCanary); }
    void TearDown() override { gpu::metal::OutputPixelBufferPool::setCanaryForTesting(nullptr); }
};

}  // namespace zlk::conformance
