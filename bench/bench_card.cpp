// Whole cards drawn by BuildPicMessage, each next to its memory-bandwidth
// floor: the time to allocate and fill one W x H 32-bit bitmap, the card
// itself, which no drawing of that card can beat. Auto-fit's measuring of
// the body is timed on its own as well, with the call the card makes for
// it. A summary after the run gives each card's ratio to its floor, how
// auto-fit grows with the body's length (goal: the 10x body at most 11x the
// 1x body), what the default card costs at scale 2 (goal: at most 4.5x
// the card at 1), what an emoji-heavy card costs next to a Latin one of the
// same size (goal: at most 1.5x), and how the rate of mixed-script cards
// grows from one drawing thread to eight (goal: at least 0.8 of 8x).
//
// Then, in a process of its own, the peak memory of a big auto-fit card next
// to the size of its bitmap (goal: at most 1.3 bitmaps over the process's
// base).

#include "engine/CardDefaults.h"
#include "engine/DrawPicMessage.h"
#include "codec/bmp.h"
#include "graphics/graphics.h"
#include "peak_memory.h"
#include "qt_picture.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(platform::encodeBmp(testing_support::fromQImage(face)))) < 0)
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
    double scale = 1;
};

// A fixed time, so that every draw paints the same date line.
const platform::LocalTime kShownTime{2024, 5, 1, 12, 34, 56};

void drawCard(benchmark::State &state, const CardCase &c)
{
    for (auto _ : state) {
        platform::Bitmap card = BuildPicMessage(c.msg, c.autoFit, kShownTime, c.scale);
        benchmark::DoNotOptimize(card.image());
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
        QImage bitmap(width, height, QImage::Format_RGB32);
        bitmap.fill(0xffffffffu);
        benchmark::DoNotOptimize(bitmap.constBits());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(width) * height * 4);
}

// --- Ratios from interleaved pairs --------------------------------------------

// The thread's processor time for one draw of `c`, in seconds.
double drawSeconds(const CardCase &c)
{
    timespec begin{};
    timespec end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
    platform::Bitmap card = BuildPicMessage(c.msg, c.autoFit, kShownTime, c.scale);
    benchmark::DoNotOptimize(card.image());
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return double(end.tv_sec - begin.tv_sec) + double(end.tv_nsec - begin.tv_nsec) * 1e-9;
}

// The median over `pairs` pairs of (time of `num`) / (time of `den`), each
// pair drawn one right after the other so that both meet the same load on a
// shared machine; each time is the best of `draws` draws.
void printPairedRatio(const char *what, const CardCase &num, const CardCase &den, const char *goal,
                      int pairs = 21, int draws = 3)
{
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
        double a = 1e9;
        double b = 1e9;
        for (int k = 0; k < draws; ++k) {
            a = std::min(a, drawSeconds(num));
            b = std::min(b, drawSeconds(den));
        }
        ratios.push_back(a / b);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s, median of %d interleaved pairs: %.2f (range %.2f to %.2f)%s\n", what, pairs,
                ratios[ratios.size() / 2], ratios.front(), ratios.back(), goal);
}

// --- Emoji and many scripts ---------------------------------------------------

// A body of `lines` lines, each `sample` with its number.
std::string linesOf(const char *sample, int lines)
{
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += std::to_string(i) + " " + sample + "\r\n";
    return text;
}

// Fixed-size cards with the same number of body lines: Latin, emoji-heavy
// and in many scripts at once.
CardCase fixedCard(const QString &avatar, const char *name, std::string content)
{
    CardCase c{name, defaultCard(avatar), false};
    c.msg.ImageWidth = 400;
    c.msg.ImageHeight = 300;
    c.msg.Content = std::move(content);
    return c;
}

const char kLatinLine[] = "Today the weather is fine, we walk in the park.";
const char kEmojiLine[] = "今天 😀👍🏽 心情 🎉🎂 很好 ❤️ 🇨🇳 👨‍👩‍👧 🚀✨";
const char kScriptsLine[] =
    "Crème Καλημέρα Привет こんにちは 안녕 สวัสดี नमस्ते សួស្តី مرحبا שלום 😀";

// Cards a second when `threads` threads each draw `perThread` copies of `c`
// at once, from a standing start of the whole process's faces.
double cardsPerSecond(const CardCase &c, int threads, int perThread)
{
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                platform::Bitmap card = BuildPicMessage(c.msg, c.autoFit, kShownTime, c.scale);
                benchmark::DoNotOptimize(card.image());
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return double(threads) * perThread / seconds;
}

// Drawing threads share no lock on a card's way: 8 threads draw mixed-script
// cards at (nearly) 8 times the rate of one (goal: at least 0.8 of it).
void reportThreadScaling(const CardCase &c)
{
    cardsPerSecond(c, 8, 5);  // every thread's faces loaded once
    const double one = cardsPerSecond(c, 1, 200);
    const double two = cardsPerSecond(c, 2, 200);
    const double four = cardsPerSecond(c, 4, 200);
    const double eight = cardsPerSecond(c, 8, 200);
    std::printf("mixed-script cards: 1 thread %.0f cards/s, 2: %.0f, 4: %.0f, 8 threads %.0f "
                "cards/s: %.2f of 8 times (goal >= 0.8)\n",
                one, two, four, eight, eight / (8 * one));
}

// --- Peak memory of a big card ------------------------------------------------

constexpr char kPeakMemoryFlag[] = "--peak-memory-of-a-big-card";

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes; 0 when missing.
std::int64_t statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

// Starts the peak resident memory (VmHWM) over from what is resident now.
void resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// The body of the big card: enough lines for an auto-fit card of about
// 345 x 216,000 pixels (some 300 MB), one card's worth of the cap.
std::string bigBody() { return body(9000); }

// Run in a fresh process: draws a small card first, so that fonts and the
// text engine are loaded into the base, then the big card, and prints the
// base, the peak while drawing it and the card's bitmap size in bytes.
int measureBigCard(const QString &avatar)
{
    TPicMSG small = defaultCard(avatar);
    BuildPicMessage(small, true, kShownTime);
    resetPeakResident();
    const std::int64_t base = statusBytes("VmRSS");
    TPicMSG big = defaultCard(avatar);
    big.Content = bigBody();
    big.NickName = "Q";
    const platform::Bitmap card = BuildPicMessage(big, true, kShownTime);
    const std::int64_t peak = statusBytes("VmHWM");
    std::printf("%d %d %lld %lld %lld\n", card.width(), card.height(), static_cast<long long>(base),
                static_cast<long long>(peak),
                static_cast<long long>(card.image().byteCount()));
    return 0;
}

void reportBigCardPeak(const char *self)
{
    QProcess child;
    child.start(QString::fromLocal8Bit(self), {QString::fromLatin1(kPeakMemoryFlag)});
    if (!child.waitForFinished(600000) || child.exitCode() != 0) {
        std::printf("big card's peak memory: not measured\n");
        return;
    }
    int width = 0;
    int height = 0;
    long long base = 0;
    long long peak = 0;
    long long bitmap = 0;
    if (std::sscanf(child.readAllStandardOutput().constData(), "%d %d %lld %lld %lld", &width,
                    &height, &base, &peak, &bitmap) != 5 || bitmap <= 0) {
        std::printf("big card's peak memory: not measured\n");
        return;
    }
    const double mib = 1024.0 * 1024.0;
    std::printf("big auto-fit card %d x %d: bitmap %.0f MiB, base %.0f MiB, peak %.0f MiB; "
                "peak over base: %.2f bitmaps (goal <= 1.3)\n",
                width, height, double(bitmap) / mib, double(base) / mib, double(peak) / mib,
                double(peak - base) / double(bitmap));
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

// --- Avatars of every size -------------------------------------------------
//
// The default card drawn with avatars that cost what the tile needs, not
// what the file holds: next to the 94 x 94 BMP card, an 8192 x 8192 24-bit
// BMP (goal: within 1.5x the time and 4 MiB the peak memory), a 120-byte
// RLE4 file declaring 16384 x 16384 (goal: within 4 MiB) and a 6000 x 4000
// JPEG (goal: within 3x the time). Peak memory is measured honestly: each
// card is drawn once in a forked child, whose peak resident size
// (getrusage's ru_maxrss) less its size at the start is what the draw took.

struct AvatarCase {
    std::string name;
    QString path;
};

QString writeFile(const QTemporaryDir &dir, const char *name, const QByteArray &bytes)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return path;
}

// A picture with detail everywhere, so that no codec finds it trivial.
QImage detailedPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = qRgb((x * 7 + y) & 255, (y * 5 - x) & 255, ((x ^ y) * 3) & 255);
    }
    return image;
}

// A 24-bit bottom-up BMP file, written a row at a time: the whole file is
// never held.
QString writeLargeBmp(const QTemporaryDir &dir, int side)
{
    const QString path = dir.filePath(QStringLiteral("large.bmp"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return path;
    const qint64 stride = (qint64(side) * 3 + 3) / 4 * 4;
    QByteArray header(54, '\0');
    const auto put32 = [&](int at, quint32 v) { qToLittleEndian<quint32>(v, header.data() + at); };
    header[0] = 'B';
    header[1] = 'M';
    put32(2, quint32(54 + stride * side));
    put32(10, 54);
    put32(14, 40);
    put32(18, quint32(side));
    put32(22, quint32(side));
    qToLittleEndian<quint16>(1, header.data() + 26);
    qToLittleEndian<quint16>(24, header.data() + 28);
    file.write(header);
    QByteArray row(stride, '\0');
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            row[3 * x] = char((x * 7 + y) & 255);
            row[3 * x + 1] = char((y * 5 - x) & 255);
            row[3 * x + 2] = char((x ^ y) & 255);
        }
        file.write(row);
    }
    return path;
}

// 120 bytes: headers, a 16-colour table and a stream that ends at once, for
// a picture of 16384 x 16384 pixels.
QByteArray tinyRle4File()
{
    QByteArray bytes(14 + 40 + 64, '\0');
    const auto put32 = [&](int at, quint32 v) { qToLittleEndian<quint32>(v, bytes.data() + at); };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, 120);
    put32(10, 14 + 40 + 64);
    put32(14, 40);
    put32(18, 16384);
    put32(22, 16384);
    qToLittleEndian<quint16>(1, bytes.data() + 26);
    qToLittleEndian<quint16>(4, bytes.data() + 28);
    put32(30, 2); // RLE4
    bytes.append(char(0)).append(char(1)); // end of bitmap
    return bytes;
}

std::vector<AvatarCase> writeAvatars(const QTemporaryDir &dir, const QString &face94)
{
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(90);
        writer.write(detailedPicture(6000, 4000));
    }
    return {
        {"AvatarBmp94", face94},
        {"AvatarBmp8192", writeLargeBmp(dir, 8192)},
        {"AvatarRle4Declaring16384", writeFile(dir, "tiny-rle4.bmp", tinyRle4File())},
        {"AvatarJpeg6000x4000", writeFile(dir, "photo.jpg", jpeg)},
    };
}

TPicMSG cardWithAvatar(const AvatarCase &avatar)
{
    return CardDefaults::message(avatar.path.toStdString());
}

void drawAvatarCard(benchmark::State &state, const AvatarCase &avatar)
{
    const TPicMSG msg = cardWithAvatar(avatar);
    for (auto _ : state) {
        platform::Bitmap card = BuildPicMessage(msg, true, kShownTime);
        benchmark::DoNotOptimize(card.image());
    }
}

void registerAvatarBenchmarks(const std::vector<AvatarCase> &avatars)
{
    for (const AvatarCase &avatar : avatars) {
        // Once before timing: fonts and readers are set up for good.
        benchmark::DoNotOptimize(BuildPicMessage(cardWithAvatar(avatar), true, kShownTime).width());
        benchmark::RegisterBenchmark(("Card" + avatar.name).c_str(), drawAvatarCard, avatar)
            ->Unit(benchmark::kMillisecond);
    }
}

void printAvatarSummary(const CollectingReporter &reporter, const std::vector<AvatarCase> &avatars)
{
    std::printf("\n%-28s %12s %16s\n", "avatar card", "ms", "peak growth KiB");
    std::map<std::string, long> growth;
    for (const AvatarCase &avatar : avatars) {
        const TPicMSG msg = cardWithAvatar(avatar);
        growth[avatar.name] = bench::peakGrowthKiB(avatar.name.c_str(), [&] {
            const platform::Bitmap card = BuildPicMessage(msg, true, kShownTime);
            benchmark::DoNotOptimize(card.image());
        });
        const auto time = reporter.seconds.find("Card" + avatar.name);
        std::printf("%-28s %12.3f %16ld\n", avatar.name.c_str(),
                    time == reporter.seconds.end() ? 0.0 : time->second * 1e3, growth[avatar.name]);
    }
    printRatio(reporter, "8192^2 BMP card / 94^2 BMP card, time", "CardAvatarBmp8192", "CardAvatarBmp94",
               " (goal <= 1.5)");
    printRatio(reporter, "6000x4000 JPEG card / 94^2 BMP card, time", "CardAvatarJpeg6000x4000",
               "CardAvatarBmp94", " (goal <= 3)");
    const auto card = [](const AvatarCase &a) { return CardCase{a.name, cardWithAvatar(a), true}; };
    printPairedRatio("8192^2 BMP card / 94^2 BMP card, time", card(avatars[1]), card(avatars[0]),
                     " (goal <= 1.5)");
    printPairedRatio("6000x4000 JPEG card / 94^2 BMP card, time", card(avatars[3]), card(avatars[0]),
                     " (goal <= 3)", 5, 1);
    std::printf("8192^2 BMP card, peak memory beyond the 94^2 card's: %ld KiB (goal <= 4096)\n",
                growth["AvatarBmp8192"] - growth["AvatarBmp94"]);
    std::printf("120-byte RLE4 card, peak memory beyond the 94^2 card's: %ld KiB (goal <= 4096)\n",
                growth["AvatarRle4Declaring16384"] - growth["AvatarBmp94"]);
}

// The single-card command as a whole process (start-up, fonts, drawing,
// writing a PNG) next to ImageMagick drawing a card of the same size with
// the same texts in the same Song face, the avatar and the header band:
// the median wall time of `runs` launches of each, taken in turns. The
// goal is vellora-card at least 5 times faster.
double secondsToRun(const QString &program, const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    const auto start = std::chrono::steady_clock::now();
    child.start(program, arguments);
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit
        || child.exitCode() != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void reportWholeProcessVsImageMagick(const QTemporaryDir &dir, const QString &avatar)
{
    const QString convert = QStringLiteral("/usr/bin/convert");
    if (!QFile::exists(convert)) {
        std::printf("single-card command vs ImageMagick: not measured (no %s)\n",
                    qPrintable(convert));
        return;
    }
    const platform::Bitmap card = BuildPicMessage(defaultCard(avatar), true, kShownTime);
    const int w = card.width();
    const int h = card.height();
    const QString time = QString::fromStdString(platform::formatLocalTime(kShownTime));
    const QStringList ours{QStringLiteral("--avatar"), avatar, QStringLiteral("--time"), time,
                           dir.filePath(QStringLiteral("ours.png"))};
    const QString song = QStringLiteral("/usr/share/fonts/truetype/arphic/uming.ttc");
    const QString size = QString::number(w) + u'x' + QString::number(h);
    const QStringList theirs{
        QStringLiteral("-size"), size, QStringLiteral("xc:white"),
        QStringLiteral("-fill"), QStringLiteral("#f7f7f7"), QStringLiteral("-draw"),
        QStringLiteral("roundrectangle 0,0 %1,50 8,8").arg(w - 1),
        avatar, QStringLiteral("-geometry"), QStringLiteral("46x46+5+2"),
        QStringLiteral("-composite"), QStringLiteral("-font"), song,
        QStringLiteral("-fill"), QStringLiteral("black"), QStringLiteral("-pointsize"),
        QStringLiteral("11"), QStringLiteral("-annotate"), QStringLiteral("+57+18"),
        QString::fromUtf8(CardDefaults::kNickName), QStringLiteral("-fill"),
        QStringLiteral("#6d6d6d"), QStringLiteral("-pointsize"), QStringLiteral("9"),
        QStringLiteral("-annotate"), QStringLiteral("+57+34"),
        QString::fromUtf8(CardDefaults::kSignature), QStringLiteral("-annotate"),
        QStringLiteral("+57+48"), QString::fromStdString(platform::dateTimeToStr(kShownTime, "zh_CN")),
        QStringLiteral("-fill"), QStringLiteral("black"), QStringLiteral("-pointsize"),
        QStringLiteral("10"), QStringLiteral("-annotate"), QStringLiteral("+10+74"),
        QString::fromUtf8(CardDefaults::kContentLine1), QStringLiteral("-annotate"),
        QStringLiteral("+10+88"), QString::fromUtf8(CardDefaults::kContentLine2),
        dir.filePath(QStringLiteral("theirs.png"))};
    constexpr int runs = 15;
    std::vector<double> ourTimes;
    std::vector<double> theirTimes;
    for (int i = 0; i < runs; ++i) {
        ourTimes.push_back(secondsToRun(QStringLiteral(VELLORA_CARD_EXE), ours));
        theirTimes.push_back(secondsToRun(convert, theirs));
    }
    if (std::find(ourTimes.begin(), ourTimes.end(), -1.0) != ourTimes.end()
        || std::find(theirTimes.begin(), theirTimes.end(), -1.0) != theirTimes.end()) {
        std::printf("single-card command vs ImageMagick: a run failed\n");
        return;
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double a = median(ourTimes);
    const double b = median(theirTimes);
    std::printf("single-card command as a process: %.1f ms, ImageMagick's same card %.1f ms: "
                "%.1f times faster (goal >= 5)\n",
                a * 1e3, b * 1e3, b / a);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    const QString avatar = writeAvatar(dir);
    if (argc > 1 && std::strcmp(argv[1], kPeakMemoryFlag) == 0)
        return measureBigCard(avatar);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    std::vector<CardCase> cases;
    cases.push_back({"DefaultCard", defaultCard(avatar), true});
    cases.push_back({"DefaultCardAtScale2", defaultCard(avatar), true, 2});
    CardCase big{"Card4000x3000Body5000Lines", defaultCard(avatar), false};
    big.msg.ImageWidth = 4000;
    big.msg.ImageHeight = 3000;
    big.msg.Content = body(5000);
    cases.push_back(big);
    cases.push_back(fixedCard(avatar, "LatinCard", linesOf(kLatinLine, 12)));
    cases.push_back(fixedCard(avatar, "EmojiCard", linesOf(kEmojiLine, 12)));
    cases.push_back(fixedCard(avatar, "ScriptsCard", linesOf(kScriptsLine, 12)));
    for (const int times : {1, 10}) {
        CardCase fit{"AutoFitCard" + std::to_string(times) + "x", defaultCard(avatar), true};
        fit.msg.Content = body(100 * times);
        cases.push_back(fit);
    }

    // Each card's size is known only once it is drawn (auto-fit), and its
    // floor fills bitmaps of that size.
    for (const CardCase &c : cases) {
        const platform::Bitmap card = BuildPicMessage(c.msg, c.autoFit, kShownTime, c.scale);
        const int w = card.width();
        const int h = card.height();
        benchmark::RegisterBenchmark(c.name.c_str(), drawCard, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Floor" + c.name).c_str(), fillFloor, w, h)
            ->Unit(benchmark::kMillisecond);
        if (c.autoFit && c.name.starts_with("AutoFit"))
            benchmark::RegisterBenchmark(("MeasureBodyOf" + c.name).c_str(), measureBody, c, w)
                ->Unit(benchmark::kMillisecond);
        std::printf("%-28s %5d x %-6d pixels\n", c.name.c_str(), w, h);
    }

    const std::vector<AvatarCase> avatars = writeAvatars(dir, avatar);
    registerAvatarBenchmarks(avatars);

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
               " (goal <= 11)");
    printRatio(reporter, "its floor, body 10x / 1x", "FloorAutoFitCard10x", "FloorAutoFitCard1x",
               "");
    printAvatarSummary(reporter, avatars);
    printRatio(reporter, "default card, scale 2 / 1", "DefaultCardAtScale2", "DefaultCard",
               " (goal <= 4.5)");
    const auto named = [&cases](const char *name) -> const CardCase & {
        return *std::find_if(cases.begin(), cases.end(),
                             [name](const CardCase &c) { return c.name == name; });
    };
    printPairedRatio("auto-fit card, body 10x / 1x", named("AutoFitCard10x"), named("AutoFitCard1x"),
                     " (goal <= 11)");
    printPairedRatio("default card, scale 2 / 1", named("DefaultCardAtScale2"), named("DefaultCard"),
                     " (goal <= 4.5)");
    printPairedRatio("emoji card / Latin card of the same size", named("EmojiCard"),
                     named("LatinCard"), " (goal <= 1.5)");
    reportThreadScaling(named("ScriptsCard"));
    reportBigCardPeak(argv[0]);
    reportWholeProcessVsImageMagick(dir, avatar);
    benchmark::Shutdown();
    return 0;
}
