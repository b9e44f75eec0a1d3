// The library's entry object: owns the logger, makes frame factories and pipelines, and lets the
// pipelines alive at one time share one model factory.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "logs/logger.h"
#include "ml/interfaces.h"
#include "zlk/sdk.h"

namespace zlk {

class SDKFactory final : public ISDKFactory {
public:
    using ModelFactoryMaker = std::function<std::shared_ptr<ml::IFactory>()>;

    // makeModelFactory defaults to the library's own model factory.
    explicit SDKFactory(std::shared_ptr<logs::ILogger> logger, ModelFactoryMaker makeModelFactory = {});

    void release() override;
    IFrameFactory* newFrameFactory() override;
    // Safe to call from several threads at once. On a standard exception logs "Failure to create pipeline: <reason>"
    // and returns null.
    IPipeline* newPipeline() override;

private:
    ~SDKFactory() override = default;

    std::shared_ptr<logs::ILogger> logger_;
    ModelFactoryMaker makeModelFactory_;
    // Weak: the model factory lives as long as some pipeline holds it. Guarded by the mutex:
    // newPipeline may be called from several threads at once.
    std::mutex modelFactoryMutex_;
    std::weak_ptr<ml::IFactory> modelFactory_;
};

}  // namespace zlk
