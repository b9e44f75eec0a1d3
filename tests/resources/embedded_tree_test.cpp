/*
 * Checks how embedded files are found by path, from the spelling rules up to opened assets. Paths
 * are first reduced to one normal form, which the tree then uses for its files and directories.
 * The fixture's tree is built over a small hand-made table, while the asset tests go through the
 * real embedded list. A failed look-up is an exception from the tree but a null result from open.
 */
#include "resources/embedded_tree.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "resources/resources.h"

namespace zlk::resources {
namespace {

TEST(NormalizePath, StripsOuterSlashesAndCollapsesInnerRuns) {
    const std::pair<const char*, const char*> cases[] = {
        {"apple/llm", "apple/llm"},
        {"/apple/llm", "apple/llm"},
        {"///apple/llm", "apple/llm"},
        {"apple/llm/", "apple/llm"},
        {"apple/llm//", "apple/llm"},
        {"apple//llm", "apple/llm"},
        {"a///b//c", "a/b/c"},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(normalizePath(path), expected) << path;
}

// The entries point into static arrays, so tests can compare addresses and not just contents. Two
// entries start at the same byte of kModel and differ only in where they end.
class FileTreeTest : public ::testing::Test {
protected:
    static constexpr std::array<uint8_t, 5> kShader{1, 2, 3, 4, 5};
    static constexpr std::array<uint8_t, 3> kModel{7, 8, 9};
    static constexpr std::array<EmbeddedFile, 3> kFiles{{
        {"library.metallib", kShader.data(), kShader.data() + kShader.size()},
        {"apple/nets/m-1", kModel.data(), kModel.data() + kModel.size()},
        {"apple/llm", kModel.data(), kModel.data() + 1},
    }};
    FileTree tree_{kFiles};
};

TEST_F(FileTreeTest, FindsFilesUnderAnySpellingOfTheirPath) {
    for (const char* path : {"library.metallib", "/library.metallib", "library.metallib/"}) {
        const auto [begin, end] = tree_.find(path);
        EXPECT_EQ(begin, kShader.data()) << path;
        EXPECT_EQ(end - begin, 5) << path;
    }
    EXPECT_EQ(tree_.find("apple//nets/m-1").first, kModel.data());
    // The start address is shared with apple/nets/m-1, so the length of 1 is what shows that the
    // right entry was found.
    EXPECT_EQ(tree_.find("apple//llm").second - tree_.find("apple//llm").first, 1);
}

TEST_F(FileTreeTest, IndexesTheRootAndEveryDirectory) {
    for (const char* directory : {"", "apple", "apple/nets"}) {
        const FileTree::Node* node = tree_.node(directory);
        ASSERT_NE(node, nullptr) << directory;
        EXPECT_TRUE(node->directory) << directory;
    }
    ASSERT_EQ(tree_.node("apple")->children.size(), 2u);
    // nets comes first although llm sorts before it: the children follow the order of kFiles, not
    // the alphabet.
    EXPECT_EQ(tree_.node("apple")->children[0].first, "nets");
    EXPECT_EQ(tree_.node("apple")->children[0].second, tree_.node("apple/nets"));
}

TEST_F(FileTreeTest, DirectoriesAndUnknownPathsAreNoSuchFile) {
    // Besides directories, the list has a file name without its directory (m-1) and a name without
    // its extension (library), so partial matches must fail as well.
    for (const char* path : {"", "/", "apple", "apple/nets/", "apple/none", "m-1", "library"}) {
        try {
            tree_.find(path);
            // Reached only when find returns without throwing, which would otherwise let the test
            // pass unnoticed.
            ADD_FAILURE() << path << " was found";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << path;
            EXPECT_EQ(error.code().value(), ENOENT);
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
}

TEST(FileTree, RejectsAPathNamedTwice) {
    static constexpr uint8_t kByte = 0;
    // The two spellings differ as text but both normalise to a/b, so the clash shows only after
    // normalisation.
    const std::array<EmbeddedFile, 2> sameFile{{{"a/b", &kByte, &kByte + 1}, {"a//b", &kByte, &kByte + 1}}};
    // Here a would have to be a file and also the directory that holds b.
    const std::array<EmbeddedFile, 2> fileAndDirectory{{{"a", &kByte, &kByte + 1}, {"a/b", &kByte, &kByte + 1}}};
    EXPECT_THROW(FileTree{sameFile}, std::invalid_argument);
    EXPECT_THROW(FileTree{fileAndDirectory}, std::invalid_argument);
}

TEST(OpenAsset, UnknownPathsAndTheRootGiveNoFile) {
    for (const char* path : {"", "/", "no/such/asset.png", "apple/m-5.5.0"}) EXPECT_EQ(open(path), nullptr) << path;
}

TEST(OpenAsset, EveryEmbeddedAssetOpensWithItsBytes) {
    for (const EmbeddedFile& file : assetFiles()) {
        // The added slash sends each look-up through normalisation. Below, equal addresses show
        // that the opened asset refers to the embedded bytes themselves and not to a copy.
        const auto opened = open(std::string("/") + file.path);
        ASSERT_NE(opened, nullptr) << file.path;
        EXPECT_EQ(opened->data(), file.begin);
        EXPECT_EQ(opened->size(), static_cast<size_t>(file.end - file.begin));
        EXPECT_EQ(opened->text(), std::string(file.begin, file.end));
    }
}

}  // namespace
}  // namespace zlk::resources
