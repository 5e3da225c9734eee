// Decoding speed of the BMP reader, side by side with Qt's own BMP reader
// and stb_image on the same bytes: 4096 x 4096 pictures in each common
// kind. Figures are in pixels per second (items_per_second).
#include "bmp.h"
#include "bmp_fixtures.h"
#include "errors.h"

#include <QImage>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>
#include <stb/stb_image.h>

#include <map>

namespace {

constexpr int kSide = 4096;
constexpr std::int64_t kPixels = std::int64_t(kSide) * kSide;

enum class Kind { Palette8, Rgb565, Bgr24, Bgrx32, Rle8 };

// Row data with some structure, as pictures have, without being trivial.
QByteArray uncompressedPixels(int bytesPerPixel, QRandomGenerator &random)
{
    const qsizetype stride = (qsizetype(kSide) * bytesPerPixel + 3) / 4 * 4;
    QByteArray pixels(stride * kSide, Qt::Uninitialized);
    auto *p = reinterpret_cast<quint32 *>(pixels.data());
    for (qsizetype i = 0; i < pixels.size() / 4; ++i)
        p[i] = random.generate();
    return pixels;
}

// An RLE8 stream of runs of 1 to 32 pixels mixed with absolute runs, each row
// ended by an end-of-line code.
QByteArray rle8Stream(QRandomGenerator &random)
{
    QByteArray out;
    out.reserve(qsizetype(kPixels));
    for (int y = 0; y < kSide; ++y) {
        int x = 0;
        while (x < kSide) {
            const int left = kSide - x;
            if (random.bounded(4) == 0 && left >= 3) {
                const int n = std::min(left, 3 + int(random.bounded(20)));
                out.append(char(0)).append(char(n));
                for (int i = 0; i < n; ++i)
                    out.append(char(random.bounded(256)));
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
    out.append(char(0)).append(char(1));
    return out;
}

QByteArray makeFile(Kind kind)
{
    QRandomGenerator random(4096);
    bmpfix::BmpFile f;
    f.width = kSide;
    f.height = kSide;
    switch (kind) {
    case Kind::Palette8:
    case Kind::Rle8:
        f.bitCount = 8;
        for (int i = 0; i < 256; ++i)
            f.colours.push_back(0xff000000 | random.bounded(0x1000000u));
        if (kind == Kind::Rle8) {
            f.compression = bmpfix::kRle8;
            f.pixels = rle8Stream(random);
        } else {
            f.pixels = uncompressedPixels(1, random);
        }
        break;
    case Kind::Rgb565:
        f.bitCount = 16;
        f.compression = bmpfix::kBitFields;
        f.masks = {0xf800, 0x07e0, 0x001f};
        f.pixels = uncompressedPixels(2, random);
        break;
    case Kind::Bgr24:
        f.bitCount = 24;
        f.pixels = uncompressedPixels(3, random);
        break;
    case Kind::Bgrx32:
        f.bitCount = 32;
        f.pixels = uncompressedPixels(4, random);
        break;
    }
    return f.bytes();
}

const QByteArray &fileOf(Kind kind)
{
    static std::map<Kind, QByteArray> files;
    auto it = files.find(kind);
    if (it == files.end())
        it = files.emplace(kind, makeFile(kind)).first;
    return it->second;
}

void BM_Vellora(benchmark::State &state, Kind kind)
{
    const QByteArray &bytes = fileOf(kind);
    for (auto _ : state) {
        QImage image = platform::decodeBmp(bytes);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void BM_Qt(benchmark::State &state, Kind kind)
{
    const QByteArray &bytes = fileOf(kind);
    for (auto _ : state) {
        QImage image;
        if (!image.loadFromData(bytes, "BMP")) {
            state.SkipWithError("Qt cannot read this kind");
            break;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

// Qt reads 1- to 8-bit files into an indexed picture; this row shows the cost
// of the same 32-bit result the other readers give.
void BM_QtToRgb32(benchmark::State &state, Kind kind)
{
    const QByteArray &bytes = fileOf(kind);
    for (auto _ : state) {
        QImage image;
        if (!image.loadFromData(bytes, "BMP")) {
            state.SkipWithError("Qt cannot read this kind");
            break;
        }
        image.convertTo(QImage::Format_RGB32);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void BM_Stb(benchmark::State &state, Kind kind)
{
    const QByteArray &bytes = fileOf(kind);
    for (auto _ : state) {
        int w = 0, h = 0, n = 0;
        stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()),
                                                int(bytes.size()), &w, &h, &n, 4);
        if (pixels == nullptr) {
            state.SkipWithError("stb_image cannot read this kind");
            break;
        }
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

#define VELLORA_BMP_BENCH(kind)                                                                    \
    BENCHMARK_CAPTURE(BM_Vellora, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK_CAPTURE(BM_Qt, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime();      \
    BENCHMARK_CAPTURE(BM_Stb, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime()

VELLORA_BMP_BENCH(Palette8);
BENCHMARK_CAPTURE(BM_QtToRgb32, Palette8, Kind::Palette8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_QtToRgb32, Rle8, Kind::Rle8)->Unit(benchmark::kMillisecond)->UseRealTime();
VELLORA_BMP_BENCH(Rgb565);
VELLORA_BMP_BENCH(Bgr24);
VELLORA_BMP_BENCH(Bgrx32);
VELLORA_BMP_BENCH(Rle8);

} // namespace

BENCHMARK_MAIN();
