// Avatar pictures read into the 47 x 47 tile, each format side by side with
// two thumbnailers on the same files in the same run: `vipsthumbnail -s 47`
// and ImageMagick's `convert FILE -thumbnail 47x47`, each run as a process
// (so their figures include starting one). Files are made at start-up by
// Debian's encoders; a format whose encoder is missing is left out, and
// said so. Peak memory of our read is a counter (KiB, in a forked child),
// and so is each thumbnailer's (the peak of its whole process).
#include "codec/picture_reader.h"
#include "peak_memory.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// True only when the program started, ended by itself within ten minutes (600000 ms) and returned
// 0. One that cannot start or runs out of time gives false, and QProcess's destructor then kills
// whatever is still running.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    // Error text goes straight to the benchmark's own stderr, so a failing encoder explains itself
    // there.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, arguments);
    return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The start of `name` matters beyond the report: main() looks for "jxl" and "jpeg" there to choose
// which peers a picture gets.
struct Picture {
    std::string name;
    QString path;
};

const std::vector<Picture> &pictures()
{
    static QTemporaryDir dir;
    static const std::vector<Picture> made = [] {
        std::vector<Picture> out;
        const auto p = [](const char *name) { return dir.filePath(QString::fromLatin1(name)); };
        const auto add = [&](const char *name, const char *file, const QString &program, const QStringList &args) {
            if (QStandardPaths::findExecutable(program).isEmpty() || !run(program, args)) {
                std::fprintf(stderr, "bench_avatars: %s left out (%s missing or failed)\n", name, qPrintable(program));
                return;
            }
            out.push_back({name, p(file)});
        };
        // A photo-like picture: gradients and noise, 6000 x 4000.
        run(QStringLiteral("convert"), {"-size", "6000x4000", "plasma:fractal", "-seed", "7", p("photo.ppm")});
        add("jpeg baseline 6000x4000", "b.jpg", "cjpeg", {"-quality", "90", "-outfile", p("b.jpg"), p("photo.ppm")});
        add("jpeg progressive 6000x4000", "p.jpg", "cjpeg",
            {"-progressive", "-quality", "90", "-outfile", p("p.jpg"), p("photo.ppm")});
        // The 24-megapixel photo as JPEG XL: libjxl holds the whole frame.
        add("jxl 6000x4000", "p.jxl", "cjxl", {"--quiet", "-e", "3", p("photo.ppm"), p("p.jxl")});
        const QString size = qEnvironmentVariable("VELLORA_BENCH_AVATAR_SIDE", QStringLiteral("4096"));
        run(QStringLiteral("convert"), {p("photo.ppm"), "-resize", size + "x" + size + "!", p("square.png")});
        add("png square", "s.png", "convert", {p("square.png"), p("s.png")});
        add("webp square", "s.webp", "cwebp", {"-quiet", "-q", "90", p("square.png"), "-o", p("s.webp")});
        add("tiff square", "s.tif", "convert", {p("square.png"), "-compress", "lzw", p("s.tif")});
        add("gif square", "s.gif", "convert", {p("square.png"), p("s.gif")});
        add("heic square", "s.heic", "heif-enc", {"-q", "80", p("square.png"), "-o", p("s.heic")});
        add("avif square", "s.avif", "avifenc", {"-s", "8", p("square.png"), p("s.avif")});
        add("jxl square", "s.jxl", "cjxl", {"--quiet", "-e", "3", p("square.png"), p("s.jxl")});
        const QImage small = QImage(p("square.png")).scaled(94, 94);
        small.save(p("small.png"));
        out.push_back({"png 94x94", p("small.png")});
        return out;
    }();
    return made;
}

void ours(benchmark::State &state, const Picture &picture)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::readPictureScaled(picture.path.toStdString(), platform::Size{47, 47}, 0xfff7f7f7));
    state.counters["peak_KiB"] = double(bench::peakGrowthKiB(picture.name.c_str(), [&] {
        platform::readPictureScaled(picture.path.toStdString(), platform::Size{47, 47}, 0xfff7f7f7);
    }));
}

// The peak resident size of `program` run once (KiB, as the kernel counts
// it for that process alone); -1 when it could not be run.
long peakKiBOf(const QString &program, const QStringList &arguments)
{
    std::vector<std::string> words{program.toStdString()};
    for (const QString &a : arguments)
        words.push_back(a.toStdString());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

enum class Peer { Vips, Magick, Djpeg };

void peer(benchmark::State &state, const Picture &picture, Peer which)
{
    const QString out = QDir::temp().filePath(QStringLiteral("bench-avatar-thumb.png"));
    QString program;
    QStringList arguments;
    switch (which) {
    case Peer::Vips:
        program = QStringLiteral("vipsthumbnail");
        arguments = {"-s", "47", "-o", out, picture.path};
        break;
    case Peer::Magick:
        program = QStringLiteral("convert");
        arguments = {picture.path, "-thumbnail", "47x47", out};
        break;
    case Peer::Djpeg: // the floor for a baseline JPEG: libjpeg's own 1/8 decode
        program = QStringLiteral("djpeg");
        arguments = {"-scale", "1/8", "-outfile", "/dev/null", picture.path};
        break;
    }
    for (auto _ : state) {
        if (!run(program, arguments)) {
            state.SkipWithError("the thumbnailer failed");
            return;
        }
    }
    // The whole process's peak, where ours is what the read adds to one.
    state.counters["peak_KiB"] = double(peakKiBOf(QStandardPaths::findExecutable(program), arguments));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (const Picture &picture : pictures()) {
        benchmark::RegisterBenchmark(("avatar/" + picture.name + "/ours").c_str(), ours, picture)
            ->Unit(benchmark::kMillisecond);
        if (!QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail")).isEmpty())
            benchmark::RegisterBenchmark(("avatar/" + picture.name + "/vipsthumbnail").c_str(), peer, picture, Peer::Vips)
                ->Unit(benchmark::kMillisecond);
        // rfind with position 0 is a prefix test: "jxl square" gets no ImageMagick row.
        if (!QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty() && picture.name.rfind("jxl", 0) != 0)
            benchmark::RegisterBenchmark(("avatar/" + picture.name + "/imagemagick").c_str(), peer, picture,
                                         Peer::Magick)
                ->Unit(benchmark::kMillisecond);
        if (picture.name.rfind("jpeg", 0) == 0 && !QStandardPaths::findExecutable(QStringLiteral("djpeg")).isEmpty())
            benchmark::RegisterBenchmark(("avatar/" + picture.name + "/djpeg-1-8").c_str(), peer, picture, Peer::Djpeg)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
