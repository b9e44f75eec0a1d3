// The library's entry object.
#pragma once

#include "zlk/frame.h"
#include "zlk/pipeline.h"
#include "zlk/types.h"

namespace zlk {

// Makes frame factories and pipelines; pipelines alive at the same time share their models.
// Objects it made stay valid after it is released.
class ISDKFactory : public IRelease {
public:
    virtual IFrameFactory* newFrameFactory() = 0;  // null on failure
    virtual IPipeline* newPipeline() = 0;          // null on failure
};

// The entry point: a new SDK factory with a logger that discards messages, or null on failure.
ISDKFactory* createSDKFactory() noexcept;

}  // namespace zlk
