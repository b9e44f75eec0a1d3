// The embedded model files: lookup in the model tree, decryption, and the plaintext loaders the ML
// factory uses. Models are stored encrypted with AES-256-CBC (PKCS#7 padding) under one of two key
// sets fixed by the build: set A for the colour-correction model, set B for all others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/buffer.h"

namespace zlk::resources {

// The stored (encrypted) bytes of the model file at `path`, borrowed from the library's constant
// data (a non-owning buffer). Returns an empty buffer for an unknown path, a directory, or any
// failure while building the tree.
image::Buffer loadResourceData(const std::string& path);

enum class KeySet { a, b };

struct ModelKey {
    const uint8_t* key;  // 32 bytes
    const uint8_t* iv;   // 16 bytes
};

// The key and IV of a key set, as the build configured them.
ModelKey modelKey(KeySet set);

// Owned plaintext of one model; empty (no memory) when the file is missing or does not decrypt
// (modelDecryptionError() tells whether libcrypto is the reason).
image::Buffer loadColorCorrectionModel();
image::Buffer loadFaceDetectorModel();
image::Buffer loadLowLightModel();
// index 0..7 of the segmentation catalogue ("apple/m-1.0.1" ... "apple/pml"); throws
// std::out_of_range("Unknown model index") for any other index.
image::Buffer loadSegmentationModel(int32_t index);

// "apple/<name>" of segmentation catalogue entry `index`; throws std::out_of_range as above.
std::string segmentationModelPath(int32_t index);

// AES-256-CBC decryption with PKCS#7 padding of `size` bytes under a 32-byte key and a 16-byte IV,
// through libcrypto opened on the first call (crypto_library.h). Returns the plaintext, or an empty
// vector on any failure (libcrypto missing or incomplete; wrong key or damaged data, which breaks
// the padding; a size that is not a multiple of 16; empty input); `error`, when given, then says why.
std::vector<uint8_t> decryptModelData(const uint8_t* data, size_t size, const uint8_t* key, const uint8_t* iv,
                                      std::string* error = nullptr);

struct CryptoLibrary;
// The same through the functions of `crypto`.
std::vector<uint8_t> decryptModelData(const CryptoLibrary& crypto, const uint8_t* data, size_t size, const uint8_t* key,
                                      const uint8_t* iv, std::string* error = nullptr);

// Why this process cannot decrypt models (libcrypto.so.3 missing, or without a function the
// decryption calls), or empty when it can. Opens libcrypto if nothing has decrypted yet.
std::string modelDecryptionError();

}  // namespace zlk::resources
