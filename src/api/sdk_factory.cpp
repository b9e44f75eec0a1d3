/*
 * Creates the library's entry object and passes one shared logger on to the frame factories and
 * pipelines made from it. Each pipeline also receives a shared model factory, which the entry
 * object tracks but does not keep alive. An application's logger is first wrapped in an adapter to
 * the internal logger interface.
 */
#include "api/sdk_factory.h"

#include <exception>
#include <mutex>
#include <utility>

#include "utils/guard.h"
#include "logs/log_line.h"
#include "media/frame_factory.h"
#include "ml/factory.h"
#include "pipeline/pipeline.h"

namespace zlk {

SDKFactory::SDKFactory(std::shared_ptr<logs::ILogger> logger, ModelFactoryMaker makeModelFactory)
    : logger_(std::move(logger)), makeModelFactory_(std::move(makeModelFactory)) {
    // An empty std::function throws when called, so the default set here lets newPipeline call the
    // maker unchecked.
    if (!makeModelFactory_) makeModelFactory_ = [] { return std::make_shared<ml::Factory>(); };
}

void SDKFactory::release() { delete this; }

IFrameFactory* SDKFactory::newFrameFactory() {
    return utils::guardCreate([&]() -> IFrameFactory* { return new FrameFactory(logger_); });
}

IPipeline* SDKFactory::newPipeline() {
    try {
        std::shared_ptr<ml::IFactory> models;
        {
            // Two threads may make pipelines from one SDK factory at once; both must end up with
            // the same model factory, and the weak handle must not be read while it is written.
            const std::lock_guard<std::mutex> lock(modelFactoryMutex_);
            // Null before the first pipeline and again once the last holder is gone; otherwise
            // this strong reference keeps the models alive until the pipeline takes it over.
            models = modelFactory_.lock();
            if (!models) {
                models = makeModelFactory_();
                // Reached only if the maker did not throw, so after a failure the next call tries
                // again.
                modelFactory_ = models;
            }
        }
        PipelineDependencies dependencies = defaultPipelineDependencies();
        dependencies.logger = logger_;
        return new Pipeline(std::move(models), std::move(dependencies));
    } catch (const std::exception& error) {
        utils::guardVoid(
            [&] { logs::LogLine(logger_.get(), logs::kLevelError) << "Failure to create pipeline: " << error.what(); });
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The application's logger behind the library's own logger interface.
class ApplicationLogger final : public logs::ILogger {
public:
    explicit ApplicationLogger(zlk::ILogger* logger) : logger_(logger) {}
    void log(const logs::LogMessage& message) override {
        logger_->log(message.level, message.text.data(), message.text.size());
    }

private:
    zlk::ILogger* logger_;
};

}  // namespace

ISDKFactory* createSDKFactory() noexcept {
    return utils::guardCreate([]() -> ISDKFactory* { return new SDKFactory(std::make_shared<logs::NullLogger>()); });
}

ISDKFactory* createSDKFactory(ILogger* logger) noexcept {
    // ApplicationLogger dereferences its pointer unchecked, so null must be diverted here.
    if (logger == nullptr) return createSDKFactory();
    return utils::guardCreate(
        [&]() -> ISDKFactory* { return new SDKFactory(std::make_shared<ApplicationLogger>(logger)); });
}

}  // namespace zlk
