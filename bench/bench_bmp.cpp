// Decoding speed of the BMP reader, side by side with Qt's own BMP reader
// (also converting to the 32-bit picture the others give) and stb_image on
// the same bytes: 4096 x 4096 pictures in each common kind, and 1024 x 1024
// ones in 1 and 4 bits and in 16- and 32-bit bit fields. Figures are in
// pixels per second (items_per_second). A summary after the run gives each
// kind's speed over the faster peer (goal for the 1024 x 1024 kinds: at
// least 1.5), and the peak memory of reading an 8192 x 8192 file whole
// against the picture's own bytes (goal: at most 1.1 times).
#include "codec/bmp.h"
#include "bmp_fixtures.h"
#include "codec/errors.h"
#include "peak_memory.h"

#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds BMP files in memory and times four decode paths over the same bytes. main() pairs each
// reader with each entry of cases(), and each benchmark takes its bytes from fileOf(), which has
// makeFile() build them on first use and then keeps them. CollectingReporter stores the time per
// iteration under "reader/case", and printSpeedSummary() looks times up by that same string, so
// the two spellings must agree. The summary therefore has to follow the run, while the memory
// measurement writes its own file and needs none of these results.
enum class Kind { Palette1, Palette4, Palette8, Rgb565, Bgr24, Bgrx32, Rgba32Masks, Rle8 };

// The name is both the key of the cached file in fileOf() and the tail of the benchmark's name, so
// two cases sharing a name would share one file and one time.
struct Case {
    std::string name;
    Kind kind;
    int side;
    // Only adds the goal to the printed row; a missed goal does not change the exit status.
    bool goal; // held to 1.5 times the faster peer
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"Palette8", Kind::Palette8, 4096, false},
        {"Rgb565", Kind::Rgb565, 4096, false},
        {"Bgr24", Kind::Bgr24, 4096, false},
        {"Bgrx32", Kind::Bgrx32, 4096, false},
        {"Rle8", Kind::Rle8, 4096, false},
        {"Palette8_1024", Kind::Palette8, 1024, true},
        {"Palette4_1024", Kind::Palette4, 1024, true},
        {"Palette1_1024", Kind::Palette1, 1024, true},
        {"Rgb565_1024", Kind::Rgb565, 1024, true},
        {"Rgba32Masks_1024", Kind::Rgba32Masks, 1024, true},
    };
    return all;
}

// Row data with some structure, as pictures have, without being trivial.
QByteArray uncompressedPixels(int side, int bitsPerPixel, QRandomGenerator &random)
{
    // BMP rows are padded to whole 32-bit words: 1024 pixels of 1 bit give (1024 + 31) / 32 * 4 =
    // 128 bytes. The total is thus a multiple of 4, and the loop below, filling whole words,
    // leaves no uninitialised byte.
    const qsizetype stride = (qsizetype(side) * bitsPerPixel + 31) / 32 * 4;
    QByteArray pixels(stride * side, Qt::Uninitialized);
    auto *p = reinterpret_cast<quint32 *>(pixels.data());
    for (qsizetype i = 0; i < pixels.size() / 4; ++i)
        p[i] = random.generate();
    return pixels;
}

// An RLE8 stream of runs of 1 to 32 pixels mixed with absolute runs, each row
// ended by an end-of-line code.
QByteArray rle8Stream(int side, QRandomGenerator &random)
{
    QByteArray out;
    out.reserve(qsizetype(side) * side);
    for (int y = 0; y < side; ++y) {
        int x = 0;
        while (x < side) {
            const int left = side - x;
            // An absolute run needs at least 3 pixels, because after a zero byte the values 0, 1
            // and 2 are the codes for end of line, end of bitmap and delta.
            if (random.bounded(4) == 0 && left >= 3) {
                // Gives 3 to 22 pixels, cut to what is left, so that x ends exactly on side and no
                // run crosses into the next row.
                const int n = std::min(left, 3 + int(random.bounded(20)));
                out.append(char(0)).append(char(n));
                for (int i = 0; i < n; ++i)
                    out.append(char(random.bounded(256)));
                // Absolute runs are padded to an even number of bytes: 5 pixels take 2 + 5 + 1 = 8
                // bytes. Without the padding a decoder would read the following code one byte off.
                if (n & 1)
                    out.append(char(0));
                x += n;
            } else {
                const int n = std::min(left, 1 + int(random.bounded(32)));
                out.append(char(n)).append(char(random.bounded(256)));
                x += n;
            }
        }
        out.append(char(0)).append(char(0));
    }
    // End of bitmap, written after the last row's own end-of-line code.
    out.append(char(0)).append(char(1));
    return out;
}

QByteArray makeFile(const Case &c)
{
    // The fixed seed gives a case the same bytes in every run, so figures from separate runs
    // compare the same work.
    QRandomGenerator random(4096);
    bmpfix::BmpFile f;
    f.width = c.side;
    f.height = c.side;
    // Fills the whole table, 1 << bits opaque colours (16 for 4 bits), so any random index in the
    // pixel data has an entry.
    const auto palette = [&](int bits) {
        f.bitCount = static_cast<std::uint16_t>(bits);
        for (int i = 0; i < (1 << bits); ++i)
            f.colours.push_back(0xff000000 | random.bounded(0x1000000u));
    };
    switch (c.kind) {
    case Kind::Palette1:
    case Kind::Palette4:
    case Kind::Palette8: {
        const int bits = c.kind == Kind::Palette1 ? 1 : c.kind == Kind::Palette4 ? 4 : 8;
        palette(bits);
        f.pixels = uncompressedPixels(c.side, bits, random);
        break;
    }
    case Kind::Rle8:
        palette(8);
        f.compression = bmpfix::kRle8;
        f.pixels = rle8Stream(c.side, random);
        break;
    case Kind::Rgb565:
        f.bitCount = 16;
        f.compression = bmpfix::kBitFields;
        f.masks = {0xf800, 0x07e0, 0x001f};
        f.pixels = uncompressedPixels(c.side, 16, random);
        break;
    case Kind::Bgr24:
        f.bitCount = 24;
        f.pixels = uncompressedPixels(c.side, 24, random);
        break;
    case Kind::Bgrx32:
        f.bitCount = 32;
        f.pixels = uncompressedPixels(c.side, 32, random);
        break;
    case Kind::Rgba32Masks:
        f.headerSize = bmpfix::kV4;
        f.bitCount = 32;
        f.compression = bmpfix::kBitFields;
        // Red, green, blue and alpha, with alpha in the lowest byte; the fourth mask goes with the
        // V4 header, which has a field for it.
        f.masks = {0xff000000, 0x00ff0000, 0x0000ff00, 0x000000ff};
        f.pixels = uncompressedPixels(c.side, 32, random);
        break;
    }
    return QByteArray::fromStdString(f.bytes());
}

const QByteArray &fileOf(const Case &c)
{
    // The library may call a benchmark function several times while it settles the iteration
    // count, so the file is kept rather than rebuilt. References into a std::map survive later
    // insertions, so those handed out stay valid.
    static std::map<std::string, QByteArray> files;
    auto it = files.find(c.name);
    if (it == files.end())
        it = files.emplace(c.name, makeFile(c)).first;
    return it->second;
}

std::int64_t pixelsOf(const Case &c) { return std::int64_t(c.side) * c.side; }

// The view passes the bytes without a copy. The picture is destroyed inside the loop, so freeing
// it is part of the time, as it is for the other readers.
void BM_Vellora(benchmark::State &state, const Case &c)
{
    const QByteArray &bytes = fileOf(c);
    for (auto _ : state) {
        platform::Picture image =
            platform::decodeBmp(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        benchmark::DoNotOptimize(image);
    }
    state.SetItemsProcessed(state.iterations() * pixelsOf(c));
}

void BM_Qt(benchmark::State &state, const Case &c)
{
    const QByteArray &bytes = fileOf(c);
    for (auto _ : state) {
        QImage image;
        if (!image.loadFromData(bytes, "BMP")) {
            // After SkipWithError() the loop has to be left by hand. The run is marked as an
            // error, which keeps it out of the reporter's times.
            state.SkipWithError("Qt cannot read this kind");
            break;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * pixelsOf(c));
}

// Qt reads 1- to 8-bit files into an indexed picture; this row shows the cost
// of the same 32-bit result the other readers give.
void BM_QtToRgb32(benchmark::State &state, const Case &c)
{
    const QByteArray &bytes = fileOf(c);
    for (auto _ : state) {
        QImage image;
        if (!image.loadFromData(bytes, "BMP")) {
            state.SkipWithError("Qt cannot read this kind");
            break;
        }
        image.convertTo(QImage::Format_RGB32);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * pixelsOf(c));
}

void BM_Stb(benchmark::State &state, const Case &c)
{
    const QByteArray &bytes = fileOf(c);
    for (auto _ : state) {
        int w = 0, h = 0, n = 0;
        // The final 4 asks for four channels whatever the file holds; n only receives the file's
        // own count.
        stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()),
                                                int(bytes.size()), &w, &h, &n, 4);
        if (pixels == nullptr) {
            state.SkipWithError("stb_image cannot read this kind");
            break;
        }
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    state.SetItemsProcessed(state.iterations() * pixelsOf(c));
}

// Prints as the console does and keeps each benchmark's time per iteration.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Aggregate rows are passed over, and with repetitions the last one's time stands. The
    // accumulated time is in seconds whatever unit the console shows.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                seconds[run.run_name.function_name] = run.real_accumulated_time / double(run.iterations);
    }

    std::map<std::string, double> seconds;
};

void printSpeedSummary(const CollectingReporter &reporter)
{
    std::printf("\n%-18s %10s %10s %10s %10s %14s\n", "kind", "ours ms", "Qt32 ms", "stb ms", "Qt ms",
                "faster peer/us");
    for (const Case &c : cases()) {
        const auto time = [&](const char *reader) {
            const auto it = reporter.seconds.find(std::string(reader) + "/" + c.name);
            // Zero stands for a reader that was filtered out or failed.
            return it == reporter.seconds.end() ? 0.0 : it->second;
        };
        const double ours = time("Vellora"), qt32 = time("QtToRgb32"), stb = time("Stb"), qt = time("Qt");
        if (ours == 0)
            continue; // not run
        // The smaller of the times that exist: with ours at 1 ms, Qt32 at 3 and stb at 2, the row
        // shows 2.00. Qt's unconverted time is printed but not compared. With neither peer
        // measured the ratio prints as 0.
        double peer = 0;
        for (const double t : {qt32, stb})
            if (t > 0)
                peer = peer > 0 ? std::min(peer, t) : t;
        std::printf("%-18s %10.3f %10.3f %10.3f %10.3f %14.2f%s\n", c.name.c_str(), ours * 1e3, qt32 * 1e3,
                    stb * 1e3, qt * 1e3, ours > 0 ? peer / ours : 0.0, c.goal ? "  (goal >= 1.5)" : "");
    }
}

void printWholeReadMemory()
{
    constexpr int kSide = 8192;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("whole.bmp"));
    {
        // The inner block closes the file, which flushes it, and frees the buffers used to build
        // it before the read is measured.
        bmpfix::BmpFile f;
        f.width = kSide;
        f.height = kSide;
        QRandomGenerator random(8192);
        f.pixels = uncompressedPixels(kSide, 24, random);
        QFile file(path);
        const QByteArray bytes = QByteArray::fromStdString(f.bytes());
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return;
    }
    const long growth = bench::peakGrowthKiB("readBmpFile", [&] {
        const platform::Picture image = platform::readBmpFile(path.toStdString());
        benchmark::DoNotOptimize(image);
    });
    // Four bytes a pixel, in KiB: 8192 * 8192 * 4 / 1024 = 262144.
    const double picture = double(kSide) * kSide * 4 / 1024;
    std::printf("\nreadBmpFile of an 8192^2 24-bit file: peak growth %ld KiB, %.3f x the picture's "
                "%.0f KiB (goal <= 1.1)\n",
                growth, double(growth) / picture, picture);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    for (const Case &c : cases()) {
        // Wall time, not processor time, sets the iteration count and the rates.
        const auto add = [&](const char *reader, void (*run)(benchmark::State &, const Case &)) {
            benchmark::RegisterBenchmark((std::string(reader) + "/" + c.name).c_str(), run, c)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        };
        add("Vellora", BM_Vellora);
        add("Qt", BM_Qt);
        add("QtToRgb32", BM_QtToRgb32);
        add("Stb", BM_Stb);
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSpeedSummary(reporter);
    printWholeReadMemory();
    benchmark::Shutdown();
    return 0;
}
