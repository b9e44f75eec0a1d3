// libcrypto, opened when a model is first decrypted instead of linked. Linked, it is one of the
// largest libraries the dynamic loader maps (and relocates) when a program loads libzlk.so, and a
// program that never loads a network (one that only asks the version, or decodes pictures) does
// not need it.
// OpenSSL's header still gives the functions' types, so a call through a pointer is checked as a
// direct call would be.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace zlk::resources {

// The soname of OpenSSL 3's libcrypto (Debian package libssl3).
inline constexpr const char* kCryptoLibraryName = "libcrypto.so.3";

// The EVP functions the model decryption calls.
struct CryptoFunctions {
    decltype(&EVP_CIPHER_CTX_new) newContext = nullptr;
    decltype(&EVP_CIPHER_CTX_free) freeContext = nullptr;
    decltype(&EVP_aes_256_cbc) aes256Cbc = nullptr;
    decltype(&EVP_DecryptInit_ex) decryptInit = nullptr;
    decltype(&EVP_CIPHER_CTX_get_block_size) blockSize = nullptr;
    decltype(&EVP_DecryptUpdate) decryptUpdate = nullptr;
    decltype(&EVP_DecryptFinal_ex) decryptFinal = nullptr;
};

struct CryptoLibrary {
    CryptoFunctions functions;  // every pointer set when `error` is empty, none otherwise
    std::string error;          // why the library cannot decrypt, naming the library and what is missing
};

// Opens `soname` (not null) with dlopen (RTLD_NOW | RTLD_LOCAL) and finds every function of CryptoFunctions.
// A library that has them all stays open for the life of the process (the pointers point into
// it); one that lacks any is closed again and reported by the first missing name.
CryptoLibrary openCryptoLibrary(const char* soname);

// kCryptoLibraryName, opened on the first call, once per process (calls from several threads wait
// for the one that opens it), and never closed.
const CryptoLibrary& cryptoLibrary();

}  // namespace zlk::resources
