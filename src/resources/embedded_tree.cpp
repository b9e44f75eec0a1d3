/*
 * Turns a flat list of embedded files into a tree of nodes plus a path index. The constructor
 * seeds the root, then adds each file, calling directoryAt to create absent parent directories.
 * Lookups go straight to the index by normalised path and never walk the children.
 */
#include "resources/embedded_tree.h"

#include <stdexcept>
#include <system_error>

namespace zlk::resources {

std::string normalizePath(std::string path) {
    const size_t first = path.find_first_not_of('/');
    path.erase(0, first == std::string::npos ? path.size() : first);
    while (!path.empty() && path.back() == '/') path.pop_back();
    // The search resumes at the same position, so longer runs shrink fully: "a///b" becomes
    // "a//b", then "a/b".
    for (size_t at = path.find("//"); at != std::string::npos; at = path.find("//", at)) {
        path.erase(at, 1);
    }
    return path;
}

FileTree::FileTree(std::span<const EmbeddedFile> files) {
    // A deque keeps element addresses stable as it grows at the end, so the pointers in index_ and
    // children stay valid.
    Node& root = nodes_.emplace_back();
    root.directory = true;
    index_.emplace("", &root);
    for (const EmbeddedFile& file : files) {
        const std::string path = normalizePath(file.path);
        // Catches a file listed after its own path became a directory, such as "a/b" then "a";
        // directoryAt catches the reverse order.
        if (path.empty() || index_.contains(path)) throw std::invalid_argument("Duplicate path");
        const size_t slash = path.rfind('/');
        Node& parent = directoryAt(slash == std::string::npos ? std::string() : path.substr(0, slash));
        Node& node = nodes_.emplace_back();
        node.begin = file.begin;
        node.end = file.end;
        parent.children.emplace_back(slash == std::string::npos ? path : path.substr(slash + 1), &node);
        index_.emplace(path, &node);
    }
}

FileTree::Node& FileTree::directoryAt(const std::string& path) {
    if (const auto found = index_.find(path); found != index_.end()) {
        if (!found->second->directory) throw std::invalid_argument("Duplicate path");
        return *found->second;
    }
    const size_t slash = path.rfind('/');
    // The recursion ends at "", which the constructor indexes before adding files.
    Node& parent = directoryAt(slash == std::string::npos ? std::string() : path.substr(0, slash));
    Node& node = nodes_.emplace_back();
    node.directory = true;
    parent.children.emplace_back(slash == std::string::npos ? path : path.substr(slash + 1), &node);
    index_.emplace(path, &node);
    return node;
}

std::pair<const uint8_t*, const uint8_t*> FileTree::find(const std::string& path) const {
    const Node* found = node(normalizePath(path));
    if (found == nullptr || found->directory) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path);
    }
    return {found->begin, found->end};
}

const FileTree::Node* FileTree::node(std::string_view path) const {
    const auto found = index_.find(std::string(path));
    return found == index_.end() ? nullptr : found->second;
}

const FileTree& modelTree() {
    static const FileTree tree(modelFiles());
    return tree;
}

const FileTree& assetTree() {
    static const FileTree tree(assetFiles());
    return tree;
}

}  // namespace zlk::resources
