// Reading pictures at the size they are shown: the sampled BMP decode
// against the whole decode stretched by the canvas, and the other formats
// through Qt's readers, from fixtures made here or by Qt's writers.

#include "codec/bmp.h"
#include "bmp_fixtures.h"
#include "codec/errors.h"
#include "graphics/graphics.h"
#include "codec/picture_reader.h"
#include "picture_fixtures.h"
#include "qt_picture.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace bmpfix;
using Values = std::vector<std::vector<std::uint32_t>>;

namespace {

const char *const kReadError = "Stream read error";
const char *const kInvalid = "Bitmap image is not valid";
const char *const kNoResources = "Out of system resources";

constexpr QRgb kBackground = 0xfff7f7f7; // the tile's grey

// A picture's outcome: its pixels or its error, comparable as one.
struct Outcome {
    std::string error;
    platform::Picture image; // white where the reader gives no picture

    std::string differenceFrom(const Outcome &want) const
    {
        if (error != want.error)
            return "have error \"" + error + "\", want \"" + want.error + "\"";
        if (!error.empty())
            return {};
        return differences(image, pixelsOf(want.image));
    }
};

// The bytes of a fixture as the codec takes them.
template <typename Bytes>
std::string_view viewOf(const Bytes &bytes)
{
    return std::string_view(bytes.data(), std::size_t(bytes.size()));
}

platform::Size sizeOf(QSize size) { return {size.width(), size.height()}; }

platform::Picture whiteTile(QSize size) { return platform::Picture(size.width(), size.height(), 0xffffffff); }

// Bytes written by Qt, as the codec and the BMP fixtures hold them.
std::string stringOf(const QByteArray &bytes) { return bytes.toStdString(); }

Outcome outcomeOf(QSize size, const std::function<platform::Picture()> &read)
{
    Outcome outcome;
    try {
        platform::Picture image = read();
        outcome.image = image.isNull() ? whiteTile(size) : std::move(image);
    } catch (const platform::Error &e) {
        outcome.error = e.what();
    }
    return outcome;
}

// The reference: the whole picture decoded, then stretched over a white
// layer of `size` by the canvas, as cards drew avatars before.
Outcome stretchedWhole(std::string_view bytes, QSize size, qint64 maxPixels = platform::kMaxBmpPixels)
{
    return outcomeOf(size, [&] {
        const platform::Bitmap source = platform::Bitmap::fromPicture(platform::decodeBmp(bytes, maxPixels));
        platform::Bitmap layer;
        layer.setWidth(size.width());
        layer.setHeight(size.height());
        layer.canvas().stretchDraw(platform::Rect{0, 0, size.width(), size.height()}, source);
        return layer.image();
    });
}

Outcome sampled(std::string_view bytes, QSize size, qint64 maxPixels = platform::kMaxBmpPixels)
{
    return outcomeOf(size, [&] { return platform::decodeBmpScaled(bytes, sizeOf(size), maxPixels); });
}

// Random pixel values for a picture of `bitCount` bits.
Values randomValues(QRandomGenerator &random, int width, int height, int bitCount)
{
    Values values(static_cast<std::size_t>(height), std::vector<std::uint32_t>(static_cast<std::size_t>(width)));
    for (auto &row : values)
        for (auto &v : row)
            v = bitCount >= 32 ? random.generate() : random.bounded(1u << std::min(bitCount, 24));
    return values;
}

std::vector<QRgb> randomColours(QRandomGenerator &random, int count)
{
    std::vector<QRgb> colours;
    for (int i = 0; i < count; ++i)
        colours.push_back(0xff000000 | random.bounded(0x1000000u));
    return colours;
}

// A run-length stream of every kind of code: encoded and absolute runs
// (some past the row's end), ends of line, deltas, and an end of bitmap.
std::string randomRleStream(QRandomGenerator &random, bool four, int codes)
{
    std::string stream;
    const auto put = [&](auto b) { stream.push_back(char(b & 0xff)); };
    for (int i = 0; i < codes; ++i) {
        switch (random.bounded(8)) {
        case 0: put(0); put(0); break;                                       // end of line
        case 1: put(0); put(2); put(random.bounded(6u)); put(random.bounded(3u)); break; // delta
        case 2:
        case 3: { // absolute run, padded to 16 bits
            const quint32 n = 3 + random.bounded(20u);
            put(0);
            put(n);
            const quint32 bytes = four ? (n + 1) / 2 : n;
            for (quint32 k = 0; k < bytes; ++k)
                put(random.bounded(256u));
            if (bytes & 1)
                put(0);
            break;
        }
        default: put(1 + random.bounded(30u)); put(random.bounded(256u)); break; // encoded run
        }
    }
    put(0);
    put(1);
    return stream;
}

// Files of every encoding with random content, a few dozen pixels each way.
std::vector<std::pair<std::string, std::string>> randomFiles()
{
    QRandomGenerator random(20241222);
    std::vector<std::pair<std::string, std::string>> files;
    for (int bits : {1, 2, 4, 8, 16, 24, 32}) {
        for (bool topDown : {false, true}) {
            BmpFile f;
            f.width = 37 + bits;
            f.height = topDown ? -29 : 29;
            f.bitCount = static_cast<std::uint16_t>(bits);
            if (bits <= 8)
                f.colours = randomColours(random, 1 << bits);
            f.pixels = packRows(randomValues(random, f.width, 29, bits), bits, topDown);
            files.emplace_back(std::to_string(bits) + (topDown ? " bits top-down" : " bits"), f.bytes());
        }
    }
    const struct {
        const char *name;
        int bits;
        std::vector<std::uint32_t> masks;
    } fields[] = {
        {"565", 16, {0xf800, 0x07e0, 0x001f}},
        {"444 high", 16, {0xf000, 0x0f00, 0x00f0}},
        {"RGBA order", 32, {0xff000000, 0x00ff0000, 0x0000ff00}},
        {"10-10-10", 32, {0x3ff00000, 0x000ffc00, 0x000003ff}},
        {"one mask empty", 32, {0x00ff0000, 0, 0x000000ff}},
    };
    for (const auto &m : fields) {
        BmpFile f;
        f.width = 41;
        f.height = 23;
        f.bitCount = static_cast<std::uint16_t>(m.bits);
        f.compression = kBitFields;
        f.masks = m.masks;
        f.pixels = packRows(randomValues(random, 41, 23, m.bits), m.bits);
        files.emplace_back(std::string("bit fields ") + m.name, f.bytes());
    }
    // Large enough for the word table of 16-bit pictures.
    BmpFile big16;
    big16.width = 300;
    big16.height = 250;
    big16.bitCount = 16;
    big16.pixels = packRows(randomValues(random, 300, 250, 16), 16);
    files.emplace_back("16 bits, 300 x 250", big16.bytes());

    for (bool four : {false, true}) {
        for (int seed = 0; seed < 3; ++seed) {
            BmpFile f;
            f.width = 45 + 10 * seed;
            f.height = 31;
            f.bitCount = four ? 4 : 8;
            f.compression = four ? kRle4 : kRle8;
            f.colours = randomColours(random, four ? 16 : 200); // some indices past the table
            f.pixels = randomRleStream(random, four, 120 + 60 * seed);
            files.emplace_back(std::string(four ? "RLE4 #" : "RLE8 #") + std::to_string(seed), f.bytes());
        }
    }
    return files;
}

const QSize kSizes[] = {{47, 47}, {1, 1}, {13, 7}, {3, 90}, {120, 100}};

TEST(SampledBmp, EqualsTheWholeDecodeStretchedByTheCanvas)
{
    std::vector<std::pair<std::string, std::string>> files = sampleFiles();
    for (auto &file : randomFiles())
        files.push_back(std::move(file));
    for (const auto &[name, bytes] : files) {
        for (const QSize size : kSizes) {
            const Outcome want = stretchedWhole(bytes, size);
            ASSERT_EQ(want.error, "") << name;
            EXPECT_EQ(sampled(bytes, size).differenceFrom(want), "")
                << name << " at " << size.width() << " x " << size.height();
        }
    }
}

// Cut anywhere, a file fails (or gives a picture) alike both ways: cut pixel
// data is found from the file's size, though the rows are never read.
TEST(SampledBmp, EveryPrefixFailsOrDecodesAsTheWholeDecode)
{
    std::vector<std::pair<std::string, std::string>> files = sampleFiles();
    const auto random = randomFiles();
    for (const std::size_t pick : {std::size_t(2), std::size_t(11), random.size() - 1, random.size() - 4})
        files.push_back(random[pick]);
    for (const auto &[name, bytes] : files) {
        for (std::size_t size = 0; size <= bytes.size(); ++size) {
            const std::string cut = bytes.substr(0, size);
            EXPECT_EQ(sampled(cut, {47, 47}).differenceFrom(stretchedWhole(cut, {47, 47})), "")
                << name << " cut to " << size << " bytes";
        }
    }
}

TEST(SampledBmp, RefusesWhatTheWholeDecodeRefuses)
{
    BmpFile huge;
    huge.width = 20000;
    huge.height = 20000;
    BmpFile wide; // wider than any picture Qt makes
    wide.width = 1 << 26;
    wide.height = 2;
    wide.bitCount = 8;
    wide.compression = kRle8;
    wide.colours = {0xffff0000};
    wide.coloursUsed = 1;
    wide.pixels = bytesOf({0, 1});
    BmpFile uncut = wide;
    uncut.compression = kRgb;
    BmpFile empty;
    empty.height = 0;
    const struct {
        const char *name;
        std::string bytes;
        const char *want;
    } cases[] = {
        {"0 bytes", std::string(), ""},
        {"height 0", empty.bytes(), ""},
        {"13 bytes", std::string(13, 'x'), kReadError},
        {"no BM", std::string(60, 'x'), kInvalid},
        {"20000 x 20000", huge.bytes(), kNoResources},
        {"2^26 x 2 RLE", wide.bytes(), kNoResources},
        {"2^26 x 2 without its rows", uncut.bytes(), kReadError},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sampled(c.bytes, {47, 47}).error, c.want) << c.name;
        EXPECT_EQ(stretchedWhole(c.bytes, {47, 47}).error, c.want) << c.name;
    }
    // A smaller limit, as a fuzzer sets, holds for both.
    const std::string bytes = randomFiles().front().second;
    EXPECT_EQ(sampled(bytes, {47, 47}, 100).error, kNoResources);
    EXPECT_EQ(stretchedWhole(bytes, {47, 47}, 100).error, kNoResources);
}

// ---------------------------------------------------------------------------
// Files

class PictureFiles : public testing::Test {
protected:
    QString write(const QString &name, std::string_view bytes)
    {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
        return path;
    }
    QString write(const QString &name, const QByteArray &bytes) { return write(name, viewOf(bytes)); }

    static Outcome read(const QString &path, QSize size = {47, 47})
    {
        return outcomeOf(size, [&] { return platform::readPictureScaled(path.toStdString(), sizeOf(size), kBackground); });
    }

    QTemporaryDir dir_;
};

// Files larger than the pieces they are read in, whole and sampled, cut in
// the rows or not.
TEST_F(PictureFiles, BmpFilesReadAsTheirBytesDecode)
{
    QRandomGenerator random(7);
    BmpFile f;
    f.width = 1100;
    f.height = 400; // 1.3 MB of pixels
    f.pixels = packRows(randomValues(random, 1100, 400, 24), 24);
    const std::string bytes = f.bytes();
    for (const std::size_t size :
         {bytes.size(), bytes.size() - 2, bytes.size() - 3, std::size_t(1) << 20, std::size_t(60)}) {
        const std::string cut = bytes.substr(0, size);
        const QString path = write(QStringLiteral("big.bmp"), cut);
        const Outcome whole = outcomeOf({1100, 400}, [&] { return platform::readBmpFile(path.toStdString()); });
        EXPECT_EQ(whole.differenceFrom(outcomeOf({1100, 400}, [&] { return platform::decodeBmp(cut); })), "")
            << size << " bytes";
        EXPECT_EQ(read(path).differenceFrom(stretchedWhole(cut, {47, 47})), "") << size << " bytes";
    }
    // Rows wider than a piece: each is read in parts.
    BmpFile wide;
    wide.width = 400000;
    wide.height = 3;
    wide.pixels = packRows(randomValues(random, 400000, 3, 24), 24);
    const std::string wideBytes = wide.bytes();
    for (const QSize size : {QSize(47, 47), QSize(5000, 2)}) {
        EXPECT_EQ(read(write(QStringLiteral("wide.bmp"), wideBytes), size)
                      .differenceFrom(stretchedWhole(wideBytes, size)),
                  "")
            << "400000 x 3 at " << size.width() << " x " << size.height();
    }
    for (const auto &[name, fileBytes] : randomFiles()) {
        const QString path = write(QStringLiteral("random.bmp"), fileBytes);
        EXPECT_EQ(read(path, {31, 17}).differenceFrom(stretchedWhole(fileBytes, {31, 17})), "") << name;
    }
}

// --- Fixtures of the other formats ---

QByteArray written(const QImage &image, const char *format, int quality = -1, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
    return bytes;
}

// Left half red, right half blue.
QImage halves(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(255, 0, 0));
    QPainter(&image).fillRect(width / 2, 0, width - width / 2, height, QColor(0, 0, 255));
    return image;
}

// A GIF of `width` x `height` pixels from a 4-colour palette, LZW-coded with
// a clear code before every pair of pixels, so that codes stay 3 bits wide.
QByteArray gifOf(int width, int height, const std::function<int(int, int)> &index)
{
    QByteArray gif("GIF89a");
    const auto u16 = [&](int v) { gif.append(char(v & 0xff)).append(char(v >> 8)); };
    u16(width);
    u16(height);
    gif.append(char(0xf1)).append('\0').append('\0'); // global table of 4 colours
    gif.append(QByteArray::fromHex("ff0000" "0000ff" "00ff00" "ffffff"));
    gif.append(',');
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    gif.append('\0');
    gif.append(char(2)); // minimum code size: clear is 4, end is 5
    QByteArray data;
    quint32 bits = 0;
    int count = 0;
    const auto code = [&](int c) {
        bits |= quint32(c) << count;
        count += 3;
        while (count >= 8) {
            data.append(char(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    };
    int n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (n++ % 2 == 0)
                code(4);
            code(index(x, y));
        }
    code(5);
    if (count > 0)
        data.append(char(bits & 0xff));
    for (qsizetype at = 0; at < data.size(); at += 255) {
        const QByteArray block = data.mid(at, 255);
        gif.append(char(block.size())).append(block);
    }
    gif.append('\0').append(';');
    return gif;
}

// An icon file holding the pictures of the single-picture icons given.
QByteArray iconOf(const std::vector<QByteArray> &icons)
{
    QByteArray out(6, '\0');
    out[2] = 1;
    out[4] = char(icons.size());
    QByteArray data;
    const qsizetype dataStart = 6 + 16 * qsizetype(icons.size());
    for (const QByteArray &icon : icons) {
        QByteArray entry = icon.mid(6, 16);
        const quint32 offset = qFromLittleEndian<quint32>(icon.constData() + 18);
        qToLittleEndian<quint32>(quint32(dataStart + data.size()), entry.data() + 12);
        out.append(entry);
        data.append(icon.mid(offset));
    }
    return out + data;
}

// A JPEG with an EXIF orientation inserted after its start marker.
QByteArray withOrientation(const QByteArray &jpeg, int orientation)
{
    QByteArray exif("Exif\0\0MM\0*\0\0\0\x08", 14);
    exif.append(QByteArray::fromHex("0001" "0112" "0003" "00000001"));
    exif.append(char(0)).append(char(orientation)).append(QByteArray(2, '\0'));
    exif.append(QByteArray(4, '\0')); // no next directory
    QByteArray segment = QByteArray::fromHex("ffe1");
    const int length = int(exif.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xff)).append(exif);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The JPEG with the size in its frame header replaced.
QByteArray withFrameSize(QByteArray jpeg, int width, int height)
{
    const qsizetype sof = jpeg.indexOf(QByteArray::fromHex("ffc0"));
    EXPECT_GT(sof, 0);
    qToBigEndian<quint16>(quint16(height), jpeg.data() + sof + 5);
    qToBigEndian<quint16>(quint16(width), jpeg.data() + sof + 7);
    return jpeg;
}

bool near(QRgb have, QRgb want, int tolerance)
{
    return std::abs(qRed(have) - qRed(want)) <= tolerance && std::abs(qGreen(have) - qGreen(want)) <= tolerance &&
           std::abs(qBlue(have) - qBlue(want)) <= tolerance;
}

std::string hex(QRgb c) { return QString::asprintf("#%06x", c & 0xffffff).toStdString(); }

// Each format, read into the tile: the left of the tile red, the right
// blue, within the format's loss.
TEST_F(PictureFiles, ReadsEveryFormatByItsContent)
{
    const QImage picture = halves(60, 40);
    const QByteArray gif = gifOf(60, 40, [](int x, int) { return x < 30 ? 0 : 1; });
    const struct {
        const char *name;
        QByteArray bytes;
        int tolerance;
    } cases[] = {
        {"png", written(picture, "png"), 0},
        {"jpeg", written(picture, "jpeg", 95), 12},
        {"progressive jpeg", written(picture, "jpeg", 95, true), 12},
        {"gif", gif, 0},
        {"webp", written(picture, "webp", 100), 12},
        {"tiff", written(picture, "tiff"), 0},
        {"ico", written(halves(32, 32), "ico"), 0},
        {"bmp", written(picture, "bmp"), 0}, // Qt's writer, our reader
    };
    for (const auto &c : cases) {
        // Named for another format: the content decides.
        const Outcome tile = read(write(QStringLiteral("avatar.txt"), c.bytes));
        ASSERT_EQ(tile.error, "") << c.name;
        EXPECT_TRUE(near(tile.image.pixel(5, 23), qRgb(255, 0, 0), c.tolerance))
            << c.name << ": have " << hex(tile.image.pixel(5, 23)) << " at (5, 23), want red";
        EXPECT_TRUE(near(tile.image.pixel(41, 23), qRgb(0, 0, 255), c.tolerance))
            << c.name << ": have " << hex(tile.image.pixel(41, 23)) << " at (41, 23), want blue";
    }
}

TEST_F(PictureFiles, RefusesDamagedFilesWhole)
{
    const QImage picture = halves(120, 80);
    const QByteArray png = written(picture, "png");
    const QByteArray jpeg = written(picture, "jpeg");
    const QByteArray progressive = written(picture, "jpeg", 90, true);
    const QByteArray gif = gifOf(60, 40, [](int x, int y) { return (x + y) % 4; });
    const QByteArray webp = written(picture, "webp");
    const QByteArray tiff = written(picture, "tiff");
    const QByteArray ico = written(halves(32, 32), "ico");
    QByteArray badPng = png;
    badPng[40] = char(badPng[40] ^ 0x55); // inside the header chunk: its checksum fails
    QByteArray noFrames = gif;
    noFrames.truncate(6 + 7 + 12);
    noFrames.append(';');
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"png cut in its data", png.left(png.size() * 2 / 3)},
        {"png without its end", png.left(png.size() - 12)},
        {"png with a bad checksum", badPng},
        {"jpeg cut in its scan", jpeg.left(jpeg.size() * 2 / 3)},
        {"jpeg without its end marker", jpeg.left(jpeg.size() - 2)},
        {"jpeg cut in its headers", jpeg.left(200)},
        {"progressive jpeg cut after its first scans", progressive.left(progressive.size() / 2)},
        {"gif cut in its data", gif.left(gif.size() * 2 / 3)},
        {"gif without a frame", noFrames},
        {"webp cut", webp.left(webp.size() * 2 / 3)},
        {"tiff cut", tiff.left(tiff.size() * 2 / 3)},
        {"ico cut", ico.left(ico.size() * 2 / 3)},
        {"png signature only", png.left(16)},
        {"text", QByteArray("just a line of text, no picture at all\n")},
        {"14 zero bytes", QByteArray(14, '\0')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(write(QStringLiteral("damaged"), c.bytes)).error, kInvalid) << c.name;
}

// A FIFO is read as it comes, whatever the format; its first bytes, read to
// tell the format, are not lost.
TEST_F(PictureFiles, ReadsPicturesFromAPipe)
{
    const QString fifo = dir_.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    BmpFile bmp;
    bmp.width = 3;
    bmp.height = 2;
    bmp.pixels = packRows({{0xff0000, 0x00ff00, 0x0000ff}, {0x123456, 0xffffff, 0x000000}}, 24);
    for (const std::string &bytes : {stringOf(written(halves(60, 40), "png")), bmp.bytes()}) {
        ASSERT_LT(bytes.size(), 65536) << "must fit the pipe's buffer";
        // A reader of our own lets the writer in; the bytes then wait in the
        // pipe, and its end comes once the writer is gone.
        const int keep = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(keep, 0);
        std::thread writer([&] {
            QFile pipe(fifo);
            if (pipe.open(QIODevice::WriteOnly))
                pipe.write(bytes.data(), qint64(bytes.size()));
        });
        writer.join();
        const Outcome fromPipe = read(fifo);
        ::close(keep);
        EXPECT_EQ(fromPipe.differenceFrom(read(write(QStringLiteral("same"), bytes))), "")
            << bytes.substr(0, 2);
    }
}

TEST_F(PictureFiles, ShortAndEmptyFiles)
{
    const Outcome empty = read(write(QStringLiteral("empty.png"), std::string_view()));
    EXPECT_EQ(empty.error, "");
    EXPECT_EQ(differences(empty.image, pixelsOf(whiteTile({47, 47}))), "") << "a 0-byte file is no picture";
    for (const qsizetype size : {1, 8, 13})
        EXPECT_EQ(read(write(QStringLiteral("short"), written(halves(4, 4), "png").left(size))).error, kReadError)
            << size << " bytes";
    const QString missing = dir_.filePath(QStringLiteral("缺失.png"));
    EXPECT_EQ(read(missing).error, "Cannot open file \"" + missing.toStdString() + "\". No such file or directory");
    EXPECT_EQ(read(dir_.path()).error, "Cannot open file \"" + dir_.path().toStdString() + "\". Is a directory");
}

// A PNG's IHDR chunk of the size given, with its checksum, then nothing:
// what is refused must be refused from the header alone.
QByteArray pngHeaderOf(quint32 width, quint32 height)
{
    QByteArray chunk("IHDR");
    chunk.resize(4 + 13);
    qToBigEndian<quint32>(width, chunk.data() + 4);
    qToBigEndian<quint32>(height, chunk.data() + 8);
    chunk[12] = 8; // 8 bits
    chunk[13] = 2; // RGB
    chunk[14] = chunk[15] = chunk[16] = 0;
    QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
    png.append(chunk);
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef *>(chunk.constData()), uInt(chunk.size()))),
                          crc.data());
    return png + crc;
}

// An icon whose one entry says 256 x 256 and holds `image`.
QByteArray iconHolding(const QByteArray &image)
{
    QByteArray ico = QByteArray::fromHex("000001000100" "00000000" "01002000");
    QByteArray size(4, '\0'), offset(4, '\0');
    qToLittleEndian<quint32>(quint32(image.size()), size.data());
    qToLittleEndian<quint32>(22, offset.data());
    return ico + size + offset + image;
}

// The size comes from the picture's own header and is refused before its
// pixels are read; a JPEG is measured at the scale it is decoded at.
TEST_F(PictureFiles, RefusesHugeSizesFromThePicturesOwnHeader)
{
    const QByteArray hugePng = pngHeaderOf(23000, 23000);
    EXPECT_EQ(read(write(QStringLiteral("huge.png"), hugePng)).error, kNoResources);
    EXPECT_EQ(read(write(QStringLiteral("limit.png"), pngHeaderOf(16384, 16385))).error, kNoResources);
    EXPECT_EQ(read(write(QStringLiteral("huge.ico"), iconHolding(hugePng))).error, kNoResources)
        << "the PNG's header counts, not the directory's 256 x 256";
    const QByteArray gif = gifOf(2, 2, [](int, int) { return 0; });
    QByteArray hugeGif = gif;
    qToLittleEndian<quint16>(30000, hugeGif.data() + 6);
    qToLittleEndian<quint16>(30000, hugeGif.data() + 8);
    qToLittleEndian<quint16>(30000, hugeGif.data() + 6 + 7 + 12 + 5);
    qToLittleEndian<quint16>(30000, hugeGif.data() + 6 + 7 + 12 + 7);
    EXPECT_EQ(read(write(QStringLiteral("huge.gif"), hugeGif)).error, kNoResources);
    // 65000 x 65000 is 8125 x 8125 at 1/8: within the limit, so its data,
    // far too short for that frame, is found damaged.
    const QByteArray jpeg = written(halves(16, 16), "jpeg");
    EXPECT_EQ(read(write(QStringLiteral("huge.jpg"), withFrameSize(jpeg, 65000, 65000))).error, kInvalid);
}

TEST_F(PictureFiles, LaysTransparentPixelsOnTheBackground)
{
    QImage picture(40, 40, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    QPainter(&picture).fillRect(0, 0, 20, 40, QColor(0, 0, 255, 255));
    QPainter(&picture).fillRect(20, 20, 20, 20, QColor(255, 0, 0, 128));
    const Outcome tile = read(write(QStringLiteral("clear.png"), written(picture, "png")));
    ASSERT_EQ(tile.error, "");
    EXPECT_EQ(hex(tile.image.pixel(40, 5)), hex(kBackground)) << "wholly transparent";
    EXPECT_EQ(hex(tile.image.pixel(5, 5)), hex(qRgb(0, 0, 255))) << "opaque";
    EXPECT_TRUE(near(tile.image.pixel(40, 40), qRgb(251, 123, 123), 1))
        << "half-transparent red on grey: have " << hex(tile.image.pixel(40, 40));
}

TEST_F(PictureFiles, ReducesByAreaAveraging)
{
    // Columns alternately black and white: every tile pixel covers two of
    // them and is grey, where sampling would give black or white.
    QImage stripes(94, 94, QImage::Format_RGB32);
    for (int y = 0; y < 94; ++y)
        for (int x = 0; x < 94; ++x)
            stripes.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    const Outcome tile = read(write(QStringLiteral("stripes.png"), written(stripes, "png")));
    ASSERT_EQ(tile.error, "");
    for (const int x : {0, 17, 46})
        EXPECT_EQ(hex(tile.image.pixel(x, 20)), hex(qRgb(128, 128, 128))) << "at (" << x << ", 20)";

    // Three columns into two: each half covers one column and half another.
    QImage three(3, 1, QImage::Format_RGB32);
    three.setPixel(0, 0, qRgb(0, 0, 0));
    three.setPixel(1, 0, qRgb(90, 90, 90));
    three.setPixel(2, 0, qRgb(240, 240, 240));
    const Outcome two = read(write(QStringLiteral("three.png"), written(three, "png")), {2, 1});
    ASSERT_EQ(two.error, "");
    EXPECT_EQ(hex(two.image.pixel(0, 0)), hex(qRgb(30, 30, 30)));   // (0 + 90 / 2) / 1.5
    EXPECT_EQ(hex(two.image.pixel(1, 0)), hex(qRgb(190, 190, 190))); // (90 / 2 + 240) / 1.5
}

TEST_F(PictureFiles, TurnsJpegPicturesByTheirOrientation)
{
    // Stored left red, right blue; orientation 6 turns it a quarter to the
    // right, so red comes on top. Orientation 1 leaves it.
    const QByteArray jpeg = written(halves(80, 40), "jpeg", 95);
    const Outcome turned = read(write(QStringLiteral("turned.jpg"), withOrientation(jpeg, 6)));
    ASSERT_EQ(turned.error, "");
    EXPECT_TRUE(near(turned.image.pixel(23, 5), qRgb(255, 0, 0), 12)) << "have " << hex(turned.image.pixel(23, 5));
    EXPECT_TRUE(near(turned.image.pixel(23, 41), qRgb(0, 0, 255), 12)) << "have " << hex(turned.image.pixel(23, 41));
    const Outcome upright = read(write(QStringLiteral("upright.jpg"), withOrientation(jpeg, 1)));
    ASSERT_EQ(upright.error, "");
    EXPECT_TRUE(near(upright.image.pixel(5, 23), qRgb(255, 0, 0), 12)) << "have " << hex(upright.image.pixel(5, 23));
}

// A large JPEG is decoded at a reduced size and still averaged like the
// whole picture.
TEST_F(PictureFiles, ReadsLargeJpegPicturesReduced)
{
    const QByteArray jpeg = written(halves(1600, 1200), "jpeg", 90);
    const Outcome tile = read(write(QStringLiteral("large.jpg"), jpeg));
    ASSERT_EQ(tile.error, "");
    EXPECT_TRUE(near(tile.image.pixel(5, 23), qRgb(255, 0, 0), 12)) << "have " << hex(tile.image.pixel(5, 23));
    EXPECT_TRUE(near(tile.image.pixel(41, 23), qRgb(0, 0, 255), 12)) << "have " << hex(tile.image.pixel(41, 23));
    // The middle column straddles the halves: a blend, not either colour.
    const QRgb middle = tile.image.pixel(23, 23);
    EXPECT_TRUE(qRed(middle) > 60 && qBlue(middle) > 60) << "have " << hex(middle);
}

TEST_F(PictureFiles, ConvertsColourProfilesToSrgb)
{
    // Grey 128 in linear light is sRGB 188.
    QImage linear(8, 8, QImage::Format_RGB32);
    linear.fill(qRgb(128, 128, 128));
    linear.setColorSpace(QColorSpace(QColorSpace::Primaries::SRgb, 1.0f));
    for (const char *format : {"png", "jpeg"}) {
        const Outcome tile = read(write(QStringLiteral("linear"), written(linear, format, 100)));
        ASSERT_EQ(tile.error, "") << format;
        EXPECT_TRUE(near(tile.image.pixel(20, 20), qRgb(188, 188, 188), 2))
            << format << ": have " << hex(tile.image.pixel(20, 20));
    }
}

TEST_F(PictureFiles, ShowsTheLargestPictureOfAnIcon)
{
    QImage small(16, 16, QImage::Format_RGB32);
    small.fill(qRgb(255, 0, 0));
    QImage large(48, 48, QImage::Format_RGB32);
    large.fill(qRgb(0, 0, 255));
    for (const auto &order : {std::vector<QImage>{small, large}, std::vector<QImage>{large, small}}) {
        std::vector<QByteArray> icons;
        for (const QImage &image : order)
            icons.push_back(written(image, "ico"));
        const Outcome tile = read(write(QStringLiteral("icons.ico"), iconOf(icons)));
        ASSERT_EQ(tile.error, "");
        EXPECT_EQ(hex(tile.image.pixel(23, 23)), hex(qRgb(0, 0, 255)));
    }
}

// ---------------------------------------------------------------------------
// Every format's variants, made by Debian's encoders or chunk by chunk

// Standard error, caught while `work` runs: no library may write there.
std::string stderrOf(const std::function<void()> &work)
{
    std::fflush(stderr);
    FILE *capture = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(capture), 2);
    work();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;)
        text.push_back(char(c));
    std::fclose(capture);
    return text;
}

// The largest difference of any channel between two tiles.
int largestDifference(const QImage &have, const QImage &want)
{
    int most = 0;
    for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x) {
            const QRgb a = have.pixel(x, y), b = want.pixel(x, y);
            most = std::max({most, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                             std::abs(qBlue(a) - qBlue(b))});
        }
    return most;
}

class PictureFormats : public PictureFiles {
protected:
    static void SetUpTestSuite()
    {
        work_ = new QTemporaryDir;
        valid_ = new std::vector<picfix::Fixture>(picfix::validFixtures(work_->filePath(QStringLiteral("valid"))));
        damaged_ =
            new std::vector<picfix::Fixture>(picfix::damagedFixtures(work_->filePath(QStringLiteral("damaged"))));
    }
    static void TearDownTestSuite()
    {
        delete valid_;
        delete damaged_;
        delete work_;
    }

    // Names the fixtures that could not be made, loudly.
    static void reportMissing(const std::vector<picfix::Fixture> &fixtures)
    {
        std::string missing;
        for (const auto &f : fixtures)
            if (!f.missing.empty())
                missing += "\n  " + f.name + ": " + f.missing + " missing";
        if (!missing.empty())
            GTEST_SKIP() << "not made, so not tested:" << missing;
    }

    static QTemporaryDir *work_;
    static std::vector<picfix::Fixture> *valid_;
    static std::vector<picfix::Fixture> *damaged_;
};

QTemporaryDir *PictureFormats::work_ = nullptr;
std::vector<picfix::Fixture> *PictureFormats::valid_ = nullptr;
std::vector<picfix::Fixture> *PictureFormats::damaged_ = nullptr;

// Each variant's tile is the area average of the picture it shows, within
// a level (more only where the file is lossy and its reference decoder
// rounds otherwise), at the tile's size and at a size that does not divide
// the picture; from a file and from memory alike.
TEST_F(PictureFormats, EveryVariantIsTheAreaAverageOfItsPicture)
{
    for (const picfix::Fixture &f : *valid_) {
        if (f.bytes.isEmpty())
            continue;
        for (const QSize size : {QSize(47, 47), QSize(13, 29)}) {
            const QImage truth = f.truthFor ? f.truthFor(size) : f.truth;
            ASSERT_FALSE(truth.isNull()) << f.name << ": no reference";
            const QImage want = picfix::areaAverageOf(truth, size, kBackground);
            const Outcome tile = read(write(QStringLiteral("variant"), f.bytes), size);
            ASSERT_EQ(tile.error, "") << f.name;
            EXPECT_LE(largestDifference(testing_support::toQImage(tile.image), want), f.tolerance)
                << f.name << " at " << size.width() << " x " << size.height();
            const platform::Picture memory = platform::decodePictureScaled(viewOf(f.bytes), sizeOf(size), kBackground);
            EXPECT_TRUE(memory == tile.image) << f.name << ": from memory";
        }
    }
    reportMissing(*valid_);
}

// Any damage is "Bitmap image is not valid", and no library says anything
// on standard error.
TEST_F(PictureFormats, DamageOfEveryKindIsRefusedSilently)
{
    for (const picfix::Fixture &f : *damaged_) {
        if (f.bytes.isEmpty())
            continue;
        const QString path = write(QStringLiteral("damaged"), f.bytes);
        std::string error;
        const std::string said = stderrOf([&] { error = read(path).error; });
        EXPECT_EQ(error, kInvalid) << f.name;
        EXPECT_EQ(said, "") << f.name;
    }
    reportMissing(*damaged_);
}

} // namespace
