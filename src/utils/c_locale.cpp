/*
 * Ties a newlocale handle to the object's lifetime.
 */
#include "utils/c_locale.h"

#include <stdexcept>

namespace zlk::utils {

CLocale::CLocale() : locale_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))) {
    if (locale_ == static_cast<locale_t>(0)) {
        // Throwing here skips the destructor, so freelocale never receives a null handle.
        throw std::runtime_error("Can not create locale");
    }
}

CLocale::~CLocale() { freelocale(locale_); }

}  // namespace zlk::utils
