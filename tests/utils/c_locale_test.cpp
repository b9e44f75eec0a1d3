#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "utils/c_locale.h"

namespace zlk::utils {
namespace {

// Switches the global numeric locale to one with a decimal comma, if one is installed, and restores
// the previous one afterwards.
class CommaLocale {
public:
    CommaLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "ru_RU.utf8",
                                 "it_IT.UTF-8", "es_ES.UTF-8", "nl_NL.UTF-8", "pt_BR.UTF-8", "de_DE", "fr_FR"}) {
            if (std::setlocale(LC_NUMERIC, name) != nullptr && std::string(std::localeconv()->decimal_point) == ",") {
                active_ = true;
                return;
            }
        }
        std::setlocale(LC_NUMERIC, previous_.c_str());
    }
    ~CommaLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

TEST(CLocaleTest, ParsesADecimalPointUnderACommaGlobalLocale) {
    const CLocale locale;
    const CommaLocale comma;
    if (!comma.active()) {
        GTEST_SKIP() << "no locale with a decimal comma is installed (e.g. de_DE.UTF-8)";
    }
    const char* text = "1.5";
    char* end = nullptr;
    // The global locale really stops at the point...
    EXPECT_EQ(std::strtod(text, &end), 1.0);
    // ...while the C locale handle reads the whole number.
    EXPECT_EQ(strtod_l(text, &end, locale.get()), 1.5);
    EXPECT_EQ(end, text + 3);
}

}  // namespace
}  // namespace zlk::utils
