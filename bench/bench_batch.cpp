// Many cards in one run: vellora-card --batch with 10,000 default cards at
// several worker counts, on a disk and on tmpfs side by side, next to a
// shell loop that starts vellora-card once a card (200 starts, compared per
// card), and the peak memory of each.
//
// The loop runs first; every batch then reports, side by side (its time the
// fastest of three runs, its memory the most of them):
//   cards_per_s     cards written per second of wall time
//   vs_loop         that rate over the loop's (goal: at least 50)
//   per_core        speed-up over -j 1, divided by the workers (goal: 0.7)
//   disk_vs_tmpfs   on the disk: the rate over the same count's on tmpfs
//                   (goal: at least 0.5)
//   vs_best         the default worker count (no -j): its rate over the
//                   best count's on the same folder (goal: at least 0.9)
//   png_vs_bmp      PNG cards: time per card over a BMP card's at the same
//                   count and place (goal: at most 2)
//   peak_MiB        the batch process's peak resident set
//   limit_MiB       twice a single-card process's peak, plus one card's
//                   bitmaps per worker (goal: peak_MiB at most this)
//   limited_*       under an address-space limit 1.5 times the smallest at
//                   which -j 1 writes every card of a batch of mixed cards
//                   (found by bisection, as_limit_MiB): cards_per_s,
//                   all_written (1 when every card was), and for the
//                   default count vs_best over the best fixed count's rate
//                   at that limit (goal: at least 1, every card written)
//   once_MiB        the largest resident set seen in a second run (sampled
//                   every 20 ms) with the pages of a file that is mapped
//                   more than once counted once (see residentOnceMiB())
// "One card's bitmaps" is taken as three pictures of the card's size: the
// card, the layer it is painted from and its encoded file.
//
// tmpfs is /dev/shm (else the system's temporary folder; BATCH_BENCH_DIR
// names another); the disk is /var/tmp (BATCH_BENCH_DISK_DIR names
// another), where every group of cards waits for a sync. Each timed batch
// replaces the cards the one before it wrote.
// Peak memory comes from wait4() once a child has ended.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <utility>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kBatchCards = 10000;
constexpr int kLoopCards = 200;
constexpr int kBatchRuns = 3;  // each batch figure is the fastest of these
constexpr char kTime[] = "2024-05-01 12:34:56";

struct Run {
    double seconds = 0;
    double peakMiB = 0;     // peak resident set
    double onceMiB = 0;     // largest residentOnceMiB() seen, sampled
};

// The resident set of process `pid` in MiB with each part of a file counted
// once, however many times it is mapped: every worker thread has Qt open its
// own copy of each font file, and the resident set counts the pages of each
// copy, although they are the same pages of memory.
double residentOnceMiB(pid_t pid)
{
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> files;  // "offset path" -> largest kB
    double anonymous = 0;
    std::string line;
    std::string mapping;
    while (std::getline(smaps, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "Rss:") {
            double kib = 0;
            words >> kib;
            if (mapping.empty())
                anonymous += kib;
            else
                files[mapping] = std::max(files[mapping], kib);
        } else if (first.find('-') != std::string::npos && !first.ends_with(':')) {
            std::string perms, offset, device, inode, path;
            words >> perms >> offset >> device >> inode;
            std::getline(words >> std::ws, path);
            mapping = inode != "0" && !path.empty() ? offset + " " + path : "";
        }
    }
    double kib = anonymous;
    for (const auto &file : files)
        kib += file.second;
    return kib / 1024.0;
}

// Starts `args` with its output thrown away.
pid_t spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Runs `args` to its end with its output thrown away; its wall time and
// peak memory, and with `sample` its residentOnceMiB() too (reading it
// holds up the child's memory map, so timed runs leave it out).
Run spawnAndWait(const std::vector<std::string> &args, bool sample = false)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(args);
    int status = 0;
    rusage usage {};
    double once = 0;
    pid_t ended = 0;
    while (sample && (ended = wait4(pid, &status, WNOHANG, &usage)) == 0) {
        once = std::max(once, residentOnceMiB(pid));
        usleep(20000);
    }
    if (!sample)
        ended = wait4(pid, &status, 0, &usage);
    if (ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Run{seconds, double(usage.ru_maxrss) / 1024.0, once};
}

fs::path workFolder()
{
    if (const char *dir = std::getenv("BATCH_BENCH_DIR"))
        return dir;
    if (fs::is_directory("/dev/shm"))
        return "/dev/shm";
    return fs::temp_directory_path();
}

fs::path diskFolder()
{
    if (const char *dir = std::getenv("BATCH_BENCH_DISK_DIR"))
        return dir;
    return "/var/tmp";
}

// Where a batch's cards go.
enum Place { Tmpfs = 0, Disk = 1 };
enum Format { Bmp = 0, Png = 1 };

fs::path makeFolder(const fs::path &in)
{
    std::string pattern = (in / "vellora-bench-batch-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder in " + in.string());
    return pattern;
}

void writeBatch(const fs::path &file, const char *extension)
{
    std::ofstream out(file);
    for (int i = 0; i < kBatchCards; ++i)
        out << "{\"output\": \"cards/" << i << "." << extension << "\"}\n";
}

// The folder, batch file and single-card figures every benchmark shares.
struct Setup {
    fs::path folder;       // on tmpfs
    fs::path batch;
    fs::path places[2];    // by Place
    Run single;            // one card, one process: the most memory of three
    double cardMiB = 0;    // one card's pixels
    double loopRate = 0;   // cards a second of the shell loop
    double oneWorkerRate = 0;
    std::map<int, double> batchRate;  // by workers, BMP on tmpfs
    // Rates by place, format and workers (0: the default count).
    std::map<std::tuple<int, int, int>, double> rates;

    Setup()
    {
        folder = makeFolder(workFolder());
        places[Tmpfs] = folder;
        places[Disk] = makeFolder(diskFolder());
        for (const fs::path &place : places) {
            fs::create_directory(place / "cards");
            writeBatch(place / "bmp.jsonl", "bmp");
            writeBatch(place / "png.jsonl", "png");
        }
        batch = folder / "bmp.jsonl";

        // Every timed batch replaces the cards of the one before: one batch
        // first, untimed, in each place and format, so that the first timed
        // one does not make new files where all the others replace (on a
        // disk the two differ: a replaced file's blocks are freed, and on a
        // disk mounted with discard each freeing waits for the device).
        for (const fs::path &place : places)
            for (const char *format : {"bmp.jsonl", "png.jsonl"})
                spawnAndWait({VELLORA_CARD_EXE, "--time", kTime, "--batch", (place / format).string()});

        for (int i = 0; i < 3; ++i) {
            const Run run = spawnAndWait(
                {VELLORA_CARD_EXE, "--time", kTime, (folder / "single.bmp").string()});
            single.peakMiB = std::max(single.peakMiB, run.peakMiB);
        }
        cardMiB = double(fs::file_size(folder / "single.bmp")) / (1024.0 * 1024.0);
    }
    ~Setup()
    {
        fs::remove_all(places[Tmpfs]);
        fs::remove_all(places[Disk]);
    }
};

Setup &setup()
{
    static Setup shared;
    return shared;
}

int processorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return 1;
}

void BM_ShellLoopOneProcessACard(benchmark::State &state)
{
    Setup &s = setup();
    const std::string script =
        "i=0; while [ $i -lt " + std::to_string(kLoopCards) +
        " ]; do \"$0\" --time \"$1\" \"$2/loop$i.bmp\" || exit 1; i=$((i+1)); done";
    for (auto _ : state) {
        const Run run = spawnAndWait({"/bin/sh", "-c", script, VELLORA_CARD_EXE, kTime,
                                      (s.folder / "cards").string()});
        state.SetIterationTime(run.seconds);
        s.loopRate = kLoopCards / run.seconds;
    }
    state.counters["cards_per_s"] = s.loopRate;
    state.counters["single_peak_MiB"] = s.single.peakMiB;
}

// Arguments: place, format, workers (0: the default count, no -j).
void BM_Batch(benchmark::State &state)
{
    Setup &s = setup();
    const int place = int(state.range(0));
    const int format = int(state.range(1));
    const int jobs = int(state.range(2));
    std::vector<std::string> args{VELLORA_CARD_EXE, "--time", kTime};
    if (jobs > 0)
        args.insert(args.end(), {"-j", std::to_string(jobs)});
    args.insert(args.end(), {"--batch", (s.places[place] / (format == Png ? "png.jsonl" : "bmp.jsonl")).string()});
    // The fastest of a few runs: the machine may be busy with other work
    // during any one of them.
    Run run;
    for (auto _ : state) {
        for (int i = 0; i < kBatchRuns; ++i) {
            const Run one = spawnAndWait(args);
            if (i == 0 || one.seconds < run.seconds)
                run.seconds = one.seconds;
            run.peakMiB = std::max(run.peakMiB, one.peakMiB);
        }
        state.SetIterationTime(run.seconds);
    }
    const double rate = kBatchCards / run.seconds;
    s.rates[{place, format, jobs}] = rate;
    state.counters["cards_per_s"] = rate;
    if (place == Tmpfs && format == Bmp && jobs > 0) {
        run.onceMiB = spawnAndWait(args, true).onceMiB;
        if (jobs == 1)
            s.oneWorkerRate = rate;
        s.batchRate[jobs] = rate;
        if (s.loopRate > 0)
            state.counters["vs_loop"] = rate / s.loopRate;
        if (s.oneWorkerRate > 0)
            state.counters["per_core"] = rate / s.oneWorkerRate / jobs;
        state.counters["limit_MiB"] = 2 * s.single.peakMiB + jobs * 3 * s.cardMiB;
        state.counters["once_MiB"] = run.onceMiB;
    }
    state.counters["peak_MiB"] = run.peakMiB;
    if (place == Disk)
        if (const auto it = s.rates.find({Tmpfs, format, jobs}); it != s.rates.end())
            state.counters["disk_vs_tmpfs"] = rate / it->second;
    if (format == Png)
        if (const auto it = s.rates.find({place, Bmp, jobs}); it != s.rates.end())
            state.counters["png_vs_bmp"] = it->second / rate;
    if (jobs == 0) {
        double best = 0;
        for (const auto &[key, value] : s.rates)
            if (std::get<0>(key) == place && std::get<1>(key) == format && std::get<2>(key) > 0)
                best = std::max(best, value);
        if (best > 0)
            state.counters["vs_best"] = rate / best;
    }
}

// What the machine gives to work that shares nothing: the batch's cards
// split among as many separate single-worker processes run at once, each
// paying its own start-up. Its per_core is the most a threaded run can hope
// for on the machine as it is (other work on it included); threads_vs
// compares the batch with as many workers to it.
void BM_SeparateProcesses(benchmark::State &state)
{
    Setup &s = setup();
    const int processes = int(state.range(0));
    std::vector<std::vector<std::string>> runs;
    for (int p = 0; p < processes; ++p) {
        const fs::path part = s.folder / ("part" + std::to_string(p) + ".jsonl");
        std::ofstream out(part);
        for (int i = p; i < kBatchCards; i += processes)
            out << "{\"output\": \"cards/" << i << ".bmp\"}\n";
        runs.push_back({VELLORA_CARD_EXE, "--time", kTime, "-j", "1", "--batch", part.string()});
    }
    double best = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatchRuns; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<pid_t> pids;
            for (const auto &args : runs)
                pids.push_back(spawn(args));
            for (const pid_t pid : pids) {
                int status = 0;
                if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    throw std::runtime_error("a batch part failed");
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (i == 0 || seconds < best)
                best = seconds;
        }
        state.SetIterationTime(best);
    }
    const double rate = kBatchCards / best;
    state.counters["cards_per_s"] = rate;
    if (s.oneWorkerRate > 0)
        state.counters["per_core"] = rate / s.oneWorkerRate / processes;
    if (const auto it = s.batchRate.find(processes); it != s.batchRate.end())
        state.counters["threads_vs"] = it->second / rate;
}

std::vector<int> jobCounts()
{
    const int cores = processorCount();
    std::vector<int> counts;
    for (int jobs : {1, 2, 4, 8, 15})
        if (jobs < cores)
            counts.push_back(jobs);
    counts.push_back(cores);
    return counts;
}

// A batch of mixed cards (default, fitted with Chinese and a character of
// CJK Extension B, scaled, PNG) on tmpfs, for the runs under a limit.
constexpr int kLimitedCards = 2000;

const fs::path &limitedBatch()
{
    static const fs::path file = [] {
        const fs::path batch = setup().folder / "limited.jsonl";
        std::ofstream out(batch);
        for (int i = 0; i < kLimitedCards; ++i) {
            out << "{";
            switch (i % 4) {
            case 1: out << R"("fit": true, "text": "签名 𠀀 )" << i << "\", "; break;
            case 2: out << R"("scale": 2, )"; break;
            case 3: out << R"("nick": "第)" << i << "\", "; break;
            default: break;
            }
            out << "\"output\": \"limited/" << i << (i % 4 == 3 ? ".png" : ".bmp") << "\"}\n";
        }
        fs::create_directory(setup().folder / "limited");
        return batch;
    }();
    return file;
}

// Runs a batch of the limited cards with `jobs` workers (0: the default)
// under an address-space limit of `kib`: its wall time, and whether every
// card was written.
std::pair<double, bool> runLimited(int jobs, long kib)
{
    std::vector<std::string> args{"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\"",
                                  std::to_string(kib), VELLORA_CARD_EXE, "--time", kTime};
    if (jobs > 0)
        args.insert(args.end(), {"-j", std::to_string(jobs)});
    args.insert(args.end(), {"--batch", limitedBatch().string()});
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(args);
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The limit the runs under a limit have: 1.5 times the smallest (to 4 MiB)
// at which -j 1 writes every card.
long limitedKiB()
{
    static const long kib = [] {
        long low = 64 << 10;
        long high = 8L << 20;
        while (high - low > 4096) {
            const long mid = (low + high) / 2;
            (runLimited(1, mid).second ? high : low) = mid;
        }
        return high * 3 / 2;
    }();
    return kib;
}

// Arguments: workers (0: the default count).
void BM_BatchUnderLimit(benchmark::State &state)
{
    static std::map<int, double> rates;  // by workers, when every card was written
    const int jobs = int(state.range(0));
    const long kib = limitedKiB();
    double seconds = 0;
    bool all = true;
    for (auto _ : state) {
        for (int i = 0; i < kBatchRuns; ++i) {
            const auto [time, written] = runLimited(jobs, kib);
            all = all && written;
            if (i == 0 || time < seconds)
                seconds = time;
        }
        state.SetIterationTime(seconds);
    }
    const double rate = kLimitedCards / seconds;
    state.counters["cards_per_s"] = rate;
    state.counters["all_written"] = all ? 1 : 0;
    state.counters["as_limit_MiB"] = double(kib) / 1024.0;
    if (jobs > 0 && all)
        rates[jobs] = rate;
    if (jobs == 0) {
        double best = 0;
        for (const auto &[count, value] : rates)
            best = std::max(best, value);
        if (best > 0)
            state.counters["vs_best"] = all ? rate / best : 0;
    }
}

void limitedCases(benchmark::internal::Benchmark *bench)
{
    for (int jobs : jobCounts())
        bench->Arg(jobs);
    bench->Arg(0);
}

// BMP on tmpfs, then on the disk, at every count and then the default
// count; then PNG the same way, so that each figure finds the one it is
// compared with already measured.
void batchCases(benchmark::internal::Benchmark *bench)
{
    for (int format : {Bmp, Png})
        for (int place : {Tmpfs, Disk}) {
            for (int jobs : jobCounts())
                bench->Args({place, format, jobs});
            bench->Args({place, format, 0});
        }
}

BENCHMARK(BM_ShellLoopOneProcessACard)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch)
    ->ArgNames({"disk", "png", "j"})
    ->Apply(batchCases)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchUnderLimit)
    ->ArgName("j")
    ->Apply(limitedCases)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeparateProcesses)
    ->Arg(std::min(8, processorCount()))
    ->Arg(processorCount())
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
