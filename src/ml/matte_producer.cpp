/*
 * Runs a segmentation network that takes its own last result as an input, and converts between
 * byte images and the network's float planes. The constructor checks the tensor shapes and blanks
 * the fourth input plane. After that, produce() writes three colour planes, runs the model, copies
 * the float output into the fourth plane for the next call and only then converts it to bytes. The
 * state between calls therefore lives in the inferer's input tensor, not in the adapter, and
 * setPreviousMatte() replaces it there. The colour planes are rewritten by every call, so only the
 * fourth one carries history.
 */
#include "ml/matte_producer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zlk::ml {
namespace {

constexpr std::array<int, 4> kChannelBytes = {2, 1, 0, 3};

}  // namespace

void fillTensorFromImage(const uint8_t* source, size_t stride, float* tensor, const std::vector<int32_t>& shape,
                         const std::array<float, 4>& scales, const std::array<int32_t, 4>& biases) {
    const size_t n = shape.size();
    if (n < 3) throw std::invalid_argument("Invalid output tensor shape");
    // For example, [1, 240, 320, 3] is read as channels-last and [1, 3, 240, 320] as
    // channels-first; both give width 320, height 240 and 3 channels. A channels-first tensor less
    // than 5 wide would be taken for channels-last.
    const bool channelsLast = shape[n - 1] < 5;
    const int32_t width = channelsLast ? shape[n - 2] : shape[n - 1];
    const int32_t height = channelsLast ? shape[n - 3] : shape[n - 2];
    if (width <= 0 || height <= 0) throw std::invalid_argument("Invalid size");
    const int32_t channels = channelsLast ? shape[n - 1] : shape[n - 3];
    // The channel number indexes kChannelBytes, biases and scales, which have four entries each.
    if (channels < 1 || channels > 4) throw std::invalid_argument("Invalid channel count");

    const size_t w = static_cast<size_t>(width);
    const size_t plane = w * static_cast<size_t>(height);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        const uint8_t* row = source + y * stride;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* p = row + x * 4;
            for (size_t k = 0; k < static_cast<size_t>(channels); ++k) {
                // The bias is added as an integer, before the conversion to float: with bias -127
                // and scale 1/128, byte 255 becomes 1.0 and byte 127 becomes 0.
                const float value = static_cast<float>(p[kChannelBytes[k]] + biases[k]) * scales[k];
                if (channelsLast) {
                    // With width 320 and 3 channels, channel 1 of pixel (2, 1) lands at (320 + 2)
                    // * 3 + 1 = 967.
                    tensor[(y * w + x) * static_cast<size_t>(channels) + k] = value;
                } else {
                    // The same value in a 320 x 240 channels-first tensor lands at 76800 + 322 =
                    // 77122.
                    tensor[k * plane + y * w + x] = value;
                }
            }
        }
    }
}

MatteProducerAdapter::MatteProducerAdapter(std::shared_ptr<IModelInferer> inferer) : inferer_(std::move(inferer)) {
    if (!inferer_) throw std::invalid_argument("Null argument");
    const std::vector<TensorShape> inputs = inferer_->inputShapes();
    if (inputs.size() != 1) throw std::invalid_argument("Invalid input count");
    const std::vector<TensorShape> outputs = inferer_->outputShapes();
    if (outputs.size() != 1) throw std::invalid_argument("Invalid output count");

    const std::vector<int32_t>& in = inputs[0].dims;
    if (in.size() < 3) throw std::invalid_argument("Invalid input shape");
    // Dims are counted from the end, so any number of leading batch dims is accepted.
    inputWidth_ = in[in.size() - 1];
    inputHeight_ = in[in.size() - 2];
    // The feedback code writes at offset 3 * plane, which would run past the tensor if there were
    // fewer than four planes.
    if (in[in.size() - 3] != 4) throw std::invalid_argument("Invalid input shape");

    const std::vector<int32_t>& out = outputs[0].dims;
    if (out.size() < 2) throw std::invalid_argument("Invalid output shape");
    outputWidth_ = out[out.size() - 1];
    outputHeight_ = out[out.size() - 2];
    // Equal sizes let produce() copy the output over the fourth input plane as one block, without
    // scaling.
    if (outputWidth_ != inputWidth_ || outputHeight_ != inputHeight_) {
        throw std::invalid_argument("Input and output sizes are not equal");
    }

    // A new producer starts without a previous matte.
    const TensorDataLock input(*inferer_, 0, 0);
    const size_t plane = static_cast<size_t>(inputWidth_) * static_cast<size_t>(inputHeight_);
    // For a 256 x 144 model a plane is 36864 floats, so the previous matte starts at float 110592.
    // Zero means background everywhere.
    std::fill_n(input.data() + 3 * plane, plane, 0.0f);
}

image::USize MatteProducerAdapter::inputSize() {
    return {static_cast<uint32_t>(inputWidth_), static_cast<uint32_t>(inputHeight_)};
}

image::USize MatteProducerAdapter::outputSize() {
    return {static_cast<uint32_t>(outputWidth_), static_cast<uint32_t>(outputHeight_)};
}

void MatteProducerAdapter::produce(const uint8_t* bgra, size_t bgraStride, uint8_t* matte, size_t matteStride) {
    const size_t width = static_cast<size_t>(inputWidth_);
    const size_t height = static_cast<size_t>(inputHeight_);
    {
        // The inner scope ends this lock before run() is called.
        const TensorDataLock input(*inferer_, 0, 0);
        // Planes 0..2 only, R, G, B as floats 0..255 (what fillTensorFromImage writes for a
        // [1, 3, H, W] shape with unit scales): plane 3 holds the previous matte.
        float* red = input.data();
        float* green = red + width * height;
        float* blue = green + width * height;
        for (size_t y = 0; y < height; ++y) {
            const uint8_t* row = bgra + y * bgraStride;
            for (size_t x = 0; x < width; ++x) {
                red[y * width + x] = static_cast<float>(row[4 * x + 2]);
                green[y * width + x] = static_cast<float>(row[4 * x + 1]);
                blue[y * width + x] = static_cast<float>(row[4 * x]);
            }
        }
    }
    inferer_->run();

    const TensorDataLock output(*inferer_, 1, 0);
    const size_t plane = static_cast<size_t>(outputWidth_) * static_cast<size_t>(outputHeight_);
    {
        const TensorDataLock input(*inferer_, 0, 0);
        // The raw floats are fed back, before the scaling, clamping and truncation below, so the
        // network does not see its own matte rounded to bytes.
        std::memcpy(input.data() + 3 * plane, output.data(), plane * sizeof(float));
    }
    const float* values = output.data();
    for (size_t y = 0; y < static_cast<size_t>(outputHeight_); ++y) {
        uint8_t* row = matte + y * matteStride;
        for (size_t x = 0; x < static_cast<size_t>(outputWidth_); ++x) {
            // Truncation toward zero, then clamping (0.999 -> 254, 1.2 -> 255, -0.1 -> 0). Written
            // as comparisons so that huge or NaN values never reach the integer conversion.
            const float scaled = *values++ * 255.0f;
            row[x] = scaled >= 255.0f ? uint8_t{255} : scaled > 0.0f ? static_cast<uint8_t>(scaled) : uint8_t{0};
        }
    }
}

void MatteProducerAdapter::setPreviousMatte(const uint8_t* matte, size_t matteStride) {
    const size_t width = static_cast<size_t>(inputWidth_);
    const size_t height = static_cast<size_t>(inputHeight_);
    const TensorDataLock input(*inferer_, 0, 0);
    float* previous = input.data() + 3 * width * height;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = matte + y * matteStride;
        // Brings bytes back to the nominal 0..1 range of the model's output: 255 becomes 1.0 and
        // 51 becomes 0.2.
        for (size_t x = 0; x < width; ++x) previous[y * width + x] = static_cast<float>(row[x]) / 255.0f;
    }
}

}  // namespace zlk::ml
