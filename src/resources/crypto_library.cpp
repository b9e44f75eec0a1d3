/*
 * Opens libcrypto at run time and resolves the functions that model decryption calls into a table
 * of typed pointers. Failure travels in the result's error string, which callers must check before
 * they call through a pointer. One result is kept for the whole process, so a failed load is
 * remembered and not tried again.
 */
#include "resources/crypto_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace zlk::resources {

CryptoLibrary openCryptoLibrary(const char* soname) {
    CryptoLibrary result;
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        result.error = std::string("model decryption needs ") + soname +
                       " (OpenSSL 3, Debian package libssl3), which cannot be loaded: " +
                       (reason != nullptr ? reason : "no reason given");
        return result;
    }
    const char* missing = nullptr;
    // Once a name is missing, later calls return at once, so `missing` keeps the first absent name
    // in the order below.
    const auto find = [&](const char* name, auto& function) {
        if (missing != nullptr) return;
        // POSIX guarantees that the object pointer dlsym returns converts to a function pointer.
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
        if (function == nullptr) missing = name;
    };
    CryptoFunctions& f = result.functions;
    find("EVP_CIPHER_CTX_new", f.newContext);
    find("EVP_CIPHER_CTX_free", f.freeContext);
    find("EVP_aes_256_cbc", f.aes256Cbc);
    find("EVP_DecryptInit_ex", f.decryptInit);
    find("EVP_CIPHER_CTX_get_block_size", f.blockSize);
    find("EVP_DecryptUpdate", f.decryptUpdate);
    find("EVP_DecryptFinal_ex", f.decryptFinal);
    if (missing != nullptr) {
        // Pointers already found would dangle after dlclose, so the table goes back to all null.
        result.functions = {};
        result.error = std::string("model decryption needs ") + soname +
                       " (OpenSSL 3), but the library loaded under that name has no " + missing;
        dlclose(library);
    }
    return result;
}

const CryptoLibrary& cryptoLibrary() {
    static const CryptoLibrary library = openCryptoLibrary(kCryptoLibraryName);
    return library;
}

}  // namespace zlk::resources
