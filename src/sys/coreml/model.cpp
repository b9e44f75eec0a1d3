#include "sys/coreml/model.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "sys/coreml/xnnpack_network.h"

namespace zlk::sys::coreml {
namespace {

// Loading threads outlive the call that started them (a caller may stop waiting), but must not
// outlive the runtime's static objects: a thread still parsing a model while they are destroyed at
// exit crashes. Some of those objects are created lazily by the first load, so a hook that joins the
// loaders at exit is registered right after a load has created them; exit hooks run in reverse order
// of registration and construction, so it runs before they are destroyed. The registry itself is
// never destroyed.
class LoaderThreads {
public:
    static LoaderThreads& instance() {
        static auto* threads = new LoaderThreads;
        return *threads;
    }

    template <class Body>
    void start(Body body) {
        std::lock_guard lock(mutex_);
        joinFinished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        running_.push_back({std::thread([body = std::move(body), done]() mutable {
                                body();
                                done->store(true);
                            }),
                            done});
    }

    // Called on a loading thread once a load has initialised the runtime.
    static void joinAtExit() {
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit([] { instance().joinAll(); }); });
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void joinFinished() {
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void joinAll() {
        std::lock_guard lock(mutex_);
        for (Entry& entry : running_) {
            if (entry.thread.joinable()) entry.thread.join();
        }
        running_.clear();
    }

    std::mutex mutex_;
    std::list<Entry> running_;
};

// Builds networks one at a time in the process. OpenCV DNN creates its layer registry's mutex on
// first use with an unsynchronised check (double-checked, no atomics), so two pipelines loading
// their models at once from two threads race on it; ThreadSanitizer reports it. Loading is rare
// and slow anyway, so serialising it costs nothing that matters.
template <class Build>
cv::dnn::Net buildNet(Build&& build) {
    static std::mutex building;
    const std::lock_guard lock(building);
    return build();
}

std::shared_ptr<Model> failed(std::string& error, const char* message) {
    error = message;
    return nullptr;
}

bool shapeMatches(const std::vector<int64_t>& expected, const std::vector<int64_t>& actual) {
    if (expected.size() != actual.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != -1 && expected[i] != actual[i]) return false;
    }
    return true;
}

}  // namespace

Model::Model(cv::dnn::Net net, std::unique_ptr<XnnpackNetwork> xnnpack, ModelDescription description,
             const ModelConfiguration& configuration)
    : net_(std::move(net)),
      xnnpack_(std::move(xnnpack)),
      description_(std::move(description)),
      configuration_(configuration) {
    // Unconnected outputs come back from OpenCV in its own order, so outputs are always asked for
    // by name, in the graph's order.
    for (const FeatureDescription& output : description_.outputs) outputNames_.push_back(output.name);
    if (!xnnpack_) {
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    }
    // The runtime's lazily created globals exist now: loaders still running at exit are joined first.
    LoaderThreads::joinAtExit();
}

Model::~Model() = default;

// XNNPACK when the graph translates (its weights are packed now, once); OpenCV DNN otherwise.
std::shared_ptr<Model> Model::load(const uint8_t* data, size_t size, ModelDescription description,
                                   const ModelConfiguration& configuration, std::string& error) {
    if (configuration.runtime == Runtime::xnnpack) {
        std::string untranslated;
        std::unique_ptr<XnnpackNetwork> network =
            XnnpackNetwork::translate(data, size, description, std::max(configuration.threads, 1), untranslated);
        if (network)
            return std::shared_ptr<Model>(new Model({}, std::move(network), std::move(description), configuration));
    }
    try {
        cv::dnn::Net net =
            buildNet([&] { return cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(data), size); });
        if (net.empty()) return failed(error, "The model has no layers");
        return std::shared_ptr<Model>(new Model(std::move(net), nullptr, std::move(description), configuration));
    } catch (const cv::Exception&) {
        return failed(error, "The model could not be built");
    }
}

std::shared_ptr<Model> Model::fromModelBytes(const uint8_t* data, size_t size, const ModelConfiguration& configuration,
                                             std::string& error) {
    const char* refusal = nullptr;
    std::optional<ModelDescription> description = describeOnnxModel(data, size, &refusal);
    if (!description) return failed(error, refusal);
    return load(data, size, std::move(*description), configuration, error);
}

std::shared_ptr<Model> Model::fromCompiledModel(const CompiledModel& compiled, const ModelConfiguration& configuration,
                                                std::string& error) {
    if (compiled.empty() || compiled.size() == 0) return failed(error, "The compiled model is not valid");
    // The file is sealed, so the mapping holds exactly the bytes compileModel() checked.
    void* mapped = mmap(nullptr, compiled.size(), PROT_READ, MAP_PRIVATE, compiled.descriptor(), 0);
    if (mapped == MAP_FAILED) return failed(error, "The compiled model could not be read");
    std::shared_ptr<Model> model =
        fromModelBytes(static_cast<const uint8_t*>(mapped), compiled.size(), configuration, error);
    munmap(mapped, compiled.size());
    return model;
}

std::optional<FeatureProvider> Model::predict(const FeatureProvider& inputs, std::string& error) {
    FeatureProvider outputs;
    if (!predict(inputs, outputs, error)) return std::nullopt;
    return outputs;
}

bool Model::predict(const FeatureProvider& inputs, FeatureProvider& outputs, std::string& error) {
    const std::lock_guard lock(mutex_);
    try {
        for (const FeatureDescription& input : description_.inputs) {
            const auto found = inputs.find(input.name);
            if (found == inputs.end() || !found->second) {
                error = "An input feature is missing";
                return false;
            }
            const MultiArray& array = *found->second;
            const DataType expected = input.type == FeatureType::image ? DataType::uint8 : DataType::float32;
            if (array.dataType() != expected || input.dataType != expected) {
                error = "An input feature has an unsupported data type";
                return false;
            }
            if (!shapeMatches(input.shape, array.shape())) {
                error = "An input feature has the wrong shape";
                return false;
            }
            if (xnnpack_) continue;
            const std::vector<int> sizes(array.shape().begin(), array.shape().end());
            const cv::Mat view(static_cast<int>(sizes.size()), sizes.data(),
                               expected == DataType::uint8 ? CV_8U : CV_32F, const_cast<void*>(array.dataPointer()));
            if (expected == DataType::uint8) {
                cv::Mat converted;
                view.convertTo(converted, CV_32F);
                net_.setInput(converted, input.name);
            } else {
                net_.setInput(view, input.name);  // copied into the network's own input blob
            }
        }
        if (xnnpack_) {
            xnnpack_->run(inputs, outputs);
            return true;
        }
        std::vector<cv::Mat> produced;
        net_.forward(produced, outputNames_);
        if (produced.size() != outputNames_.size()) {
            error = "The model produced the wrong number of outputs";
            return false;
        }
        for (size_t i = 0; i < produced.size(); ++i) {
            cv::Mat values = produced[i];
            if (values.depth() != CV_32F) values.convertTo(values, CV_32F);
            if (!values.isContinuous()) values = values.clone();
            std::vector<int64_t> shape(values.size.p, values.size.p + values.dims);
            std::shared_ptr<MultiArray>& array = outputs[outputNames_[i]];
            if (!array || array->shape() != shape || array->dataType() != DataType::float32)
                array = std::make_shared<MultiArray>(std::move(shape), DataType::float32);
            std::memcpy(array->dataPointer(), values.ptr(), array->byteSize());
        }
        return true;
    } catch (const cv::Exception&) {
        error = "The model could not be run";
    } catch (const std::bad_alloc&) {
        error = "Out of memory while running the model";
    } catch (const std::exception&) {
        error = "The model could not be run";
    }
    return false;
}

void loadModelAsync(std::vector<uint8_t> bytes, const ModelConfiguration& configuration,
                    LoadCompletionHandler handler) {
    LoaderThreads::instance().start([bytes = std::move(bytes), configuration, handler = std::move(handler)]() mutable {
        std::string error;
        std::shared_ptr<Model> model;
        try {
            model = Model::fromModelBytes(bytes.data(), bytes.size(), configuration, error);
        } catch (...) {
            model = nullptr;
            error = "The model could not be loaded";
        }
        LoaderThreads::joinAtExit();
        bytes = {};
        try {
            handler(std::move(model), std::move(error));
        } catch (...) {
            // The handler belongs to the caller; nothing on this thread could report its failure.
        }
    });
}

CompiledModel::~CompiledModel() {
    if (descriptor_ >= 0) close(descriptor_);
}

CompiledModel::CompiledModel(CompiledModel&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(std::exchange(other.size_, 0)) {}

CompiledModel& CompiledModel::operator=(CompiledModel&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

CompiledModel compileModel(const uint8_t* data, size_t size, std::string& error) {
    const char* refusal = nullptr;
    if (!describeOnnxModel(data, size, &refusal)) {
        error = refusal;
        return {};
    }
    const int descriptor = memfd_create("zlk-model", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0) {
        error = "The compiled model could not be made";
        return {};
    }
    CompiledModel compiled(descriptor, size);
    size_t written = 0;
    while (written < size) {
        const ssize_t count = write(descriptor, data + written, std::min<size_t>(size - written, 1 << 20));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            error = "The compiled model could not be written";
            return {};
        }
        written += static_cast<size_t>(count);
    }
    if (fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = "The compiled model could not be sealed";
        return {};
    }
    return compiled;
}

}  // namespace zlk::sys::coreml
