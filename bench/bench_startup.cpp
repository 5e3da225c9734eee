// Start-up of the window program, from launch to its first painted window
// with the default card, next to the least Qt Widgets program that shows a
// window (bench/minimal_window.cpp), and the peak memory of each.
//
// Both run on the offscreen platform, so the figures need no display and do
// not depend on a window manager. Each child writes "shown" once its window
// has been painted (VELLORA_EXIT_WHEN_SHOWN, see window/main.cpp) and quits; the
// time is taken when that line arrives, the peak resident set from wait4()
// when the child has ended.
//
// BM_StartupVsMinimal reports, per pair of launches taken one after the
// other, the median times, their ratio (the goal is 1.3 at most) and the
// peak memory of both in MiB.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Launch {
    double seconds = 0;
    double peakMiB = 0;
};

std::vector<std::string> childEnvironment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "VELLORA_EXIT_WHEN_SHOWN=", 24) != 0)
            env.emplace_back(*e);
    }
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    env.emplace_back("VELLORA_EXIT_WHEN_SHOWN=1");
    return env;
}

Launch launch(const char *program)
{
    static const std::vector<std::string> env = childEnvironment();
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Qt's warnings about the environment would drown the figures.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(program), nullptr};

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error(std::string("cannot start ") + program);
    }

    std::string said;
    char buffer[64];
    while (said.find("shown\n") == std::string::npos) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        said.append(buffer, std::size_t(n));
    }
    const auto shown = std::chrono::steady_clock::now();
    close(out[0]);

    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (said.find("shown\n") == std::string::npos)
        throw std::runtime_error(std::string(program) + " ended without showing its window");

    Launch result;
    result.seconds = std::chrono::duration<double>(shown - start).count();
    result.peakMiB = double(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_Startup(benchmark::State &state, const char *program)
{
    std::vector<double> peaks;
    for (auto _ : state) {
        try {
            const Launch l = launch(program);
            state.SetIterationTime(l.seconds);
            peaks.push_back(l.peakMiB);
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    state.counters["peak_MiB"] = median(peaks);
}

void BM_StartupVsMinimal(benchmark::State &state)
{
    std::vector<double> program, minimal, programPeak, minimalPeak;
    for (auto _ : state) {
        try {
            const Launch a = launch(VELLORA_EXE);
            const Launch b = launch(MINIMAL_WINDOW_EXE);
            state.SetIterationTime(a.seconds);
            program.push_back(a.seconds);
            minimal.push_back(b.seconds);
            programPeak.push_back(a.peakMiB);
            minimalPeak.push_back(b.peakMiB);
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    const double p = median(program), m = median(minimal);
    state.counters["vellora_ms"] = p * 1e3;
    state.counters["minimal_ms"] = m * 1e3;
    state.counters["ratio"] = p / m;
    state.counters["vellora_peak_MiB"] = median(programPeak);
    state.counters["minimal_peak_MiB"] = median(minimalPeak);
    state.counters["peak_ratio"] = median(programPeak) / median(minimalPeak);
}

} // namespace

BENCHMARK_CAPTURE(BM_Startup, vellora, VELLORA_EXE)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Startup, minimal_window, MINIMAL_WINDOW_EXE)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_StartupVsMinimal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
