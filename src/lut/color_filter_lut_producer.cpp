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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Line breaks (CR-LF, CR or LF) become one '\n' each, so that line numbers count the lines an
// editor shows, and a UTF-8 byte-order mark is dropped, so that it cannot hide the first value line.
void normalizeText(std::string& text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    size_t out = 0;
    for (size_t in = 0; in < text.size(); ++in) {
        if (text[in] == '\r') {
            if (in + 1 < text.size() && text[in + 1] == '\n') continue;
            text[out++] = '\n';
        } else {
            text[out++] = text[in];
        }
    }
    text.resize(out);
}

// Calls visit(begin, end, number) for every line (numbered from 1), stopping when it returns true.
template <typename Visit>
void forEachLine(const std::string& text, Visit visit) {
    size_t begin = 0;
    size_t number = 1;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        if (visit(begin, end, number)) return;
        begin = end + 1;
        ++number;
    }
}

// One line of the text, [begin, end), without its leading white space.
struct Line {
    const char* begin;
    const char* end;
    bool blank() const { return begin == end; }
    bool startsWith(std::string_view word) const {
        return static_cast<size_t>(end - begin) >= word.size() && std::string_view(begin, word.size()) == word;
    }
};

// Reads `count` numbers from [p, end). strtod skips white space, line breaks included, so a number
// that ends past `end` was taken from a later line and counts as missing.
bool parseNumbers(const char* p, const char* end, locale_t locale, double* values, int count,
                  const char** next = nullptr) {
    for (int i = 0; i < count; ++i) {
        char* stop = nullptr;
        values[i] = strtod_l(p, &stop, locale);
        if (stop == p || stop > end) return false;
        p = stop;
    }
    if (next != nullptr) *next = p;
    return true;
}

// Nothing but white space, or a comment, from p to the line's end.
bool onlyCommentFollows(const char* p, const char* end) {
    while (p < end && isSpace(*p)) ++p;
    return p == end || *p == '#';
}

// The arguments of a keyword line whose first word is `keyword`, or nullptr for another line.
const char* keywordArguments(const Line& line, std::string_view keyword) {
    if (!line.startsWith(keyword)) return nullptr;
    const char* after = line.begin + keyword.size();
    if (after < line.end && !isSpace(*after)) return nullptr;
    return after;
}

uint32_t parseSize(const char* p, const char* end, locale_t locale) {
    // The number must be on the keyword's own line: strtoul would otherwise skip the line break and
    // read the next line's first value.
    char* stop = nullptr;
    const unsigned long size = strtoul_l(p, &stop, 10, locale);
    if (stop == p || stop > end) throw std::invalid_argument("Invalid LUT file: Can not parse size of LUT");
    // strtoul turns "-1" into the largest value, so negative sizes fail here too.
    if (size > 256) throw std::invalid_argument("Invalid LUT file: LUT size can not be greater 256");
    // A table needs both ends of every axis: size 0 would be an empty table (an effect that silently
    // does nothing) and size 1 has no second grid point to place input values between.
    if (size < 2) throw std::invalid_argument("Invalid LUT file: LUT size can not be less than 2");
    return static_cast<uint32_t>(size);
}

// A line that starts with a number is a value line; keywords and titles start with a letter.
bool startsWithNumber(const Line& line, locale_t locale) {
    char* stop = nullptr;
    strtod_l(line.begin, &stop, locale);
    return stop != line.begin && stop <= line.end;
}

[[noreturn]] void invalidDomain() { throw std::invalid_argument("Invalid LUT file: Invalid LUT domain"); }

constexpr const char* kUnreadableValue = "Invalid LUT file: Can not parse a LUT value";

[[noreturn]] void unreadableValue() { throw std::invalid_argument(kUnreadableValue); }

[[noreturn]] void unreadableValue(size_t line) {
    throw std::invalid_argument(std::string(kUnreadableValue) + " on line " + std::to_string(line));
}

// Byte of one finite table value: trunc(v * 255) held within 0..255 (values slightly outside 0..1
// are common in exported files and mean "as dark / as bright as it gets").
uint8_t valueByte(double value) {
    const double scaled = value * 255.0;
    if (scaled < 1.0) return 0;
    if (scaled >= 255.0) return 255;
    return static_cast<uint8_t>(static_cast<int>(scaled));
}

}  // namespace

ColorFilterLutProducer::ColorFilterLutProducer(std::string text) {
    normalizeText(text);
    const locale_t locale = locale_.get();

    // One pass over the lines. Blank lines and comments may stand anywhere, values included; the
    // values are one block of "r g b" lines, header lines before or after it but never inside it,
    // so a stray line among the values (or a cut file) is refused here rather than read wrongly.
    enum class Block { before, inside, after } block = Block::before;
    size_t blockEnd = 0;  // the first line after the values that is neither blank nor a comment
    bool sizeSeen = false;
    std::vector<uint8_t> values;
    forEachLine(text, [&](size_t begin, size_t end, size_t number) {
        Line line{text.data() + begin, text.data() + end};
        while (line.begin < line.end && isSpace(*line.begin)) ++line.begin;
        if (line.blank() || *line.begin == '#') return false;

        double numbers[3];
        if (startsWithNumber(line, locale)) {
            const char* rest = nullptr;
            // A value after the block has ended: the line that ended it is the one at fault.
            if (block == Block::after) unreadableValue(blockEnd);
            if (!parseNumbers(line.begin, line.end, locale, numbers, 3, &rest) || !onlyCommentFollows(rest, line.end))
                unreadableValue(number);
            // strtod reads "nan", "inf" and values beyond the double range (as infinity); none of them
            // is a colour, and held to 0..255 they would give black or white frames.
            if (!std::all_of(numbers, numbers + 3, [](double v) { return std::isfinite(v); })) unreadableValue(number);
            block = Block::inside;
            for (const double value : numbers) values.push_back(valueByte(value));
            return false;
        }
        if (block == Block::inside) {
            block = Block::after;
            blockEnd = number;
        }

        if (const char* size = keywordArguments(line, "LUT_3D_SIZE")) {
            if (sizeSeen) throw std::invalid_argument("Invalid LUT file: More than one size of LUT");
            size_ = parseSize(size, line.end, locale);
            sizeSeen = true;
            // Every value takes at least two characters, so a short file claiming a large size does
            // not reserve the large table's memory.
            values.reserve(std::min(static_cast<size_t>(size_) * size_ * size_ * 3, text.size() / 2));
        } else if (keywordArguments(line, "LUT_1D_SIZE") != nullptr) {
            // A 1D table (alone or as a shaper before the 3D one) would be read as 3D values.
            throw std::invalid_argument("Invalid LUT file: 1D tables are not supported");
        } else if (const char* min = keywordArguments(line, "DOMAIN_MIN")) {
            if (!parseNumbers(min, line.end, locale, numbers, 3)) invalidDomain();
            std::copy(numbers, numbers + 3, domainMin_.begin());
        } else if (const char* max = keywordArguments(line, "DOMAIN_MAX")) {
            if (!parseNumbers(max, line.end, locale, numbers, 3)) invalidDomain();
            std::copy(numbers, numbers + 3, domainMax_.begin());
        } else if (const char* range = keywordArguments(line, "LUT_3D_INPUT_RANGE")) {
            if (!parseNumbers(range, line.end, locale, numbers, 2)) invalidDomain();
            domainMin_.fill(numbers[0]);
            domainMax_.fill(numbers[1]);
        } else if (const char* range1d = keywordArguments(line, "LUT_1D_INPUT_RANGE")) {
            // Without a 1D table it is unclear whether the range was meant for the 3D one.
            if (!parseNumbers(range1d, line.end, locale, numbers, 2)) invalidDomain();
            if (numbers[0] != 0.0 || numbers[1] != 1.0) invalidDomain();
        }
        // Other lines (TITLE, keywords of other tools) do not change the table.
        return false;
    });

    if (!sizeSeen) throw std::invalid_argument("Invalid LUT file: Can not find size of LUT");
    for (int c = 0; c < 3; ++c) {
        if (!std::isfinite(domainMin_[c]) || !std::isfinite(domainMax_[c]) || !(domainMin_[c] < domainMax_[c]))
            invalidDomain();
    }
    if (values.empty()) throw std::invalid_argument("Can not find LUT data");
    table_ = ColorLUT(LutSize{size_, size_, size_}, ImageFormat::rgb8);
    const uint64_t expected = table_.size().entryCount() * 3;
    if (values.size() < expected) unreadableValue();
    if (values.size() > expected) throw std::invalid_argument("Invalid LUT file: More LUT values than its size");
    std::copy(values.begin(), values.end(), table_.data());
}

LutSize ColorFilterLutProducer::lutSize() { return {size_, size_, size_}; }

void ColorFilterLutProducer::produce(uint8_t* bytes) {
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
