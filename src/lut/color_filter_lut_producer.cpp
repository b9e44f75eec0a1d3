#include "lut/color_filter_lut_producer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "lut/lut_ops.h"
#include "lut/lut_rows.h"

namespace zlk::image {

namespace {

constexpr std::string_view kSizeKeyword = "LUT_3D_SIZE";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Line breaks become '\n' (a CR-LF pair becomes an empty line, which nothing reads) and a UTF-8
// byte-order mark is dropped, so that it cannot hide the first value line.
void normalizeText(std::string& text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::replace(text.begin(), text.end(), '\r', '\n');
}

// Calls visit(begin, end) for every line, stopping when it returns true.
template <typename Visit>
void forEachLine(const std::string& text, Visit visit) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        if (visit(begin, end)) return;
        begin = end + 1;
    }
}

uint32_t parseSize(const std::string& text, locale_t locale) {
    size_t sizeText = std::string::npos;
    forEachLine(text, [&](size_t begin, size_t end) {
        if (end - begin <= 10) return false;
        const std::string_view line(text.data() + begin, end - begin);
        const size_t keyword = line.find(kSizeKeyword);
        if (keyword == std::string_view::npos || line.substr(0, keyword).find('#') != std::string_view::npos)
            return false;
        // The character after the keyword separates it from the number and is not looked at.
        sizeText = begin + keyword + kSizeKeyword.size() + 1;
        return true;
    });
    if (sizeText == std::string::npos) throw std::invalid_argument("Invalid LUT file: Can not find size of LUT");
    if (sizeText > text.size()) throw std::invalid_argument("Invalid LUT file: Can not parse size of LUT");
    const char* start = text.c_str() + sizeText;
    char* end = nullptr;
    const unsigned long size = strtoul_l(start, &end, 10, locale);
    if (end == start) throw std::invalid_argument("Invalid LUT file: Can not parse size of LUT");
    // strtoul turns "-1" into the largest value, so negative sizes fail here too.
    if (size > 256) throw std::invalid_argument("Invalid LUT file: LUT size can not be greater 256");
    // A table needs both ends of every axis: size 0 would be an empty table (an effect that silently
    // does nothing) and size 1 has no second grid point to place input values between.
    if (size < 2) throw std::invalid_argument("Invalid LUT file: LUT size can not be less than 2");
    return static_cast<uint32_t>(size);
}

// Reads `count` numbers starting at `p`; false when one is missing.
bool parseNumbers(const char* p, locale_t locale, double* values, int count, const char** next = nullptr) {
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        values[i] = strtod_l(p, &end, locale);
        if (end == p) return false;
        p = end;
    }
    if (next != nullptr) *next = p;
    return true;
}

// Offset of the first value: the first line (after white space) from which three numbers can be
// read. Header and comment lines never start with a number.
size_t findDataStart(const std::string& text, locale_t locale) {
    size_t pos = 0;
    while (true) {
        while (pos < text.size() && isSpace(text[pos])) ++pos;
        if (pos >= text.size()) break;
        double values[3];
        if (parseNumbers(text.c_str() + pos, locale, values, 3)) return pos;
        pos = text.find('\n', pos);
        if (pos == std::string::npos) break;
        ++pos;
    }
    throw std::invalid_argument("Can not find LUT data");
}

// A keyword line: the keyword is the line's first word. Returns the text after it, or nullptr.
const char* keywordArguments(const std::string& text, size_t begin, size_t end, std::string_view keyword) {
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    const std::string_view line(text.data() + begin, end - begin);
    if (!line.starts_with(keyword)) return nullptr;
    if (line.size() > keyword.size() && !isSpace(line[keyword.size()])) return nullptr;
    return text.c_str() + begin + keyword.size();
}

[[noreturn]] void invalidDomain() {
    throw std::invalid_argument("Invalid LUT file: Invalid LUT domain");
}

// Byte of one table value: trunc(v * 255) held within 0..255 (values slightly outside 0..1 are
// common in exported files and mean "as dark / as bright as it gets"; NaN counts as 0).
uint8_t valueByte(double value) {
    const double scaled = value * 255.0;
    if (!(scaled >= 1.0)) return 0;
    if (scaled >= 255.0) return 255;
    return static_cast<uint8_t>(static_cast<int>(scaled));
}

}  // namespace

ColorFilterLutProducer::ColorFilterLutProducer(std::string text) : text_(std::move(text)) {
    normalizeText(text_);
    size_ = parseSize(text_, locale_.get());

    // Header keywords the table depends on. A 1D table (alone or as a shaper before the 3D one)
    // would otherwise be read as 3D values, so such files are refused.
    forEachLine(text_, [&](size_t begin, size_t end) {
        double values[3];
        if (keywordArguments(text_, begin, end, "LUT_1D_SIZE") != nullptr)
            throw std::invalid_argument("Invalid LUT file: 1D tables are not supported");
        if (const char* args = keywordArguments(text_, begin, end, "DOMAIN_MIN")) {
            if (!parseNumbers(args, locale_.get(), values, 3)) invalidDomain();
            std::copy(values, values + 3, domainMin_.begin());
        } else if (const char* maxArgs = keywordArguments(text_, begin, end, "DOMAIN_MAX")) {
            if (!parseNumbers(maxArgs, locale_.get(), values, 3)) invalidDomain();
            std::copy(values, values + 3, domainMax_.begin());
        } else if (const char* range = keywordArguments(text_, begin, end, "LUT_3D_INPUT_RANGE")) {
            if (!parseNumbers(range, locale_.get(), values, 2)) invalidDomain();
            domainMin_.fill(values[0]);
            domainMax_.fill(values[1]);
        } else if (const char* range1d = keywordArguments(text_, begin, end, "LUT_1D_INPUT_RANGE")) {
            // Without a 1D table it is unclear whether the range was meant for the 3D one.
            if (!parseNumbers(range1d, locale_.get(), values, 2)) invalidDomain();
            if (values[0] != 0.0 || values[1] != 1.0) invalidDomain();
        }
        return false;
    });
    for (int c = 0; c < 3; ++c) {
        if (!std::isfinite(domainMin_[c]) || !std::isfinite(domainMax_[c]) || !(domainMin_[c] < domainMax_[c]))
            invalidDomain();
    }

    findDataStart(text_, locale_.get());
    table_ = ColorLUT(LutSize{size_, size_, size_}, ImageFormat::rgb8);
}

LutSize ColorFilterLutProducer::lutSize() {
    return {size_, size_, size_};
}

void ColorFilterLutProducer::produce(uint8_t* bytes) {
    if (!parsed_) {
        const char* p = text_.c_str() + findDataStart(text_, locale_.get());
        uint8_t* out = table_.data();
        const uint64_t count = table_.size().entryCount() * 3;
        for (uint64_t i = 0; i < count; ++i) {
            double value = 0;
            if (!parseNumbers(p, locale_.get(), &value, 1, &p))
                throw std::runtime_error("Invalid LUT file: Can not parse a LUT value");
            out[i] = valueByte(value);
        }
        parsed_ = true;
        std::string().swap(text_);
    }

    const LutSize size = lutSize();
    ColorLUT target = ColorLUT::view(bytes, size, ImageFormat::rgba8);
    const bool unitDomain = std::all_of(domainMin_.begin(), domainMin_.end(), [](double v) { return v == 0.0; }) &&
                            std::all_of(domainMax_.begin(), domainMax_.end(), [](double v) { return v == 1.0; });
    if (unitDomain) {
        resampleColorLut(table_, target, size, ImageFormat::rgba8);
        return;
    }
    if (target.empty()) return;

    // Input value k / (N - 1) sits at (value - min) / (max - min) of the file's grid.
    std::array<std::vector<float>, 3> positions;
    for (int c = 0; c < 3; ++c) {
        positions[c].resize(size_);
        for (uint32_t k = 0; k < size_; ++k) {
            const double input = size_ > 1 ? static_cast<double>(k) / (size_ - 1) : 0.0;
            const double t = std::clamp((input - domainMin_[c]) / (domainMax_[c] - domainMin_[c]), 0.0, 1.0);
            positions[c][k] = static_cast<float>(t * (size_ - 1));
        }
    }
    uint8_t* out = target.data();
    uint8_t sample[3];
    for (uint32_t b = 0; b < size_; ++b) {
        for (uint32_t g = 0; g < size_; ++g) {
            for (uint32_t r = 0; r < size_; ++r) {
                lut_rows::sampleTrilinear(table_.data(), table_.size(), 3, positions[0][r], positions[1][g],
                                          positions[2][b], sample);
                out[0] = sample[0];
                out[1] = sample[1];
                out[2] = sample[2];
                out[3] = 255;
                out += 4;
            }
        }
    }
}

}  // namespace zlk::image
