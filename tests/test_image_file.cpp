// The PNG files the save command writes, read back by the toolkit's PNG
// reader (the system's libpng): the same pixels for every kind of picture,
// and failures as errors.

#include "codec/errors.h"
#include "codec/image_file.h"
#include "qt_picture.h"

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using platform::Picture;

// Appends each write to what came before, so a PNG handed over in several pieces ends up as one
// string in order.
class StringSink final : public platform::ByteSink {
public:
    void write(const char *data, std::size_t size) override { bytes.append(data, size); }
    std::string bytes;
};

std::string produced(const platform::FileContent &content)
{
    StringSink sink;
    content.produce(sink);
    return sink.bytes;
}

std::string png(const Picture &image)
{
    return produced(platform::imageFileContent(image, platform::ImageFileFormat::Png));
}

// Naming the format keeps the reader from trying any other; bytes it cannot decode give a null
// image, not an exception.
QImage readBack(const std::string &bytes)
{
    return QImage::fromData(reinterpret_cast<const uchar *>(bytes.data()), int(bytes.size()), "PNG");
}

// A card-like picture: flat colours, lines and anti-aliased shapes.
Picture drawing(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(247, 247, 247));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(40, 120, 200));
    painter.drawEllipse(QRectF(3.5, 2.5, width * 0.6, height * 0.7));
    painter.drawLine(0, height - 1, width - 1, 0);
    painter.end();
    return testing_support::fromQImage(image);
}

Picture noise(int width, int height, quint32 seed)
{
    QRandomGenerator random(seed);
    Picture image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, 0xff000000u | random.bounded(0x1000000u));
    return image;
}

TEST(PngFile, TheReaderSeesThePicturesPixels)
{
    // A pixel whose alpha byte is not 255 is still written opaque.
    Picture stray = drawing(9, 4);
    stray.setPixel(3, 2, 0x00102030);
    Picture strayWant = stray;
    strayWant.setPixel(3, 2, 0xff102030);
    const struct {
        const char *name;
        Picture image;
        Picture want;
    } cases[] = {
        {"one pixel", drawing(1, 1), drawing(1, 1)},
        {"a card", drawing(345, 88), drawing(345, 88)},
        // Noise compresses to more than one IDAT chunk of 64 KiB.
        {"noise over many chunks", noise(300, 300, 7), noise(300, 300, 7)},
        {"alpha byte not 255", stray, strayWant},
    };
    for (const auto &c : cases) {
        const QImage read = readBack(png(c.image));
        ASSERT_FALSE(read.isNull()) << c.name << ": not read";
        EXPECT_FALSE(read.hasAlphaChannel()) << c.name << ": an RGB file";
        EXPECT_TRUE(testing_support::fromQImage(read) == c.want) << c.name << ": other pixels";
    }
}

// Cards are saved as laid out for 96 dots per inch, as the toolkit's reader
// (libpng) reads the density back; the density comes first after the header,
// as saved cards have always had it.
TEST(PngFile, SaysItsPicturesAreNinetySixDotsAnInch)
{
    const std::string bytes = png(drawing(20, 10));
    ASSERT_GT(bytes.size(), 33u + 21u);
    EXPECT_EQ(bytes.substr(33 + 4, 4), "pHYs") << "the chunk after IHDR";
    const QImage read = readBack(bytes);
    EXPECT_EQ(read.dotsPerMeterX(), 3780);
    EXPECT_EQ(read.dotsPerMeterY(), 3780);
}

// The content may be written after the picture it was made from is gone (a
// batch writes its cards later), from a copy or from the picture handed over.
TEST(PngFile, TheContentOutlivesThePicture)
{
    const Picture want = noise(40, 30, 11);
    platform::FileContent copied;
    platform::FileContent taken;
    platform::FileContent bmp;
    {
        Picture image = want;
        copied = platform::imageFileContent(image, platform::ImageFileFormat::Png);
        bmp = platform::imageFileContent(image, platform::ImageFileFormat::Bmp);
        image.fill(0xff000000u); // changing it afterwards changes nothing
        taken = platform::imageFileContent(Picture(want), platform::ImageFileFormat::Png);
    }
    EXPECT_TRUE(testing_support::fromQImage(readBack(produced(copied))) == want);
    EXPECT_TRUE(testing_support::fromQImage(readBack(produced(taken))) == want);
    const std::string bmpBytes = produced(bmp);
    EXPECT_EQ(bmp.size, bmpBytes.size());
    EXPECT_TRUE(testing_support::fromQImage(QImage::fromData(
                    reinterpret_cast<const uchar *>(bmpBytes.data()), int(bmpBytes.size()), "BMP")) == want);
}

TEST(PngFile, ThrowsForAnEmptyPictureAndWhatTheSinkThrows)
{
    for (const auto format : {platform::ImageFileFormat::Png, platform::ImageFileFormat::Bmp}) {
        try {
            platform::imageFileContent(Picture(), format);
            ADD_FAILURE() << "no error for a null picture";
        } catch (const platform::Error &e) {
            EXPECT_EQ(std::string(e.what()), "Bitmap image is not valid");
        }
        EXPECT_THROW(platform::imageFileContent(Picture(0, 3), format), platform::Error);
    }
    class FullSink final : public platform::ByteSink {
    public:
        void write(const char *, std::size_t size) override
        {
            if ((written += size) > 1000)
                throw platform::streamWriteError();
        }
        std::size_t written = 0;
    } sink;
    const platform::FileContent content =
        platform::imageFileContent(noise(200, 200, 9), platform::ImageFileFormat::Png);
    EXPECT_THROW(content.produce(sink), platform::Error);
}

} // namespace
