// How zlkfx writes files without destroying any: an output that is one of the run's inputs (by
// device and inode, so also through "./", a symlink or a hard link) is refused before anything is
// opened; an existing output is replaced only when the user agrees (-y, or yes on a terminal); and
// every file is written under a temporary name beside its final one and renamed into place once
// it is complete, so a failed or interrupted run leaves no broken file under the output's name and
// a symlink in the output's place is replaced, never written through.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "effects.h"

namespace zlkfx {

// What to do with an output that exists already.
enum class Overwrite {
    ask,     // ask on a terminal, else refuse with a hint
    always,  // -y
    never,   // -n
};

// The files a run reads, by device and inode.
class InputFiles {
public:
    // Adds the file `path` names (following links); one that cannot be looked at is skipped: it
    // will be refused as an input anyway.
    void add(const std::string& path);
    // True when `path` (following links) is one of the inputs.
    bool contains(const std::string& path) const;

private:
    struct Identity {
        dev_t device;
        ino_t inode;
    };
    std::vector<Identity> files_;
};

// The output policy of one run.
class OutputPolicy {
public:
    OutputPolicy(const InputFiles& inputs, Overwrite overwrite) : inputs_(inputs), overwrite_(overwrite) {}

    // Checks that `path` may be written: refused (status 2) when it is an input, a directory, or an
    // existing file the user does not agree to replace. `named` says the user named the path (-o,
    // --compare...): a symlink there is written through to its target, while a symlink in a place
    // zlkfx chose the name of is replaced like a file. Sets `target` to the path to rename onto.
    Failure check(const std::string& path, bool named, std::string& target);
    // As check(), for several files at once (a directory's pictures): one question for all.
    Failure checkAll(const std::vector<std::string>& paths, std::vector<std::string>& targets);

    const InputFiles& inputs() const { return inputs_; }

private:
    Failure agree(const std::vector<std::string>& existing);

    const InputFiles& inputs_;
    Overwrite overwrite_;
};

// A file written under a temporary name beside `target` and renamed onto it by commit(); removed
// if it is never committed. Until then a second SIGINT or SIGTERM removes it too.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    // Creates the temporary file (exclusively: never an existing file or a link) and opens it.
    Failure create(const std::string& target);
    const std::string& path() const { return path_; }
    std::FILE* stream() const { return stream_; }
    // Closes the stream and keeps the file, for a writer that opens it by name.
    void closeStream();
    // Closes the stream (when still open), then renames the file onto its target.
    Failure commit();
    // Closes and removes the file.
    void abandon();

private:
    std::string target_;
    std::string path_;
    std::FILE* stream_ = nullptr;
    int slot_ = -1;  // in the list the signal handler removes
};

// SIGINT and SIGTERM: the first asks the run to stop after the frame in flight (interrupted()
// then says which signal); a second removes every temporary file and exits at once.
void handleInterruptions();
int interruptedBy();  // the signal that asked the run to stop, 0 when none did

}  // namespace zlkfx
