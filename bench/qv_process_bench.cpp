// Whole processes side by side: the leak-finding program run plain, with qv's exit gate, and
// under LeakSanitizer, heaptrack and memcheck. Each benchmark starts the process and waits for
// it; the ratios compare medians of the same run. A tool that is not installed is skipped.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Runs argv with the extra environment entries, its output sent to /dev/null; false when it
// could not be started.
bool run(const std::vector<std::string> &argv, const std::vector<std::string> &extra_environment) {
    std::vector<std::string> environment(extra_environment);
    for (char **entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char *> env;
    for (const std::string &entry : environment) {
        env.push_back(const_cast<char *>(entry.c_str()));
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int started = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return false;
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

bool installed(const char *tool) {
    return run({"sh", "-c", std::string("command -v ") + tool}, {});
}

void Process(benchmark::State &state, std::vector<std::string> argv,
             std::vector<std::string> environment, const char *tool) {
    if (tool != nullptr && !installed(tool)) {
        state.SkipWithError((std::string(tool) + " is not installed").c_str());
        return;
    }
    for (auto _ : state) {
        if (!run(argv, environment)) {
            state.SkipWithError("the program could not be run");
            return;
        }
    }
}

const std::string plain = LEAKY_PLAIN;
const std::string with_qv = LEAKY_QV;
const std::string with_lsan = LEAKY_LSAN;

BENCHMARK_CAPTURE(Process, plain, {plain}, {}, nullptr)
    ->Name("leak_finding/plain")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Process, qv, {with_qv}, {"QV_LEAKS=report"}, nullptr)
    ->Name("leak_finding/qv_exit_gate")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Process, lsan, {with_lsan}, {"LSAN_OPTIONS=exitcode=0"}, nullptr)
    ->Name("leak_finding/leak_sanitizer")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Process, heaptrack, {"heaptrack", "-o", "/tmp/qv-bench-heaptrack", plain}, {},
                  "heaptrack")
    ->Name("leak_finding/heaptrack")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Process, memcheck,
                  {"valgrind", "-q", "--leak-check=full", "--error-exitcode=0", plain}, {},
                  "valgrind")
    ->Name("leak_finding/memcheck")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
