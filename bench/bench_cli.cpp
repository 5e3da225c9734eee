// vellora-card as whole processes, as a user starts it from the shell, next
// to the programs it should be measured against, all taken in turns in one
// interleaved run so that each pair meets the same load on a shared
// machine (fastest run against fastest run, medians shown as well):
//  - the default card (PNG) next to ImageMagick drawing the same card with
//    `convert` (size, texts in the same Song face, band, avatar; goal: at
//    most 0.5 times its time) and next to `hb-view` drawing the body's line
//    in the same face to a PNG, the floor of any process that loads a face
//    and writes a picture (goal: at most 1.5 times);
//  - `vellora-card --version` next to a C++ program that only prints
//    (goal: at most 3 ms more);
// then the card server: its rate of default cards with the time taken
// from the request (the card shows the moment it is asked for, in the
// zone of TZ) at -j 8 next to 8 times its rate at -j 1, each under eight
// keep-alive clients (goal: at least 0.8).

#include "graphics/datetime.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kSongFace[] = "/usr/share/fonts/truetype/arphic/uming.ttc";
const platform::LocalTime kShownTime{2024, 5, 1, 12, 34, 56};

pid_t spawn(const std::vector<std::string> &args, bool quiet = true)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// The wall time of one run of `args`, start to exit, in seconds.
double secondsToRun(const std::vector<std::string> &args)
{
    const auto start = Clock::now();
    const pid_t pid = spawn(args);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool onPath(const std::string &program)
{
    for (const char *folder : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((std::string(folder) + '/' + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The width and height a PNG file's header gives.
std::pair<int, int> pngSize(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char *>(header), sizeof header);
    const auto be = [&](int at) {
        return int(header[at]) << 24 | int(header[at + 1]) << 16 | int(header[at + 2]) << 8 |
               int(header[at + 3]);
    };
    return {be(16), be(20)};
}

struct Contender {
    std::string name;
    std::vector<std::string> args;
    std::vector<double> seconds;
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const
    {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

std::map<std::string, Contender> runInTurns(std::vector<Contender> contenders, int rounds)
{
    for (int round = 0; round < rounds; ++round)
        for (Contender &c : contenders)
            c.seconds.push_back(secondsToRun(c.args));
    std::map<std::string, Contender> byName;
    for (Contender &c : contenders)
        byName.emplace(c.name, std::move(c));
    return byName;
}

std::map<std::string, Contender> processes;

void wholeProcesses(benchmark::State &state, const fs::path &folder)
{
    const std::string card = VELLORA_CARD_EXE;
    const fs::path avatar = fs::path(card).parent_path() / "Face.bmp";
    const std::string time = platform::formatLocalTime(kShownTime);
    const std::vector<std::string> ours{card, "--time", time, (folder / "ours.png").string()};
    secondsToRun(ours);
    const auto [w, h] = pngSize(folder / "ours.png");
    std::vector<Contender> contenders{
        {"vellora-card default card", ours, {}},
        {"vellora-card --version", {card, "--version"}, {}},
        {"print only", {PRINT_ONLY_EXE}, {}},
    };
    if (onPath("convert")) {
        // ImageMagick's card: white, the light band with its rounded
        // corners, the avatar tile, the nickname, signature and date in the
        // header and the body's two lines, in the same face and sizes.
        contenders.push_back(
            {"convert -annotate, same card",
             {"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "xc:white",
              "-fill", "#f7f7f7", "-draw",
              "roundrectangle 0,0 " + std::to_string(w - 1) + ",50 8,8", avatar.string(),
              "-geometry", "46x46+5+2", "-composite", "-font", kSongFace, "-fill", "black",
              "-pointsize", "11", "-annotate", "+57+18", "QENTO", "-fill", "#6d6d6d",
              "-pointsize", "9", "-annotate", "+57+34",
              "人生总是起起伏伏，曲曲折折，但是未来终究是好的！", "-annotate", "+57+48",
              platform::dateTimeToStr(kShownTime, "zh_CN"), "-fill", "black", "-pointsize",
              "10", "-annotate", "+10+74", "欢迎大家访问我的博客", "-annotate", "+10+88",
              "https://blog.example.com/qento", (folder / "theirs.png").string()},
             {}});
    }
    if (onPath("hb-view")) {
        contenders.push_back({"hb-view, the body's line",
                              {"hb-view", std::string("--font-file=") + kSongFace,
                               "--font-size=13", "--output-format=png",
                               "--output-file=" + (folder / "line.png").string(),
                               "欢迎大家访问我的博客"},
                              {}});
    }
    for (auto _ : state) {
        processes = runInTurns(contenders, int(state.range(0)));
        state.SetIterationTime(processes.begin()->second.best());
    }
    for (const auto &[name, c] : processes)
        state.counters[name + " best ms"] = c.best() * 1e3;
}

// --- The server ---------------------------------------------------------------

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One keep-alive client: asks for default cards until `stop`, counting the
// answers that are whole 200s.
void client(int port, const std::atomic<bool> &stop, std::atomic<long> &answered)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return;
    const std::string request = "GET /card.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string buffer;
    char chunk[65536];
    while (!stop.load(std::memory_order_relaxed)) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            break;
        buffer.clear();
        std::size_t headEnd = std::string::npos;
        std::size_t length = 0;
        bool ok = false;
        for (;;) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            buffer.append(chunk, std::size_t(got));
            if (headEnd == std::string::npos) {
                headEnd = buffer.find("\r\n\r\n");
                if (headEnd == std::string::npos)
                    continue;
                const std::size_t at = buffer.find("Content-Length: ");
                length = at == std::string::npos ? 0 : std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
                ok = buffer.starts_with("HTTP/1.1 200");
            }
            if (buffer.size() >= headEnd + 4 + length)
                break;
        }
        if (headEnd == std::string::npos || buffer.size() < headEnd + 4 + length)
            break;
        if (ok)
            answered.fetch_add(1, std::memory_order_relaxed);
    }
    ::close(fd);
}

// Cards a second of a server at `jobs` workers under eight clients, over
// `seconds` after a warm-up.
double cardsPerSecond(int jobs, double seconds)
{
    const int port = 21000 + int(::getpid() % 900) + jobs;
    const pid_t server =
        spawn({VELLORA_CARD_EXE, "--serve", "127.0.0.1:" + std::to_string(port), "-j",
               std::to_string(jobs)});
    int probe = -1;
    for (int i = 0; i < 200 && (probe = connectTo(port)) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (probe < 0) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        throw std::runtime_error("the server did not start on port " + std::to_string(port));
    }
    ::close(probe);
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back(client, port, std::cref(stop), std::ref(answered));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = answered.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long done = answered.load() - before;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop.store(true);
    for (std::thread &t : clients)
        t.join();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return double(done) / elapsed;
}

double rateAtOne = 0;
double rateAtEight = 0;

void serverScaling(benchmark::State &state)
{
    for (auto _ : state) {
        // In turns, best of each.
        rateAtOne = 0;
        rateAtEight = 0;
        for (int i = 0; i < int(state.range(0)); ++i) {
            rateAtOne = std::max(rateAtOne, cardsPerSecond(1, 2.0));
            rateAtEight = std::max(rateAtEight, cardsPerSecond(8, 2.0));
        }
        state.SetIterationTime(1);
    }
    state.counters["-j 1 cards/s"] = rateAtOne;
    state.counters["-j 8 cards/s"] = rateAtEight;
}

void printSummary()
{
    const auto ratio = [](const char *what, const Contender *a, const Contender *b, const char *goal) {
        if (a == nullptr || b == nullptr) {
            std::printf("%s: not measured (program missing)\n", what);
            return;
        }
        std::printf("%s: %.1f ms / %.1f ms = %.2f (medians %.1f / %.1f ms) %s\n", what,
                    a->best() * 1e3, b->best() * 1e3, a->best() / b->best(), a->median() * 1e3,
                    b->median() * 1e3, goal);
    };
    const auto find = [](const char *name) -> const Contender * {
        const auto it = processes.find(name);
        return it == processes.end() ? nullptr : &it->second;
    };
    const Contender *card = find("vellora-card default card");
    ratio("default card / convert's same card", card, find("convert -annotate, same card"),
          "(goal <= 0.5)");
    ratio("default card / hb-view's body line", card, find("hb-view, the body's line"),
          "(goal <= 1.5)");
    const Contender *version = find("vellora-card --version");
    const Contender *print = find("print only");
    if (version && print)
        std::printf("--version: %.2f ms, a program that only prints: %.2f ms: +%.2f ms "
                    "(medians %.2f / %.2f ms) (goal <= +3 ms)\n",
                    version->best() * 1e3, print->best() * 1e3,
                    (version->best() - print->best()) * 1e3, version->median() * 1e3,
                    print->median() * 1e3);
    if (rateAtOne > 0)
        std::printf("server, time of the request: -j 8 %.0f cards/s, -j 1 %.0f cards/s: "
                    "%.2f of 8 times (goal >= 0.8)\n",
                    rateAtEight, rateAtOne, rateAtEight / (8 * rateAtOne));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    char pattern[] = "/tmp/vellora-bench-cli-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path folder = pattern;
    benchmark::RegisterBenchmark("WholeProcesses/interleaved", wholeProcesses, folder)
        ->Arg(25)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Server/j8_vs_8x_j1", serverScaling)
        ->Arg(3)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    fs::remove_all(folder);
    return 0;
}
