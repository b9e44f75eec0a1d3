#include "utils/temporary_directory.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace zlk::utils {
namespace {

// A random (version 4) UUID in its usual upper-case text form.
std::string randomUuid(std::random_device& random) {
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = random();
        for (size_t k = 0; k < 4; ++k) {
            bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        std::array<char, 3> hex{};
        std::snprintf(hex.data(), hex.size(), "%02X", bytes[i]);
        text.append(hex.data(), 2);
    }
    return text;
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
    constexpr int kAttempts = 16;
    try {
        std::error_code error;
        const std::filesystem::path parent = std::filesystem::temp_directory_path(error);
        if (error) {
            return;
        }
        std::random_device random;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            // Appended piecewise: `"(" + uuid + ")"` trips a false -Wrestrict in GCC 12 at -O3.
            std::string name = "(";
            name += randomUuid(random);
            name += ')';
            std::filesystem::path candidate = parent / name;
            // mkdir creates only the last component and fails if the name exists, so a directory
            // we did not create is never adopted.
            if (::mkdir(candidate.c_str(), 0700) == 0) {
                location_ = std::move(candidate);
                return;
            }
            if (errno != EEXIST) {
                return;
            }
        }
    } catch (const std::exception&) {
        // No entropy source or no memory: report failure by an empty location.
        location_.clear();
    }
}

TemporaryDirectory::~TemporaryDirectory() { remove(); }

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : location_(std::exchange(other.location_, {})) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        location_ = std::exchange(other.location_, {});
    }
    return *this;
}

void TemporaryDirectory::remove() noexcept {
    if (location_.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(location_, ignored);
    location_.clear();
}

}  // namespace zlk::utils
