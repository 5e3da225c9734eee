// PNG encoding of cards: the program's encoder (imageFileContent) next to
// the toolkit's PNG writer that the save command used before it, on cards
// drawn by the engine: the default card, the same at scale 2, and a
// 1000 x 700 card with a long body. Each reports its file's bytes and
// bytes_vs_toolkit (goal: at most 1.10); the program's speed_vs_toolkit
// (goal: at least 3).

#include "engine/DrawPicMessage.h"
#include "codec/bmp.h"
#include "codec/image_file.h"
#include "qt_picture.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>

#include <chrono>
#include <map>
#include <string>

namespace {

// Encodes the same cards with the program's PNG encoder and with Qt's QImageWriter, and reports
// file size and speed of one against the other. main writes a flat-coloured avatar to a temporary
// folder, draws each card once, and registers two benchmarks per card, the toolkit's first. That
// order matters: the toolkit's run leaves its seconds and bytes in two maps under the card's name,
// and the program's run reads them to form its ratios. The program's output goes to a sink that
// only counts bytes.
class CountingSink final : public platform::ByteSink {
public:
    void write(const char *, std::size_t size) override { bytes += size; }
    std::size_t bytes = 0;
};

struct Case {
    const char *name;
    platform::Picture card;
    QImage toolkitCard;  // the same pixels for the toolkit's writer
};

// Seconds per encode, keyed by Case::name. The library may call a benchmark several times while it
// settles the iteration count, and each call overwrites the entry, so the last one stands.
std::map<std::string, double> toolkitSeconds;
std::map<std::string, double> toolkitBytes;

std::string avatar;

platform::Picture drawCard(int width, int height, bool fit, double scale, std::string body)
{
    TPicMSG msg;
    msg.HeadFile = avatar;
    msg.ImageWidth = width;
    msg.ImageHeight = height;
    msg.NickName = "QENTO 签名";
    msg.Signature = "人生总是起起伏伏，曲曲折折，但是未来终究是好的！";
    msg.Content = std::move(body);
    msg.FontName = "宋体";
    // The fixed time keeps the drawn date the same from run to run, so byte counts can be
    // compared.
    return BuildPicMessage(msg, fit, platform::LocalTime{2024, 5, 1, 12, 34, 56}, scale).takePicture();
}

void BM_ToolkitPng(benchmark::State &state, const Case &c)
{
    QByteArray bytes;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Emptied each round, so the size read after the loop is that of one file.
        bytes.clear();
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        benchmark::DoNotOptimize(writer.write(c.toolkitCard));
    }
    toolkitSeconds[c.name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                             double(state.iterations());
    toolkitBytes[c.name] = double(bytes.size());
    state.counters["bytes"] = double(bytes.size());
}

void BM_ProgramPng(benchmark::State &state, const Case &c)
{
    CountingSink sink;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Without this reset the count would add up over all iterations.
        sink.bytes = 0;
        platform::imageFileContent(c.card, platform::ImageFileFormat::Png).produce(sink);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           double(state.iterations());
    state.counters["bytes"] = double(sink.bytes);
    // A filter can leave the toolkit's run out; the ratios are then skipped, as operator[] would
    // insert a zero to divide by.
    if (toolkitBytes.contains(c.name)) {
        state.counters["bytes_vs_toolkit"] = double(sink.bytes) / toolkitBytes[c.name];
        // Time over time, so higher is faster: 30 ms against 10 ms gives 3.
        state.counters["speed_vs_toolkit"] = toolkitSeconds[c.name] / seconds;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before QGuiApplication is constructed, which picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QTemporaryDir dir;
    QImage face(94, 94, QImage::Format_RGB32);
    face.fill(qRgb(40, 120, 200));
    avatar = dir.filePath("face.bmp").toStdString();
    QFile file(dir.filePath("face.bmp"));
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(platform::encodeBmp(testing_support::fromQImage(face)))) <= 0)
        return 1;
    // Flushes the buffered bytes, so the file is complete before the cards are drawn with its
    // path.
    file.close();
    std::string longBody;
    for (int i = 0; i < 60; ++i)
        longBody += "第" + std::to_string(i) + "行 a line of the body text, long enough to wrap\r\n";
    const auto both = [](const char *name, platform::Picture card) {
        // Converted before the move below empties card.
        QImage toolkitCard = testing_support::toQImage(card);
        return Case{name, std::move(card), std::move(toolkitCard)};
    };
    static const Case cases[] = {
        both("DefaultCard", drawCard(0, 0, true, 1, "欢迎大家访问我的博客\r\nhttps://blog.example.com/qento\r\n")),
        both("DefaultCardAtScale2", drawCard(0, 0, true, 2, "欢迎大家访问我的博客\r\nhttps://blog.example.com/qento\r\n")),
        both("Card1000x700LongBody", drawCard(1000, 700, false, 1, longBody)),
    };
    for (const Case &c : cases) {
        benchmark::RegisterBenchmark((std::string("BM_ToolkitPng/") + c.name).c_str(), BM_ToolkitPng, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_ProgramPng/") + c.name).c_str(), BM_ProgramPng, c)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
