// Build-time tool: encrypts one model file with AES-256-CBC and PKCS#7 padding, the inverse of
// zlk::resources::decryptModelData.
//
//     zlk_encrypt_model <key file> <input> <output>
//
// The key file holds two lines of hexadecimal text: the 32-byte key, then the 16-byte IV. Keys are
// read from a file rather than the command line so that they never show in build logs; the tool
// prints no key material, not even on failure.
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

bool parseHex(const std::string& text, std::vector<uint8_t>& bytes, size_t expected) {
    if (text.size() != expected * 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

std::string trimmed(std::string line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

bool encrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in,
             std::vector<uint8_t>& out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context || in.size() > static_cast<size_t>(INT32_MAX - 32)) return false;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) return false;
    out.assign(in.size() + 16, 0);
    int written = 0;
    int finalWritten = 0;
    if (EVP_EncryptUpdate(context.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + written, &finalWritten) != 1) {
        return false;
    }
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(finalWritten));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zlk_encrypt_model <key file> <input> <output>\n");
        return 2;
    }
    std::ifstream keyFile(argv[1]);
    std::string keyLine;
    std::string ivLine;
    std::vector<uint8_t> key;
    std::vector<uint8_t> iv;
    if (!std::getline(keyFile, keyLine) || !std::getline(keyFile, ivLine) || !parseHex(trimmed(keyLine), key, 32) ||
        !parseHex(trimmed(ivLine), iv, 16)) {
        std::fprintf(stderr, "zlk_encrypt_model: the key file is not two lines of 64 and 32 hex digits\n");
        return 1;
    }
    std::ifstream input(argv[2], std::ios::binary);
    if (!input) {
        std::fprintf(stderr, "zlk_encrypt_model: cannot read %s\n", argv[2]);
        return 1;
    }
    const std::vector<uint8_t> plain{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    std::vector<uint8_t> cipher;
    if (!encrypt(key, iv, plain, cipher)) {
        std::fprintf(stderr, "zlk_encrypt_model: encryption failed for %s\n", argv[2]);
        return 1;
    }
    std::ofstream output(argv[3], std::ios::binary | std::ios::trunc);
    output.write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
    if (!output.flush()) {
        std::fprintf(stderr, "zlk_encrypt_model: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
