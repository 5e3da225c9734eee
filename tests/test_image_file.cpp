// The PNG files the save command writes, read back by the toolkit's PNG
// reader (the system's libpng): the same pixels for every kind of picture,
// the picture's density kept, and failures as errors.

#include "codec/errors.h"
#include "codec/image_file.h"

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Appends each write to what came before, so a PNG handed over in several pieces ends up as one
// string in order.
class StringSink final : public platform::ByteSink {
public:
    void write(const char *data, std::size_t size) override { bytes.append(data, size); }
    std::string bytes;
};

std::string png(const QImage &image)
{
    StringSink sink;
    platform::imageFileContent(image, platform::ImageFileFormat::Png).produce(sink);
    return sink.bytes;
}

// Naming the format keeps the reader from trying any other; bytes it cannot decode give a null
// image, not an exception.
QImage readBack(const std::string &bytes)
{
    return QImage::fromData(reinterpret_cast<const uchar *>(bytes.data()), int(bytes.size()), "PNG");
}

// A card-like picture: flat colours, lines and anti-aliased shapes.
QImage drawing(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(247, 247, 247));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(40, 120, 200));
    // In a 1 by 1 picture the ellipse starts outside the image, so only the line can touch its
    // single pixel.
    painter.drawEllipse(QRectF(3.5, 2.5, width * 0.6, height * 0.7));
    painter.drawLine(0, height - 1, width - 1, 0);
    return image;
}

QImage noise(int width, int height, QImage::Format format, quint32 seed)
{
    // A fixed seed gives the same pixels on every run, so a failure can be repeated.
    QRandomGenerator random(seed);
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, random.generate());
    return image;
}

TEST(PngFile, TheReaderSeesThePicturesPixels)
{
    QImage grey(40, 30, QImage::Format_Grayscale8);
    grey.fill(77);
    QImage indexed(5, 7, QImage::Format_Indexed8);
    // The table comes before the pixels because fill and setPixel take indexes into it here: all
    // pixels become entry 1, then one becomes entry 0.
    indexed.setColorTable({qRgb(1, 2, 3), qRgb(250, 0, 9)});
    indexed.fill(1);
    indexed.setPixel(2, 3, 0);
    const struct {
        const char *name;
        QImage image;
    } cases[] = {
        {"one pixel", drawing(1, 1)},
        {"a card", drawing(345, 88)},
        // Noise compresses to more than one IDAT chunk of 64 KiB.
        {"noise over many chunks", noise(300, 300, QImage::Format_RGB32, 7)},
        // Straight alpha, not premultiplied, as PNG keeps it.
        {"alpha", noise(70, 50, QImage::Format_ARGB32, 8)},
        {"premultiplied alpha", drawing(60, 20).convertToFormat(QImage::Format_ARGB32_Premultiplied)},
        {"24-bit rows", drawing(33, 200).convertToFormat(QImage::Format_RGB888)},
        {"grey", grey},
        {"indexed", indexed},
    };
    for (const auto &c : cases) {
        const std::string bytes = png(c.image);
        const QImage read = readBack(bytes);
        ASSERT_FALSE(read.isNull()) << c.name << ": not read";
        // The reader may choose another storage format than the source had, for grey or indexed
        // pictures say, so both sides are converted to one format before they are compared.
        const QImage::Format format =
            c.image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
        EXPECT_EQ(read.hasAlphaChannel(), c.image.hasAlphaChannel()) << c.name;
        EXPECT_TRUE(read.convertToFormat(format) == c.image.convertToFormat(format))
            << c.name << ": other pixels";
    }
}

TEST(PngFile, KeepsThePicturesDensity)
{
    // The two densities differ so that swapped axes would show.
    QImage image = drawing(20, 10);
    image.setDotsPerMeterX(3780);
    image.setDotsPerMeterY(7559);
    const QImage read = readBack(png(image));
    EXPECT_EQ(read.dotsPerMeterX(), 3780);
    EXPECT_EQ(read.dotsPerMeterY(), 7559);
}

TEST(PngFile, ThrowsForAnEmptyPictureAndWhatTheSinkThrows)
{
    try {
        // The error has to come from this call itself, as produce is never reached.
        platform::imageFileContent(QImage(), platform::ImageFileFormat::Png);
        ADD_FAILURE() << "no error for a null picture";
    } catch (const platform::Error &e) {
        EXPECT_EQ(std::string(e.what()), "Bitmap image is not valid");
    }
    class FullSink final : public platform::ByteSink {
    public:
        void write(const char *, std::size_t size) override
        {
            // The size is added before the test, so a total of exactly 1000 bytes still passes and
            // the write that goes beyond it throws.
            if ((written += size) > 1000)
                throw platform::streamWriteError();
        }
        std::size_t written = 0;
    } sink;
    // Built outside EXPECT_THROW, so an error here is not mistaken for the sink's. The noise
    // picture is a temporary, gone before produce runs, and its random colours cannot compress to
    // under 1000 bytes, so the sink is sure to fill up.
    const platform::FileContent content =
        platform::imageFileContent(noise(200, 200, QImage::Format_RGB32, 9), platform::ImageFileFormat::Png);
    EXPECT_THROW(content.produce(sink), platform::Error);
}

} // namespace
