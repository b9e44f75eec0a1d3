/*
 * Turns embedded encrypted model files into owned plaintext buffers. Each loader pairs a tree path
 * with a key set; loadPlaintext then borrows the stored bytes, decrypts them through libcrypto and
 * copies the result into a block of its own. A missing file or a failed decryption ends as an
 * empty buffer, while a bad segmentation index throws.
 */
#include "resources/model_data.h"

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "resources/crypto_library.h"
#include "resources/embedded_tree.h"
#include "resources/model_key_sets.h"

namespace zlk::resources {
namespace {

// The position is the public model index, so reordering entries changes which model a caller gets:
// index 4 is "apple/pmq".
constexpr std::array<const char*, 8> kSegmentationModels = {
    "m-1.0.1", "m-5.5.0", "m-3.1.1", "m-4.0.1", "pmq", "pmb", "pms", "pml",
};

image::Buffer loadPlaintext(const std::string& path, KeySet set) {
    const image::Buffer stored = loadResourceData(path);
    const ModelKey key = modelKey(set);
    std::vector<uint8_t> plain = decryptModelData(stored.data(), stored.size(), key.key, key.iv);
    // Besides failure, this covers input that is nothing but one padding block, which decrypts to
    // zero bytes.
    if (plain.empty()) return {};
    image::Buffer owned = image::Buffer::allocateBlock(plain.size());
    std::memcpy(owned.data(), plain.data(), plain.size());
    return owned;
}

}  // namespace

image::Buffer loadResourceData(const std::string& path) {
    try {
        const auto [begin, end] = resources::modelTree().find(path);
        // The cast only fits wrapBlock's parameter type; the bytes are constant data and must not
        // be written through this buffer.
        return image::Buffer::wrapBlock(const_cast<uint8_t*>(begin), static_cast<uint64_t>(end - begin));
    } catch (...) {
        return {};
    }
}

ModelKey modelKey(KeySet set) {
    if (set == KeySet::a) return {generated::kKeyA, generated::kIvA};
    return {generated::kKeyB, generated::kIvB};
}

image::Buffer loadColorCorrectionModel() { return loadPlaintext("apple/color_correction", KeySet::a); }
image::Buffer loadFaceDetectorModel() { return loadPlaintext("apple/face_detector_ulf", KeySet::b); }
image::Buffer loadLowLightModel() { return loadPlaintext("apple/llm", KeySet::b); }
// The path is built before loadPlaintext starts, so the exception for a bad index reaches the
// caller.
image::Buffer loadSegmentationModel(int32_t index) { return loadPlaintext(segmentationModelPath(index), KeySet::b); }

std::string segmentationModelPath(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= kSegmentationModels.size()) {
        throw std::out_of_range("Unknown model index");
    }
    return std::string("apple/") + kSegmentationModels[static_cast<size_t>(index)];
}

std::vector<uint8_t> decryptModelData(const uint8_t* data, size_t size, const uint8_t* key, const uint8_t* iv,
                                      std::string* error) {
    return decryptModelData(cryptoLibrary(), data, size, key, iv, error);
}

std::vector<uint8_t> decryptModelData(const CryptoLibrary& crypto, const uint8_t* data, size_t size, const uint8_t* key,
                                      const uint8_t* iv, std::string* error) {
    const auto fail = [error](std::string reason) {
        if (error != nullptr) *error = std::move(reason);
        return std::vector<uint8_t>();
    };
    // Must precede any use of `crypto.functions`, whose pointers are null when an error is set.
    if (!crypto.error.empty()) return fail(crypto.error);
    // EVP takes int lengths; the output needs room for one more block.
    if (data == nullptr || key == nullptr || iv == nullptr || size > static_cast<size_t>(INT_MAX - 16)) {
        return fail("no data, key or IV, or more data than one decryption takes");
    }
    const CryptoFunctions& evp = crypto.functions;
    // The library's own free function is the deleter, so every return below releases the context.
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(evp.freeContext)> context(evp.newContext(), evp.freeContext);
    if (!context) return fail("libcrypto could not make a cipher context");
    if (evp.decryptInit(context.get(), evp.aes256Cbc(), nullptr, key, iv) != 1) {
        return fail("libcrypto refused AES-256-CBC decryption");
    }
    const int blockSize = evp.blockSize(context.get());
    std::vector<uint8_t> plain(size + static_cast<size_t>(blockSize), 0);
    int updated = 0;
    int finished = 0;
    // With padding on, the update holds back the last full block until the final call has checked
    // and stripped its padding. For 32 stored bytes holding 20 of plaintext, the buffer is 48
    // bytes, the update writes 16, the final call adds 4 at offset 16, and the resize leaves 20.
    if (evp.decryptUpdate(context.get(), plain.data(), &updated, data, static_cast<int>(size)) != 1 ||
        evp.decryptFinal(context.get(), plain.data() + updated, &finished) != 1) {
        return fail("the data does not decrypt under this key (wrong key, damaged data or a partial block)");
    }
    plain.resize(static_cast<size_t>(updated) + static_cast<size_t>(finished));
    // Clears any reason left in the caller's string by an earlier failure.
    if (error != nullptr) error->clear();
    return plain;
}

// Covers only the loading of libcrypto; a wrong key or damaged data leaves this empty.
std::string modelDecryptionError() { return cryptoLibrary().error; }

}  // namespace zlk::resources
