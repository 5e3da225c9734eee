// Whole cards drawn by BuildPicMessage, each next to its memory-bandwidth
// floor: the time to allocate and fill the card's three W x H 32-bit bitmaps
// once (the card and the body painter's two layers), which no drawing of
// that card can beat. Auto-fit's measuring of the body is timed on its own
// as well, with the call the card makes for it. A summary after the run
// gives each card's ratio to its floor and how auto-fit grows with the
// body's length (goal: the 10x body at most 12x the 1x body).

#include "CardDefaults.h"
#include "DrawPicMessage.h"
#include "bmp.h"
#include "graphics.h"

#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A body of `lines` lines of mixed Chinese and Latin text; every third line
// is long enough to wrap on a card 400 pixels wide.
std::string body(int lines)
{
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += "第" + std::to_string(i) + "行：今天天气很好，我们去公园散步。";
        if (i % 3 == 0)
            text += " The quick brown fox jumps over the lazy dog, twice over, 再来一次！";
        text += "\r\n";
    }
    return text;
}

// A 94 x 94 avatar like the default one, written once for the whole run.
QString writeAvatar(const QTemporaryDir &dir)
{
    QImage face(94, 94, QImage::Format_RGB32);
    for (int y = 0; y < face.height(); ++y)
        for (int x = 0; x < face.width(); ++x)
            face.setPixel(x, y, qRgb(x * 2, y * 2, 128));
    const QString path = dir.filePath(CardDefaults::kAvatarFileName);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(platform::encodeBmp(face)) < 0)
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return path;
}

TPicMSG defaultCard(const QString &avatar)
{
    return CardDefaults::message(avatar.toStdString());
}

struct CardCase {
    std::string name;
    TPicMSG msg;
    bool autoFit;
};

// A fixed time, so that every draw paints the same date line.
const QDateTime kShownTime = QDateTime::fromString("2024-05-01 12:34:56", "yyyy-MM-dd HH:mm:ss");

void drawCard(benchmark::State &state, const CardCase &c)
{
    for (auto _ : state) {
        platform::Bitmap card = BuildPicMessage(c.msg, c.autoFit, kShownTime);
        benchmark::DoNotOptimize(card.image().constBits());
    }
}

// Auto-fit's measuring of the body alone: the body font, the text wrapped
// from x 10 to the card's width less 10, its top at y 62, nothing drawn.
void measureBody(benchmark::State &state, const CardCase &c, int cardWidth)
{
    platform::Bitmap bitmap;
    platform::Canvas &canvas = bitmap.canvas();
    canvas.font().setName(c.msg.FontName);
    canvas.font().setSize(10);
    for (auto _ : state) {
        platform::Rect box{10, 62, cardWidth - 10, 0};
        platform::DrawTextA(canvas, c.msg.Content, box,
                            platform::DT_CALCRECT | platform::DT_WORDBREAK);
        benchmark::DoNotOptimize(box);
    }
}

void fillFloor(benchmark::State &state, int width, int height)
{
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            QImage bitmap(width, height, QImage::Format_RGB32);
            bitmap.fill(0xffffffffu);
            benchmark::DoNotOptimize(bitmap.constBits());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * 3 * std::int64_t(width) * height * 4);
}

// Prints as the console does and keeps each benchmark's time per iteration
// for the summary: the median when the run is repeated.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            const std::string &name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && !fromMedian_.contains(name))
                seconds[name] = run.real_accumulated_time / double(run.iterations);
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds[name] = run.GetAdjustedRealTime() /
                                benchmark::GetTimeUnitMultiplier(run.time_unit);
                fromMedian_.insert(name);
            }
        }
    }

    std::map<std::string, double> seconds;

private:
    std::set<std::string> fromMedian_;
};

void printRatio(const CollectingReporter &reporter, const char *what, const std::string &num,
                const std::string &den, const char *goal)
{
    const auto a = reporter.seconds.find(num);
    const auto b = reporter.seconds.find(den);
    if (a != reporter.seconds.end() && b != reporter.seconds.end())
        std::printf("%s: %.2f%s\n", what, a->second / b->second, goal);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    QTemporaryDir dir;
    const QString avatar = writeAvatar(dir);

    std::vector<CardCase> cases;
    cases.push_back({"DefaultCard", defaultCard(avatar), true});
    CardCase big{"Card4000x3000Body5000Lines", defaultCard(avatar), false};
    big.msg.ImageWidth = 4000;
    big.msg.ImageHeight = 3000;
    big.msg.Content = body(5000);
    cases.push_back(big);
    for (const int times : {1, 10}) {
        CardCase fit{"AutoFitCard" + std::to_string(times) + "x", defaultCard(avatar), true};
        fit.msg.Content = body(100 * times);
        cases.push_back(fit);
    }

    // Each card's size is known only once it is drawn (auto-fit), and its
    // floor fills bitmaps of that size.
    for (const CardCase &c : cases) {
        const platform::Bitmap card = BuildPicMessage(c.msg, c.autoFit, kShownTime);
        const int w = card.width();
        const int h = card.height();
        benchmark::RegisterBenchmark(c.name.c_str(), drawCard, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Floor" + c.name).c_str(), fillFloor, w, h)
            ->Unit(benchmark::kMillisecond);
        if (c.autoFit && c.name != "DefaultCard")
            benchmark::RegisterBenchmark(("MeasureBodyOf" + c.name).c_str(), measureBody, c, w)
                ->Unit(benchmark::kMillisecond);
        std::printf("%-28s %5d x %-6d pixels\n", c.name.c_str(), w, h);
    }

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-28s %12s %12s %10s\n", "card", "ms", "floor ms", "x floor");
    for (const CardCase &c : cases) {
        const auto card = reporter.seconds.find(c.name);
        const auto floor = reporter.seconds.find("Floor" + c.name);
        if (card == reporter.seconds.end() || floor == reporter.seconds.end())
            continue;
        std::printf("%-28s %12.3f %12.3f %10.1f\n", c.name.c_str(), card->second * 1e3,
                    floor->second * 1e3, card->second / floor->second);
    }
    std::printf("\n");
    printRatio(reporter, "auto-fit measuring, body 10x / 1x", "MeasureBodyOfAutoFitCard10x",
               "MeasureBodyOfAutoFitCard1x", " (goal <= 12)");
    printRatio(reporter, "auto-fit card, body 10x / 1x", "AutoFitCard10x", "AutoFitCard1x",
               " (goal <= 12)");
    printRatio(reporter, "its floor, body 10x / 1x", "FloorAutoFitCard10x", "FloorAutoFitCard1x",
               "");
    benchmark::Shutdown();
    return 0;
}
