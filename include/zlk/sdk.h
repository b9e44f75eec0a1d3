// The library's entry object.
#pragma once

#include "zlk/frame.h"
#include "zlk/log_level.h"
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

// Receives the library's diagnostic messages: why a picture was not decoded, why a colour table
// file was refused, why a pipeline could not be made (LogLevel::error, 3); and, when a GPU engine is
// made, which compute device it runs on (LogLevel::info, 1, a line that starts "Compute device: ").
// `level` is a LogLevel (zlk/log_level.h); explainsFailure(level) tells reasons from news.
// Called on the thread of the failing operation (several threads when several pipelines are used
// from several threads); the text is not terminated and valid only during the call.
class ILogger {
public:
    virtual void log(int32_t level, const char* text, size_t length) noexcept = 0;

protected:
    virtual ~ILogger() = default;
};

// As createSDKFactory(), with the library's messages sent to `logger` (null discards them). The
// logger is not owned: it must outlive the factory and every object made from it.
ISDKFactory* createSDKFactory(ILogger* logger) noexcept;

// The compute device a GPU engine made now would run on, as the log line "Compute device: ..."
// names it when an engine is made (without those first words), or "none (<why>)". Found without
// making a pipeline or opening the device, in milliseconds. The text stays valid until the next
// call on the same thread.
const char* gpuEngineComputeDevice() noexcept;

}  // namespace zlk
