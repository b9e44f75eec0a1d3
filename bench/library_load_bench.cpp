// Starting a program that loads libzlk.so and calls zlk::version(): what the dynamic loader does
// for the library and every shared library it needs, plus the program's own start and exit
// (BM_StartProgram/without_library, the floor). ZLK_LOAD_ANCHOR_DIR=<folder holding another
// libzlk.so.*> adds the same program run against that build, interleaved with this one when run
// with --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs the probe with LD_LIBRARY_PATH=libraryDir (searched before the probe's own run path), so
// the probe loads that folder's libzlk.so; "none" runs it without calling into the library.
void runProbe(const std::string& libraryDir) {
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) variables.emplace_back(*e);
    if (!libraryDir.empty()) variables.push_back("LD_LIBRARY_PATH=" + libraryDir);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = libraryDir.empty() ? ZLK_PROBE_WITHOUT_LIBRARY : ZLK_PROBE;
    char* argv[] = {program.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        throw std::runtime_error("cannot start " + program);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program + " failed");
}

void BM_StartProgram(benchmark::State& state, std::string libraryDir) {
    for (auto _ : state) runProbe(libraryDir);
}

BENCHMARK_CAPTURE(BM_StartProgram, without_library, std::string())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StartProgram, loading_libzlk_and_calling_version, std::string(ZLK_LIBRARY_DIR))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const bool anchorRegistered = [] {
    const char* anchor = std::getenv("ZLK_LOAD_ANCHOR_DIR");
    if (anchor == nullptr || *anchor == '\0') return false;
    benchmark::RegisterBenchmark("BM_StartProgram/loading_the_anchor_libzlk_and_calling_version", BM_StartProgram,
                                 std::string(anchor))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

}  // namespace
