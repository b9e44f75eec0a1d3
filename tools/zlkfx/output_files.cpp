#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace zlkfx {
namespace fs = std::filesystem;
namespace {

// The temporary files being written, for the signal handler to remove: fixed storage, since the
// handler may neither allocate nor take locks. Only the main thread fills and empties slots.
constexpr int kSlots = 8;
constexpr size_t kPathBytes = 4096;
char temporaryPaths[kSlots][kPathBytes];
volatile std::sig_atomic_t slotUsed[kSlots];
// Two signals may be handled at once on two threads: the exchange decides which one was first.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");

void onSignal(int signal) {
    if (stopSignal.exchange(signal) == 0) return;
    static const char kStopped[] = "\nzlkfx: a second signal: stopped at once, the output left as it was\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kStopped, sizeof kStopped - 1);
    // The second signal: the user wants out now. Nothing but temporary files is touched.
    for (int i = 0; i < kSlots; ++i)
        if (slotUsed[i]) ::unlink(temporaryPaths[i]);
    ::_exit(128 + signal);
}

int takeSlot(const std::string& path) {
    if (path.size() >= kPathBytes) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (slotUsed[i]) continue;
        std::memcpy(temporaryPaths[i], path.c_str(), path.size() + 1);
        slotUsed[i] = 1;
        return i;
    }
    return -1;
}

void freeSlot(int& slot) {
    if (slot >= 0) slotUsed[slot] = 0;
    slot = -1;
}

bool terminalAtHand() { return ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO); }

}  // namespace

void InputFiles::add(const std::string& path) {
    struct stat entry {};
    if (::stat(path.c_str(), &entry) == 0) files_.push_back({entry.st_dev, entry.st_ino});
}

bool InputFiles::contains(const std::string& path) const {
    struct stat entry {};
    if (::stat(path.c_str(), &entry) != 0) return false;
    return std::any_of(files_.begin(), files_.end(),
                       [&](const Identity& file) { return file.device == entry.st_dev && file.inode == entry.st_ino; });
}

Failure OutputPolicy::check(const std::string& path, bool named, std::string& target) {
    std::vector<std::string> targets;
    Failure failure = named ? Failure{} : checkAll({path}, targets);
    if (!named) {
        if (!failure) target = targets.front();
        return failure;
    }
    // A link the user named is followed: the file it points to is what they mean to write.
    target = path;
    std::error_code error;
    if (fs::is_symlink(path, error)) {
        const fs::path resolved = fs::weakly_canonical(path, error);
        if (!error) target = resolved.string();
    }
    if (inputs_.contains(path))
        return {kExitUsage, "writing " + path + " would overwrite an input of this run: give another output"};
    struct stat entry {};
    if (::lstat(target.c_str(), &entry) != 0) return {};
    if (S_ISDIR(entry.st_mode)) return {kExitUsage, path + " is a directory: give a file name"};
    return agree({path});
}

Failure OutputPolicy::checkAll(const std::vector<std::string>& paths, std::vector<std::string>& targets) {
    std::vector<std::string> existing;
    targets.clear();
    for (const std::string& path : paths) {
        // A name zlkfx chose is never followed: a link there is replaced by the file, like any
        // other entry, and what it points to is left alone.
        struct stat entry {};
        targets.push_back(path);
        if (::lstat(path.c_str(), &entry) != 0) continue;
        if (!S_ISLNK(entry.st_mode) && inputs_.contains(path))
            return {kExitUsage, "writing " + path + " would overwrite an input of this run: give another output"};
        if (S_ISDIR(entry.st_mode)) return {kExitUsage, path + " is a directory, in the place of an output file"};
        existing.push_back(path);
    }
    return existing.empty() ? Failure{} : agree(existing);
}

Failure OutputPolicy::agree(const std::vector<std::string>& existing) {
    const std::string what = existing.size() == 1 ? existing.front() + " exists"
                                                  : std::to_string(existing.size()) + " of the outputs exist (" +
                                                        existing.front() + ", ...)";
    switch (overwrite_) {
        case Overwrite::always: return {};
        case Overwrite::never: return {kExitUsage, what + " and -n keeps it: nothing was written"};
        case Overwrite::ask: break;
    }
    if (!terminalAtHand())
        return {kExitUsage, what + ": give -y to replace " + (existing.size() == 1 ? "it" : "them") +
                                " (or -n to keep outputs that exist)"};
    std::cerr << "zlkfx: " << what << "; replace " << (existing.size() == 1 ? "it" : "them") << "? [y/N] "
              << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) answer.clear();
    if (!answer.empty() && (answer.front() == 'y' || answer.front() == 'Y')) return {};
    return {kExitUsage, what + ": not replaced, nothing was written"};
}

TemporaryFile::~TemporaryFile() { abandon(); }

Failure TemporaryFile::create(const std::string& target) {
    abandon();
    target_ = target;
    const fs::path final(target);
    const fs::path directory = final.has_parent_path() ? final.parent_path() : fs::path(".");
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "." + a string.
    std::string name(1, '.');
    name += final.filename().string();
    name += ".zlkfx-XXXXXX";
    std::string pattern = (directory / name).string();
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) return {kExitFile, "cannot write " + target + ": " + std::strerror(errno)};
    path_ = pattern;
    slot_ = takeSlot(path_);
    // mkstemp makes the file private; the result gets the mode of the file it replaces, or what
    // the umask gives a new file.
    struct stat replaced {};
    mode_t mode = 0;
    if (::stat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
        mode = replaced.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(descriptor, mode);
    stream_ = ::fdopen(descriptor, "wb");
    if (!stream_) {
        ::close(descriptor);
        abandon();
        return {kExitFile, "cannot write " + target + ": " + std::strerror(errno)};
    }
    return {};
}

Failure TemporaryFile::commit() {
    if (path_.empty()) return {kExitFile, "nothing was written to " + target_};
    if (stream_) {
        const bool failed = std::ferror(stream_) != 0;
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (failed || !closed) {
            const std::string why = std::strerror(errno);
            abandon();
            return {kExitFile, "cannot write " + target_ + ": " + why};
        }
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        abandon();
        return {kExitFile, "cannot write " + target_ + ": " + why};
    }
    freeSlot(slot_);
    path_.clear();
    return {};
}

void TemporaryFile::closeStream() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
}

void TemporaryFile::abandon() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    freeSlot(slot_);
}

void handleInterruptions() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int interruptedBy() { return stopSignal.load(); }

}  // namespace zlkfx
