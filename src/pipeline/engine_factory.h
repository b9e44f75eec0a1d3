// Creation of the engine for a backend. Each backend has one small creation function; a backend
// whose engine is not part of this build yields no engine, exactly as a missing device would.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/pipeline_engine.h"
#include "logs/logger.h"

namespace zlk {

// The engine for `backend` (1 cpu, 2 gpu), or null when it can't be made. The GPU engine chooses
// its own compute device (gpu/metal/gpu_engine.h), names it and explains failures to `logger`
// (may be null).
std::shared_ptr<IPipelineEngine> createEngine(int32_t backend, logs::ILogger* logger = nullptr);

}  // namespace zlk
