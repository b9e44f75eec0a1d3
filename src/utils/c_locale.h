// The "C" locale as a handle for the *_l functions (strtod_l …), so that parsing numbers does not
// depend on the application's global locale (a decimal comma would break "1.5").
#pragma once

#include <locale.h>

namespace zlk::utils {

class CLocale {
public:
    // Throws std::runtime_error("Can not create locale") if the locale cannot be created.
    CLocale();
    ~CLocale();

    CLocale(const CLocale&) = delete;
    CLocale& operator=(const CLocale&) = delete;

    locale_t get() const { return locale_; }

private:
    locale_t locale_;
};

}  // namespace zlk::utils
