#include "resources/model_data.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <stdexcept>

#include "resources/crypto_library.h"
#include "resources/embedded_tree.h"
#include "utils/files.h"

namespace zlk {
namespace {

// The order matters: a position here is the index passed to loadSegmentationModel, so index 4 must
// give pmq.
const char* const kCatalogue[] = {"m-1.0.1", "m-5.5.0", "m-3.1.1", "m-4.0.1", "pmq", "pmb", "pms", "pml"};

std::string plaintextModel(const std::string& name) {
    return utils::readFile(std::string(ZLK_TEST_DATA_DIR) + "/../../resources/models/apple/" + name);
}

// Copies the contents into a vector, so that EXPECT_EQ compares bytes whether they came from a
// buffer or from a file.
std::vector<uint8_t> bytes(const image::Buffer& buffer) { return {buffer.data(), buffer.data() + buffer.size()}; }

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// AES-256-CBC with PKCS#7 padding, as the build encrypts the models.
std::vector<uint8_t> encrypt(const std::vector<uint8_t>& plain, const uint8_t* key, const uint8_t* iv) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Padding adds between 1 and 16 bytes, so 16 spare bytes are enough for any input: 15 bytes
    // become 16, and 16 become 32.
    std::vector<uint8_t> cipher(plain.size() + 16);
    int written = 0;
    int finalWritten = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(context, cipher.data(), &written, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(context, cipher.data() + written, &finalWritten), 1);
    EVP_CIPHER_CTX_free(context);
    // Cuts off the spare room that was not used: 17 bytes of input get a 33-byte buffer, of which
    // 32 are kept.
    cipher.resize(static_cast<size_t>(written + finalWritten));
    return cipher;
}

class Decryption : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed seed gives the same keys and vector on each run, so the outcome of decrypting
        // with the wrong key is repeatable too.
        std::mt19937 random(7);
        for (auto& byte : key_) byte = static_cast<uint8_t>(random());
        for (auto& byte : otherKey_) byte = static_cast<uint8_t>(random());
        for (auto& byte : iv_) byte = static_cast<uint8_t>(random());
    }
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, 32> otherKey_{};
    std::array<uint8_t, 16> iv_{};
};

TEST_F(Decryption, RoundTripsAnySize) {
    // The sizes lie on both sides of a block boundary: 1 and 15 encrypt to 16 bytes, 16 and 17 to
    // 32, and 1000 to 1008.
    for (const size_t size : {1u, 15u, 16u, 17u, 1000u}) {
        std::vector<uint8_t> plain(size);
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 5);
        const auto cipher = encrypt(plain, key_.data(), iv_.data());
        EXPECT_EQ(cipher.size() % 16, 0u);
        EXPECT_EQ(resources::decryptModelData(cipher.data(), cipher.size(), key_.data(), iv_.data()), plain) << size;
    }
}

TEST_F(Decryption, FailuresGiveAnEmptyPlaintext) {
    // 100 bytes take 12 bytes of padding and encrypt to 112. Passing one byte less below gives
    // 111, which is not a whole number of blocks.
    const std::vector<uint8_t> plain(100, 42);
    const auto cipher = encrypt(plain, key_.data(), iv_.data());
    auto damaged = cipher;
    damaged.back() ^= 0x5A;  // breaks the padding block
    EXPECT_TRUE(resources::decryptModelData(cipher.data(), cipher.size(), otherKey_.data(), iv_.data()).empty());
    EXPECT_TRUE(resources::decryptModelData(damaged.data(), damaged.size(), key_.data(), iv_.data()).empty());
    EXPECT_TRUE(resources::decryptModelData(cipher.data(), cipher.size() - 1, key_.data(), iv_.data()).empty());
    EXPECT_TRUE(resources::decryptModelData(cipher.data(), 0, key_.data(), iv_.data()).empty());
    EXPECT_TRUE(resources::decryptModelData(nullptr, 0, key_.data(), iv_.data()).empty());
}

TEST_F(Decryption, FailuresSayWhy) {
    const auto cipher = encrypt(std::vector<uint8_t>(40, 7), key_.data(), iv_.data());
    std::string error = "left from before";
    EXPECT_FALSE(resources::decryptModelData(cipher.data(), cipher.size(), key_.data(), iv_.data(), &error).empty());
    EXPECT_EQ(error, "");
    EXPECT_TRUE(
        resources::decryptModelData(cipher.data(), cipher.size(), otherKey_.data(), iv_.data(), &error).empty());
    EXPECT_NE(error.find("does not decrypt"), std::string::npos) << error;
    EXPECT_TRUE(resources::decryptModelData(nullptr, 16, key_.data(), iv_.data(), &error).empty());
    EXPECT_NE(error.find("no data"), std::string::npos) << error;
}

// libcrypto is opened when a model is first decrypted, not linked. A system without it, or with a
// library of that name that lacks a function, gets empty plaintexts and a reason naming the
// library, never a crash through a null function pointer.
TEST_F(Decryption, AMissingOrIncompleteLibcryptoIsAReasonNotACrash) {
    const struct {
        const char* soname;
        const char* reasonHas;
    } cases[] = {
        {"libzlk-no-such-crypto.so.3", "cannot be loaded"},
        {"libm.so.6", "has no EVP_CIPHER_CTX_new"},  // loads, but is not libcrypto
    };
    const auto cipher = encrypt(std::vector<uint8_t>(40, 7), key_.data(), iv_.data());
    for (const auto& c : cases) {
        const resources::CryptoLibrary crypto = resources::openCryptoLibrary(c.soname);
        EXPECT_NE(crypto.error.find(c.soname), std::string::npos) << crypto.error;
        EXPECT_NE(crypto.error.find(c.reasonHas), std::string::npos) << crypto.error;
        EXPECT_EQ(crypto.functions.newContext, nullptr) << c.soname;
        std::string error;
        EXPECT_TRUE(
            resources::decryptModelData(crypto, cipher.data(), cipher.size(), key_.data(), iv_.data(), &error).empty());
        EXPECT_EQ(error, crypto.error);
    }
    EXPECT_EQ(resources::modelDecryptionError(), "");  // this system has libcrypto.so.3
}

TEST(ModelTree, HoldsEveryCatalogueModelEncrypted) {
    for (const char* name : kCatalogue) {
        const std::string path = std::string("apple/") + name;
        const image::Buffer stored = resources::loadResourceData(path);
        ASSERT_FALSE(stored.empty()) << path;
        // The buffer only refers to the embedded bytes; it does not own them.
        EXPECT_FALSE(stored.owning());
        EXPECT_EQ(stored.size() % 16, 0u) << path;
        EXPECT_NE(bytes(stored), bytes(plaintextModel(name))) << path << " is stored in the clear";
    }
    // The face detector is not in kCatalogue, so the loop above does not cover it.
    EXPECT_FALSE(resources::loadResourceData("apple/face_detector_ulf").empty());
}

TEST(ModelTree, LookupNormalisesAndRejectsDirectories) {
    const image::Buffer plain = resources::loadResourceData("apple/m-5.5.0");
    const image::Buffer doubled = resources::loadResourceData("apple//m-5.5.0");
    // The same address, not just equal contents: both spellings lead to one stored entry.
    EXPECT_EQ(doubled.data(), plain.data());
    EXPECT_EQ(doubled.size(), plain.size());
    // Directories, the root, an unknown name and a model named without its directory all give a
    // null, empty buffer here and no exception.
    for (const char* path : {"apple", "apple/", "", "apple/nothing", "m-5.5.0"}) {
        const image::Buffer missing = resources::loadResourceData(path);
        EXPECT_EQ(missing.data(), nullptr) << path;
        EXPECT_EQ(missing.size(), 0u) << path;
    }
}

TEST(ModelLoaders, DecryptEachModelToItsShippedBytes) {
    for (int32_t index = 0; index < 8; ++index) {
        EXPECT_EQ(bytes(resources::loadSegmentationModel(index)), bytes(plaintextModel(kCatalogue[index]))) << index;
    }
    const image::Buffer detector = resources::loadFaceDetectorModel();
    // Unlike the stored bytes, a decrypted model is in memory that the buffer itself owns.
    EXPECT_TRUE(detector.owning());
    EXPECT_EQ(bytes(detector), bytes(plaintextModel("face_detector_ulf")));
}

TEST(ModelLoaders, KeySetsAreDistinctAndOnlyTheRightOneDecrypts) {
    const resources::ModelKey a = resources::modelKey(resources::KeySet::a);
    const resources::ModelKey b = resources::modelKey(resources::KeySet::b);
    EXPECT_NE(std::vector<uint8_t>(a.key, a.key + 32), std::vector<uint8_t>(b.key, b.key + 32));
    const image::Buffer stored = resources::loadResourceData("apple/pmb");
    // pmb opens with set b only. With set a the same bytes must give an empty result, so a loader
    // that picked the wrong set would return no model.
    EXPECT_FALSE(resources::decryptModelData(stored.data(), stored.size(), b.key, b.iv).empty());
    EXPECT_TRUE(resources::decryptModelData(stored.data(), stored.size(), a.key, a.iv).empty());
}

TEST(ModelLoaders, MissingModelsAndUnknownIndicesGiveNothing) {
    // The low-light and colour-correction networks may not be shipped: their loaders then give an
    // empty buffer; once shipped they decrypt (colour correction with key set A).
    EXPECT_EQ(resources::loadLowLightModel().empty(), resources::loadResourceData("apple/llm").empty());
    EXPECT_EQ(resources::loadColorCorrectionModel().empty(),
              resources::loadResourceData("apple/color_correction").empty());
    // Valid indices run from 0 to 7, so 8 and -1 are the nearest values outside on either side.
    EXPECT_THROW(resources::loadSegmentationModel(8), std::out_of_range);
    EXPECT_THROW(resources::loadSegmentationModel(-1), std::out_of_range);
}

}  // namespace
}  // namespace zlk
