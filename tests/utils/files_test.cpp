/*
 * Checks reading whole files and the life of temporary directories on the real file system. The
 * tests build their files inside a TemporaryDirectory, so its destructor also cleans up after
 * them, and each stops early if the directory could not be made. Failure is expected to show as an
 * empty result, an empty string or an empty path, instead of an exception. One test points TMPDIR
 * elsewhere through a guard that puts the process-wide variable back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "utils/files.h"
#include "utils/temporary_directory.h"

namespace zlk::utils {
namespace {

namespace fs = std::filesystem;

// The stream is flushed and closed when the function returns, so the file is complete for whoever
// reads it next.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// --- readFile ---

TEST(ReadFileTest, ReturnsTheBytesOrEmpty) {
    TemporaryDirectory dir;
    ASSERT_FALSE(dir.get().empty());
    // The length is given because the text starts with a NUL, at which a plain C string would end:
    // 5 special bytes and 4 letters make 9. The literal is split because the c of "cube" would
    // otherwise be read as another hex digit of \x1A.
    const std::string binary(
        "\x00\xFF\r\n\x1A"
        "cube",
        9);
    const std::string large(300'000, 'q');  // more than one read() may return
    writeBytes(dir.get() / "binary", binary);
    writeBytes(dir.get() / "large", large);
    writeBytes(dir.get() / "empty", "");
    fs::create_directory(dir.get() / "folder");
    ASSERT_EQ(::mkfifo((dir.get() / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"binary", binary},  // no text-mode translation, NUL bytes kept
        {"large", large},   {"empty", ""}, {"missing", ""},
        {"folder", ""},     {"fifo", ""},  // must not block waiting for a writer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty file and an unreadable one give the same result, so callers cannot tell them
        // apart by it.
        EXPECT_EQ(readFile(dir.get() / c.name), c.expected);
    }
}

// --- TemporaryDirectory ---

// "(XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX)": an upper-case version-4 UUID in parentheses, Y one of
// 8, 9, A, B. (Checked by hand: GCC 12 warns inside <regex> in sanitizer builds.)
bool isBracketedUuid4(const std::string& name) {
    // H stands for a hex digit and Y for the variant digit. Everything else, including the 4, must
    // match as written.
    const std::string shape = "(HHHHHHHH-HHHH-4HHH-YHHH-HHHHHHHHHHHH)";
    // Has to come before the loop, which indexes name by positions in shape.
    if (name.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = name[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        switch (shape[i]) {
            case 'H':
                if (!hex) return false;
                break;
            case 'Y':
                if (c != '8' && c != '9' && c != 'A' && c != 'B') return false;
                break;
            default:
                if (c != shape[i]) return false;
        }
    }
    return true;
}

TEST(TemporaryDirectoryTest, CreatesAPrivateUniquelyNamedDirectoryUnderTheSystemTemp) {
    TemporaryDirectory first;
    TemporaryDirectory second;
    ASSERT_FALSE(first.get().empty());
    ASSERT_FALSE(second.get().empty());
    EXPECT_NE(first.get(), second.get());

    // Both directories are still owned by first and second, so they exist while they are examined.
    for (const fs::path& dir : {first.get(), second.get()}) {
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_EQ(dir.parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(isBracketedUuid4(dir.filename().string())) << dir.filename();
        // The mask leaves the nine read, write and execute bits, which must be exactly 0700:
        // everything for the owner, nothing for group or others.
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST(TemporaryDirectoryTest, DestructionRemovesEverythingInside) {
    fs::path location;
    {
        TemporaryDirectory dir;
        // A copy of the path, since the object it comes from is gone when the result is checked.
        location = dir.get();
        ASSERT_FALSE(location.empty());
        writeBytes(location / "model.onnx", "weights");
        // Nested folders with a file at the bottom, because removing a directory that is not empty
        // takes more than a single rmdir.
        fs::create_directories(location / "compiled" / "nested");
        writeBytes(location / "compiled" / "nested" / "data.bin", "x");
    }
    EXPECT_FALSE(fs::exists(location));
}

TEST(TemporaryDirectoryTest, MoveTransfersOwnership) {
    // Held in an optional so that the moved-from object can be destroyed at a chosen point, before
    // the test ends.
    std::optional<TemporaryDirectory> source(std::in_place);
    const fs::path location = source->get();
    ASSERT_FALSE(location.empty());

    TemporaryDirectory target(std::move(*source));
    EXPECT_TRUE(source->get().empty());
    EXPECT_EQ(target.get(), location);
    source.reset();  // the moved-from holder must not remove the directory
    EXPECT_TRUE(fs::is_directory(location));

    TemporaryDirectory other;
    const fs::path otherLocation = other.get();
    other = std::move(target);  // the directory other held is removed, it now owns location
    EXPECT_FALSE(fs::exists(otherLocation));
    EXPECT_EQ(other.get(), location);
    EXPECT_TRUE(fs::is_directory(location));
}

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string before setenv runs, since the pointer from getenv may no longer
            // be valid after the variable changes.
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // A variable that was unset is removed again and not left as an empty string, which
        // programs can treat differently.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object. A string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(TemporaryDirectoryTest, IsEmptyWhenTheDirectoryCannotBeCreated) {
    TemporaryDirectory base;
    ASSERT_FALSE(base.get().empty());
    // A temp directory that does not exist: no intermediate directories may be created for it.
    const fs::path missing = base.get() / "missing";
    {
        // Declared before dir, so TMPDIR is still changed while dir is created and destroyed. base
        // was made earlier and keeps its place in the usual temp directory.
        ScopedEnv tmpdir("TMPDIR", missing.c_str());
        TemporaryDirectory dir;
        EXPECT_TRUE(dir.get().empty());
    }
    EXPECT_FALSE(fs::exists(missing));
    // The object that failed to create a directory must not remove anything around it either.
    EXPECT_TRUE(fs::is_directory(base.get()));
}

}  // namespace
}  // namespace zlk::utils
