/*
 * Feeds .cube texts, written inline or read from the test data, to ColorFilterLutProducer and
 * checks either the exact error or the exact bytes that come out. Refusal is tested at
 * construction, since the constructor is expected to throw std::invalid_argument before a table is
 * asked for. Accepted texts go through produceTable, which sizes a buffer from lutSize() and has
 * produce() fill it with four bytes an entry, red first and alpha last. The tests share no mutable
 * state of their own, but one changes the process locale and has to put it back.
 */
#include "lut/color_filter_lut_producer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/files.h"

namespace zlk::image {
namespace {

namespace fs = std::filesystem;

// Holds the files that must load; those that must be refused sit in its "refused" subdirectory,
// which a plain directory_iterator over this path doesn't descend into.
const fs::path kLutDir = fs::path(ZLK_TEST_DATA_DIR) / "luts";

std::vector<uint8_t> produceTable(ColorFilterLutProducer& producer) {
    const LutSize size = producer.lutSize();
    // Filled with 0xAB so that an entry produce() leaves unwritten is noticed: its alpha would be
    // 171 instead of the 255 the tests expect.
    std::vector<uint8_t> bytes(size.entryCount() * 4, 0xAB);
    producer.produce(bytes.data());
    return bytes;
}

// For texts that are expected to load: the constructor's exception isn't caught here, so a refused
// text fails the calling test.
std::vector<uint8_t> produceTable(std::string text) {
    ColorFilterLutProducer producer(std::move(text));
    return produceTable(producer);
}

// The bytes a 2 x 2 x 2 file with these eight red values (green and blue 0) must give.
std::string twoCube(const std::vector<std::string>& reds, const std::string& header = "LUT_3D_SIZE 2\n") {
    // Builds the file's text, one line per red value in the order given. An empty header leaves
    // the size line to the caller, who may then put it after the values.
    std::string text = header;
    for (const auto& red : reds) text += red + " 0 0\n";
    return text;
}

std::vector<uint8_t> redsOf(const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> reds;
    for (size_t i = 0; i < rgba.size(); i += 4) reds.push_back(rgba[i]);
    return reds;
}

// A file the producer must refuse when it is made, and the reason it must give.
struct Refused {
    const char* name;
    // A std::string because one case has a NUL byte in the middle, where a C string would end.
    std::string text;
    const char* message;
};

// The whole message must match, not just a part of it. ADD_FAILURE doesn't leave the loop, so the
// remaining cases still run; an exception of another type isn't caught and ends the test.
void expectRefused(const std::vector<Refused>& cases) {
    for (const Refused& c : cases) {
        try {
            ColorFilterLutProducer producer(c.text);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(ColorFilterLutProducer, RejectsMalformedHeaders) {
    // Two triples, where size 2 needs 2 * 2 * 2 = 8. The header errors expected below must
    // therefore be reported ahead of the missing values.
    const std::string data = "0 0 0\n1 1 1\n";
    expectRefused({
        {"no size", "TITLE \"x\"\n" + data, "Invalid LUT file: Can not find size of LUT"},
        {"commented size", "# LUT_3D_SIZE 2\n" + data, "Invalid LUT file: Can not find size of LUT"},
        {"letter for size", "LUT_3D_SIZE x\n" + data, "Invalid LUT file: Can not parse size of LUT"},
        {"size 257", "LUT_3D_SIZE 257\n" + data, "Invalid LUT file: LUT size can not be greater 256"},
        {"size -1", "LUT_3D_SIZE -1\n" + data, "Invalid LUT file: LUT size can not be greater 256"},
        {"size 0", "LUT_3D_SIZE 0\n" + data, "Invalid LUT file: LUT size can not be less than 2"},
        {"size 1", "LUT_3D_SIZE 1\n" + data, "Invalid LUT file: LUT size can not be less than 2"},
        {"no data", "TITLE \"x\"\nLUT_3D_SIZE 2\n# 0 0 0\n", "Can not find LUT data"},
        {"1D table", "LUT_1D_SIZE 2\nLUT_3D_SIZE 2\n" + data, "Invalid LUT file: 1D tables are not supported"},
        {"reversed domain", "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 1\nDOMAIN_MAX 1 1 0\n" + data,
         "Invalid LUT file: Invalid LUT domain"},
        {"short domain", "LUT_3D_SIZE 2\nDOMAIN_MAX 1 1\n" + data, "Invalid LUT file: Invalid LUT domain"},
        {"1D range, no 1D table", "LUT_3D_SIZE 2\nLUT_1D_INPUT_RANGE -1 3\n" + data,
         "Invalid LUT file: Invalid LUT domain"},
    });
}

TEST(ColorFilterLutProducer, SizeIsReadOnlyFromALineThatStartsWithTheKeyword) {
    const std::string values = "0 0 0\n1 1 1\n";
    std::string eights;
    for (int i = 0; i < 8; ++i) eights += "0 0 0\n";
    // A title that holds the keyword, and a commented-out size line, are not size lines.
    ColorFilterLutProducer titled("TITLE \"LUT_3D_SIZE 2\"\n#LUT_3D_SIZE 17\nLUT_3D_SIZE 2\n" + eights);
    // A second size line is an error of its own, so had the title or the comment counted as one,
    // the constructor would have thrown or the size would be 17.
    EXPECT_EQ(titled.lutSize(), (LutSize{2, 2, 2}));
    ColorFilterLutProducer indented("  \tLUT_3D_SIZE 2  # two points an axis\n" + eights);
    EXPECT_EQ(indented.lutSize(), (LutSize{2, 2, 2}));
}

TEST(ColorFilterLutProducer, CommentsAndBlankLinesAmongTheValuesAreReadPast) {
    const auto plain = produceTable(twoCube({"0", "0.2", "0.4", "0.6", "0.8", "1", "0.1", "0.3"}));
    const auto commented = produceTable(
        "LUT_3D_SIZE 2\n0 0 0\n0.2 0 0\n# half way\n\n0.4 0 0\n0.6 0 0 # trailing\n0.8 0 0\n1 0 0\n"
        "   # indented\n0.1 0 0\n0.3 0 0\n# the end\n");
    EXPECT_EQ(commented, plain);
}

// Each of these files would give a table other than the one written, or none: all are refused
// when the producer is made, with the reason, so that the effect is never enabled with them.
TEST(ColorFilterLutProducer, RefusesFilesWhoseValuesCannotAllBeRead) {
    // Each triple is 6 characters long, so substr(6) below drops one of the eight and substr(12)
    // drops two. That keeps eight good triples around most of the bad lines, and the count alone
    // can't be the reason for refusal.
    std::string eights;
    for (int i = 0; i < 8; ++i) eights += "0 0 0\n";
    const std::string full = utils::readFile(kLutDir / "bold_red_cinema_resolve_17.cube");
    ASSERT_FALSE(full.empty());
    // Expected without a line number when the text ends before the table is full, as no particular
    // line is at fault. Size 256, for example, wants 16777216 triples and gets three.
    const char* missing = "Invalid LUT file: Can not parse a LUT value";
    // In "two numbers on a line" the numbers still add up to 24, just what size 2 needs, so a
    // reader that ignored line breaks would accept it. Each triple has to stand on its own line.
    expectRefused({
        // Both cuts leave a part of a line, the last of the text ("0.8650", "0.950668 0.949279 ").
        {"cut in half", full.substr(0, full.size() / 2), "Invalid LUT file: Can not parse a LUT value on line 2458"},
        {"cut inside a line", full.substr(0, full.size() - 9),
         "Invalid LUT file: Can not parse a LUT value on line 4914"},
        {"size 256 with three lines", "LUT_3D_SIZE 256\n0 0 0\n0.5 0.5 0.5\n1 1 1\n", missing},
        {"seven triples", "LUT_3D_SIZE 2\n" + eights.substr(6), missing},
        {"nine triples", "LUT_3D_SIZE 2\n" + eights + "1 1 1\n", "Invalid LUT file: More LUT values than its size"},
        {"text among the values", "LUT_3D_SIZE 2\n0 0 0\n0 0 0\nbad line\n" + eights.substr(12),
         "Invalid LUT file: Can not parse a LUT value on line 4"},
        {"keyword among the values", "LUT_3D_SIZE 2\n0 0 0\nDOMAIN_MIN 0 0 0\n" + eights.substr(6),
         "Invalid LUT file: Can not parse a LUT value on line 3"},
        {"two numbers on a line", "LUT_3D_SIZE 2\n0 0\n0\n" + eights.substr(6),
         "Invalid LUT file: Can not parse a LUT value on line 2"},
        {"word after the numbers", "LUT_3D_SIZE 2\n0 0 0 x\n" + eights.substr(6),
         "Invalid LUT file: Can not parse a LUT value on line 2"},
        {"NUL among the values", "LUT_3D_SIZE 2\n0 0 0\n0 0" + std::string(1, '\0') + " 0\n" + eights.substr(12),
         "Invalid LUT file: Can not parse a LUT value on line 3"},
        {"second size line", "LUT_3D_SIZE 2\nLUT_3D_SIZE 2\n" + eights, "Invalid LUT file: More than one size of LUT"},
        {"size on the next line", "LUT_3D_SIZE\n2\n" + eights, "Invalid LUT file: Can not parse size of LUT"},
    });
}

// Every number strtod reads that is not finite would become a black or white entry: refused like
// any value that cannot be read, with its line (counted as an editor shows it, CR-LF or not).
TEST(ColorFilterLutProducer, RefusesValuesThatAreNotFinite) {
    std::string sevens;
    for (int i = 0; i < 7; ++i) sevens += "0 0 0\n";
    // 1e309 and 0x1p1024 are well-formed numbers but lie beyond the largest double, about 1.8e308,
    // so strtod turns them into infinity.
    for (const char* value : {"nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e309", "-1e309", "0x1p1024"}) {
        for (const char* lineBreak : {"\n", "\r\n"}) {
            std::string text =
                "TITLE \"t\"\nLUT_3D_SIZE 2\n\n" + sevens.substr(0, 12) + "0 " + value + " 0\n" + sevens.substr(12);
            std::string converted;
            for (const char c : text) converted += c == '\n' ? std::string(lineBreak) : std::string(1, c);
            expectRefused({{value, converted, "Invalid LUT file: Can not parse a LUT value on line 6"}});
        }
    }
}

// Hexadecimal numbers are what strtod reads in the C locale too (FFmpeg's lut3d reads them as well),
// and they are finite: read as their value.
TEST(ColorFilterLutProducer, HexadecimalValuesAreReadAsTheirValue) {
    // 0x1p-1 is 1 * 2^-1 = 0.5, 0x1p0 is 1, and 0X0.8p0 is 8/16 = 0.5, this time with a capital X.
    EXPECT_EQ(produceTable(twoCube({"0x1p-1", "0x1p0", "0X0.8p0", "0", "0", "0", "0", "0"})),
              produceTable(twoCube({"0.5", "1", "0.5", "0", "0", "0", "0", "0"})));
}

TEST(ColorFilterLutProducer, ValuesAreTruncatedAndLimitedToBytes) {
    // 0.999 * 255 = 254.7 gives 254 and 0.5 * 255 = 127.5 gives 127; rounding to nearest would
    // give 255 and 128. The values of 1e9 check that limiting comes before narrowing, since 1e9 *
    // 255 doesn't fit a 32-bit integer.
    const auto rgba = produceTable(twoCube({"1.0", "0.999", "0.0", "0.5", "-0.09", "1.14", "-1e9", "1e9"}));
    ASSERT_EQ(rgba.size(), 32u);
    EXPECT_EQ(redsOf(rgba), (std::vector<uint8_t>{255, 254, 0, 127, 0, 255, 0, 255}));
    for (size_t i = 0; i < rgba.size(); i += 4) {
        EXPECT_EQ(rgba[i + 1], 0);
        EXPECT_EQ(rgba[i + 3], 255);
    }
}

TEST(ColorFilterLutProducer, DataMayPrecedeTheSizeLine) {
    // The size is known only at the last line, so the values must be kept or read again once it is
    // found. The differing first and last entries show that neither end is lost.
    const std::string text = "0.5 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n1 0 0\nLUT_3D_SIZE 2\n";
    EXPECT_EQ(redsOf(produceTable(text)), (std::vector<uint8_t>{127, 0, 0, 0, 0, 0, 0, 255}));
}

TEST(ColorFilterLutProducer, DomainIsHonoured) {
    // Identity values over a 0..2 domain: input 1 (entry 1) sits half way up the file's grid.
    const std::vector<std::string> identity = {"0", "1", "0", "1", "0", "1", "0", "1"};
    std::string text = "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n";
    // Bit 0 of the line index is red and bit 1 is green, because red changes fastest in the file.
    for (int i = 0; i < 8; ++i) text += std::to_string(i & 1) + " " + std::to_string((i >> 1) & 1) + " 0\n";
    const auto rgba = produceTable(text);
    // Entry 1 stands for input 1.0, which is (1 - 0) / (2 - 0) = 0.5 of the way through the
    // domain; between the values 0 and 1 that gives 0.5, truncated to 127.
    EXPECT_EQ(redsOf(rgba), (std::vector<uint8_t>{0, 127, 0, 127, 0, 127, 0, 127}));
    EXPECT_EQ(rgba[2 * 4 + 1], 127);  // green of entry (0, 1, 0)
    // The same table written with the Resolve keyword.
    std::string resolve = text;
    // Replaces both DOMAIN lines but not the newline after them, which then ends the new line. The
    // Resolve keyword takes one pair of limits for the three channels.
    resolve.replace(resolve.find("DOMAIN_MIN"), std::string("DOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2").size(),
                    "LUT_3D_INPUT_RANGE 0 2");
    EXPECT_EQ(produceTable(resolve), rgba);

    // A real file with a different domain per channel: red 0..2, green 1..2 (inputs below it are held
    // at its start), blue 0..1.
    ColorFilterLutProducer ocio(utils::readFile(kLutDir / "opencolorio_iridas_3d.cube"));
    const auto table = produceTable(ocio);
    for (int i = 0; i < 8; ++i) {
        // Green isn't needed: input 1 is the start of its 1..2 domain and input 0 is held there,
        // so both give 0. Red 1 is half way through 0..2, hence 127, and blue 1 is the end of
        // 0..1, hence 255.
        const int r = i & 1, b = i >> 2;
        EXPECT_EQ(table[i * 4 + 0], r ? 127 : 0) << i;
        EXPECT_EQ(table[i * 4 + 1], 0) << i;
        EXPECT_EQ(table[i * 4 + 2], b ? 255 : 0) << i;
    }
}

TEST(ColorFilterLutProducer, LineEndingsByteOrderMarkAndTabsDoNotChangeTheTable) {
    const std::string original = utils::readFile(kLutDir / "bold_red_cinema_resolve_17.cube");
    ASSERT_FALSE(original.empty());
    const auto expected = produceTable(original);
    const auto replaced = [&](const std::string& from, const std::string& to, const std::string& prefix = "") {
        std::string text = prefix;
        // Compares one character at a time, so `from` must be a single character, while `to` may
        // be longer.
        for (char c : original) text += std::string(1, c) == from ? to : std::string(1, c);
        return text;
    };
    EXPECT_EQ(produceTable(replaced("\n", "\r\n")), expected) << "CR LF";
    EXPECT_EQ(produceTable(replaced("\n", "\r")), expected) << "CR";
    EXPECT_EQ(produceTable(replaced(" ", "\t")), expected) << "tabs";
    EXPECT_EQ(produceTable(replaced("\n", "\r\n", "\xEF\xBB\xBF")), expected) << "BOM";
    // A mark in front of a file that starts with values must not hide the first one.
    const std::string headless = twoCube({"1", "0", "0", "0", "0", "0", "0", "0"}, "");
    EXPECT_EQ(produceTable("\xEF\xBB\xBF" + headless + "LUT_3D_SIZE 2\n"), produceTable(headless + "LUT_3D_SIZE 2\n"));
}

TEST(ColorFilterLutProducer, NumbersIgnoreTheProcessLocale) {
    const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE"};
    // Copied into a string because later setlocale calls may overwrite the text the returned
    // pointer refers to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const char* found = nullptr;
    for (const char* name : commaLocales) {
        // An installed locale may still use a decimal point. It then stays set while the search
        // goes on, which is why the skip below restores the old one too.
        if (std::setlocale(LC_ALL, name) != nullptr && *std::localeconv()->decimal_point == ',') {
            found = name;
            break;
        }
    }
    if (found == nullptr) {
        std::setlocale(LC_ALL, previous.c_str());
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    // Must run while the comma locale is active: a locale-dependent strtod would stop at the point
    // and read "0.5" as 0. The locale is put back before the check; 0.25 * 255 = 63.75 gives 63.
    const auto reds = redsOf(produceTable(twoCube({"0.5", "0", "0", "0", "0", "0", "0", "0.25"})));
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(reds, (std::vector<uint8_t>{127, 0, 0, 0, 0, 0, 0, 63})) << "in " << found;
}

// Every number after the header, read independently with the classic locale.
std::vector<double> fileValues(const std::string& text) {
    std::vector<double> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        fields.imbue(std::locale::classic());
        double v[3];
        // Keyword and comment lines fail at the first field and are passed over. The fields use
        // the classic locale, whatever the global one is.
        if (fields >> v[0] >> v[1] >> v[2]) values.insert(values.end(), v, v + 3);
    }
    return values;
}

TEST(ColorFilterLutProducer, RealThreeDimensionalFilesLoad) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(kLutDir)) {
        if (entry.path().extension() != ".cube") continue;
        ++count;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string text = utils::readFile(entry.path());
        ColorFilterLutProducer producer(text);
        const LutSize size = producer.lutSize();
        ASSERT_GE(size.dim0, 2u);
        const auto table = produceTable(producer);
        // produce() must not use up or alter what the producer holds.
        EXPECT_EQ(produceTable(producer), table) << "a second call gives the same table";
        for (size_t i = 3; i < table.size(); i += 4) ASSERT_EQ(table[i], 255);
        // Grid sizes 2, 3, 5, 9, 17, 33 place every entry exactly, so a file over the unit domain
        // comes out value by value.
        const uint32_t n = size.dim0;
        // True when n - 1 is a power of two: 17 gives 16 & 15 = 0, while 10 gives 9 & 8 = 8. Grid
        // positions i / (n - 1) are then exact in binary, so no interpolation error can push a
        // truncated value down by one.
        const bool exactGrid = ((n - 1) & (n - 2)) == 0;
        if (exactGrid && text.find("DOMAIN_M") == std::string::npos) {
            const auto values = fileValues(text);
            // Also keeps the table index below in range.
            ASSERT_EQ(values.size(), size.entryCount() * 3);
            for (size_t i = 0; i < values.size(); ++i) {
                const double scaled = std::trunc(values[i] * 255.0);
                const int expected = static_cast<int>(std::clamp(scaled, 0.0, 255.0));
                // Skips the alpha bytes: value 7 is channel 1 of entry 2, at byte 2 * 4 + 1 = 9.
                ASSERT_EQ(table[i / 3 * 4 + i % 3], expected) << "value " << i;
            }
        }
    }
    // Without a minimum, a directory with no .cube files would pass with nothing tested.
    EXPECT_GE(count, 10);
}

TEST(ColorFilterLutProducer, OneDimensionalFilesAreRefused) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(kLutDir / "refused")) {
        ++count;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_THROW(ColorFilterLutProducer producer(utils::readFile(entry.path())), std::invalid_argument);
    }
    // An exact count, so adding or removing a file there means changing this number too.
    EXPECT_EQ(count, 4);
}

}  // namespace
}  // namespace zlk::image
