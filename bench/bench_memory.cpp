// Peak memory of the two big jobs whose memory the program bounds: measuring
// a big body (laid out in pieces) and writing a big card (encoded a few rows
// at a time). Each run reports, beside its time, the process's peak resident
// size during the job ("peak_MiB") and how far that peak rose above what the
// process held when the job began ("added_MiB"). The peak is reset before
// each job (/proc/self/clear_refs), so runs do not see each other's.

#include "graphics/graphics.h"
#include "codec/image_file.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

using platform::Bitmap;
using platform::Rect;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
double statusMiB(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
    }
    return 0;
}

// Starts a new peak: from here VmHWM is the largest resident size since.
void resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Measures the peak around `job` into the state's counters.
template <typename Job>
void measurePeak(benchmark::State &state, Job &&job)
{
    double peak = 0;
    double added = 0;
    for (auto _ : state) {
        resetPeak();
        const double before = statusMiB("VmRSS");
        job();
        const double high = statusMiB("VmHWM");
        peak = std::max(peak, high);
        added = std::max(added, high - before);
    }
    state.counters["peak_MiB"] = peak;
    state.counters["added_MiB"] = added;
}

// One paragraph of `bytes` bytes of Latin and Chinese words, no line break:
// the hardest body to lay out, as nothing cuts it into smaller pieces.
std::string paragraph(std::size_t bytes)
{
    const char *words[] = {"hello ", "签名", "文本内容 ", "card, ", "lorem ", "测试", "12345 "};
    std::string text;
    text.reserve(bytes + 16);
    for (unsigned i = 0; text.size() < bytes; i = i * 1103515245u + 12345u)
        text += words[(i >> 16) % std::size(words)];
    text.resize(bytes);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0)
        text.pop_back();
    return text;
}

// Auto-fit measuring of a body of range(0) MiB in a card 345 pixels wide.
void BM_MeasureBigBody(benchmark::State &state)
{
    const std::string text = paragraph(std::size_t(state.range(0)) << 20);
    Bitmap bitmap;
    bitmap.setWidth(1);
    bitmap.setHeight(1);
    bitmap.canvas().font().setName("宋体");
    bitmap.canvas().font().setSize(10);
    measurePeak(state, [&] {
        Rect box{10, 62, 335, 0};
        benchmark::DoNotOptimize(platform::DrawTextA(
            bitmap.canvas(), text, box, platform::DT_CALCRECT | platform::DT_WORDBREAK));
    });
    state.SetBytesProcessed(state.iterations() * state.range(0) << 20);
}
BENCHMARK(BM_MeasureBigBody)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(2);

// Writing an 8000 x 8000 card (244 MiB of pixels) as BMP (range(0) 0) or
// PNG (1) to a file: the encoder should add little to the picture.
void BM_WriteBigCard(benchmark::State &state)
{
    Bitmap card;
    card.setWidth(8000);
    card.setHeight(8000);
    Rect box{10, 10, 7990, 7990};
    card.canvas().font().setName("宋体");
    card.canvas().font().setSize(10);
    platform::DrawTextA(card.canvas(), paragraph(200000), box, platform::DT_WORDBREAK);
    const bool png = state.range(0) == 1;
    char name[] = "/tmp/bench-memory-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    measurePeak(state, [&] {
        platform::writeImageFile(name, card.image(),
                                 png ? platform::ImageFileFormat::Png : platform::ImageFileFormat::Bmp);
    });
    ::unlink(name);
    state.SetLabel(png ? "PNG" : "BMP");
}
BENCHMARK(BM_WriteBigCard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
