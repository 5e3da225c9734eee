// Reading a picture into its tile: the format told by the first bytes,
// then the format's own decoder (picture_*.cpp) feeding the tile; each
// format is one record (picture_format.h), defined beside its decoder.

#include "codec/picture_reader.h"

#include "codec/bmp.h"
#include "codec/errors.h"
#include "codec/input_file.h"
#include "picture_decode.h"
#include "picture_format.h"


#include <algorithm>
#include <cstring>
#include <new>

namespace platform {

// BMP's record: the program's own reader (bmp.h), which samples rather than
// averages, so it takes no tile.
extern const picture::Format picture::kBmpFormat{
    "BMP", "*.BMP", [](QByteArrayView head) { return picture::startsWith(head, "BM", 2); }, nullptr};

namespace {

using picture::u64;

// Shorter files are no picture of any kind; 14 bytes is a BMP file header.
constexpr qsizetype kShortestPicture = 14;

// How many first bytes tell the format.
constexpr qsizetype kHeadBytes = 64;

// Every format read, in the order their first bytes are tried.
const picture::Format *const kFormats[] = {
    &picture::kBmpFormat, &picture::kPngFormat, &picture::kJpegFormat, &picture::kGifFormat, &picture::kWebpFormat,
    &picture::kTiffFormat, &picture::kIcoFormat, &picture::kHeifFormat, &picture::kJxlFormat,
};

// The format a file's first bytes announce; null for none.
const picture::Format *formatOf(QByteArrayView head)
{
    for (const picture::Format *format : kFormats)
        if (format->sniff(head))
            return format;
    return nullptr;
}

QImage decodeScaled(const picture::Bytes &bytes, const picture::Format &format, QSize size, QRgb background,
                    qint64 maxPixels)
{
    picture::Tile tile(size, background, maxPixels);
    format.decode(bytes, tile);
    return tile.finish();
}

} // namespace

QImage readPictureScaled(const QString &path, QSize size, QRgb background)
{
    return readPictureScaled(path.toStdString(), size, background);
}

QImage readPictureScaled(const std::string &path, QSize size, QRgb background)
{
    const InputFile file(path);
    try {
        const QByteArray head = file.head(kHeadBytes);
        if (head.isEmpty())
            return {};
        if (head.size() < kShortestPicture)
            throw streamReadError();
        const picture::Format *format = formatOf(head);
        if (format == nullptr)
            throw invalidBitmap();
        if (format == &picture::kBmpFormat)
            return readBmpFileScaled(file, size);
        if (size.width() <= 0 || size.height() <= 0)
            return {};
        const picture::Bytes bytes(file);
        return decodeScaled(bytes, *format, size, background, kMaxBmpPixels);
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
}

QImage decodePictureScaled(QByteArrayView bytes, QSize size, QRgb background, qint64 maxPixels)
{
    try {
        if (bytes.isEmpty())
            return {};
        if (bytes.size() < kShortestPicture)
            throw streamReadError();
        const picture::Format *format = formatOf(bytes.first(std::min(bytes.size(), kHeadBytes)));
        if (format == nullptr)
            throw invalidBitmap();
        if (format == &picture::kBmpFormat)
            return decodeBmpScaled(bytes, size, maxPixels);
        if (size.width() <= 0 || size.height() <= 0)
            return {};
        const picture::Bytes memory(bytes);
        return decodeScaled(memory, *format, size, background, maxPixels);
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
}

std::vector<ReadableFormat> readablePictureFormats()
{
    std::vector<ReadableFormat> formats;
    for (const picture::Format *format : kFormats)
        formats.push_back({QString::fromLatin1(format->name),
                           QString::fromLatin1(format->patterns).split(QLatin1Char(' '))});
    return formats;
}

QStringList readablePicturePatterns()
{
    QStringList patterns;
    for (const ReadableFormat &format : readablePictureFormats())
        patterns += format.patterns;
    return patterns;
}

QString readablePictureNames()
{
    QStringList names;
    for (const ReadableFormat &format : readablePictureFormats())
        names += format.name.split(QStringLiteral(", "));
    const QString last = names.takeLast();
    return names.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

} // namespace platform
