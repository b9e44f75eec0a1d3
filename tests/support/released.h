// Holding public objects (frames, locks, configurations, controllers) in unique_ptr.
#pragma once

#include <memory>

#include "zlk/zlk.h"

namespace zlk::testing {

struct Released {
    void operator()(IRelease* object) const {
        if (object != nullptr) object->release();
    }
};
using FramePtr = std::unique_ptr<IFrame, Released>;
using LockPtr = std::unique_ptr<ILockedFrameData, Released>;
using ConfigPtr = std::unique_ptr<IPipelineConfiguration, Released>;
using ControllerPtr = std::unique_ptr<IReplacementController, Released>;

}  // namespace zlk::testing
