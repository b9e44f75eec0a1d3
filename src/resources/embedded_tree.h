// The read-only file trees compiled into the library: resources/models (encrypted models) and
// resources/assets. The build writes each tree's files as constant data and lists them here; a
// FileTree indexes such a list by path.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zlk::resources {

// One embedded file: its path inside the tree ('/'-separated, no leading or trailing '/') and its
// bytes [begin, end), which live as long as the library is loaded.
struct EmbeddedFile {
    const char* path;
    const uint8_t* begin;
    const uint8_t* end;
};

// The files of the two trees, generated at build time.
std::span<const EmbeddedFile> modelFiles();
std::span<const EmbeddedFile> assetFiles();

// Strips every leading '/', then trailing '/' characters, then collapses each run of '/' inside the
// path to one ("apple//llm/" -> "apple/llm").
std::string normalizePath(std::string path);

// Directory and file nodes with an index from every full path to its node. The root is indexed
// under "" and every intermediate directory has its own entry. Never modified after construction.
class FileTree {
public:
    struct Node {
        bool directory = false;
        std::vector<std::pair<std::string, const Node*>> children;  // directories only
        const uint8_t* begin = nullptr;                             // files only
        const uint8_t* end = nullptr;
    };

    // Throws std::invalid_argument("Duplicate path") if a path names a file twice or names both a
    // file and a directory.
    explicit FileTree(std::span<const EmbeddedFile> files);

    FileTree(const FileTree&) = delete;
    FileTree& operator=(const FileTree&) = delete;

    // The bytes of the file at `path` (normalised first). Throws std::system_error with
    // std::errc::no_such_file_or_directory and the caller's path as its text when no file is there
    // (unknown path or a directory).
    std::pair<const uint8_t*, const uint8_t*> find(const std::string& path) const;

    // The node indexed under an already normalised path, or null.
    const Node* node(std::string_view path) const;

private:
    Node& directoryAt(const std::string& path);

    std::deque<Node> nodes_;
    std::unordered_map<std::string, Node*> index_;
};

// The two trees, built on first use (thread-safe) and kept until the process exits.
const FileTree& modelTree();
const FileTree& assetTree();

}  // namespace zlk::resources
