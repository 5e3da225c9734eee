// Reading a picture into its tile: the format told by the first bytes,
// then the format's own decoder (picture_*.cpp) feeding the tile.

#include "codec/picture_reader.h"

#include "codec/bmp.h"
#include "codec/errors.h"
#include "codec/input_file.h"
#include "picture_decode.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <new>

namespace platform {

namespace {

using picture::u64;

// Shorter files are no picture of any kind; 14 bytes is a BMP file header.
constexpr qsizetype kShortestPicture = 14;

// How many first bytes tell the format.
constexpr qsizetype kHeadBytes = 64;

enum class Format { Unknown, Bmp, Png, Jpeg, Gif, Webp, Tiff, Ico, Heif, Jxl };

// Whether an ISO media file's type box names a HEIF brand (HEIC, AVIF or
// the general image brand) as its own or among those it is compatible with.
bool isHeif(QByteArrayView head)
{
    if (head.size() < 12 || head.sliced(4, 4) != QByteArrayView("ftyp"))
        return false;
    const quint32 boxSize = qFromBigEndian<quint32>(head.data());
    static const char *const kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                          "mif1", "msf1", "avif", "avis"};
    const auto named = [&](qsizetype at) {
        for (const char *brand : kBrands)
            if (head.sliced(at, 4) == QByteArrayView(brand, 4))
                return true;
        return false;
    };
    if (named(8))
        return true;
    for (qsizetype at = 16; at + 4 <= std::min<qsizetype>(head.size(), boxSize); at += 4)
        if (named(at))
            return true;
    return false;
}

// The format a file's first bytes announce.
Format formatOf(QByteArrayView head)
{
    const auto startsWith = [&](const char *magic, qsizetype size, qsizetype at = 0) {
        return head.size() >= at + size && std::memcmp(head.data() + at, magic, std::size_t(size)) == 0;
    };
    if (startsWith("BM", 2))
        return Format::Bmp;
    if (startsWith("\x89PNG\r\n\x1a\n", 8))
        return Format::Png;
    if (startsWith("\xff\xd8\xff", 3))
        return Format::Jpeg;
    if (startsWith("GIF87a", 6) || startsWith("GIF89a", 6))
        return Format::Gif;
    if (startsWith("RIFF", 4) && startsWith("WEBP", 4, 8))
        return Format::Webp;
    if (startsWith("II*\0", 4) || startsWith("MM\0*", 4) || startsWith("II+\0", 4) || startsWith("MM\0+", 4))
        return Format::Tiff;
    // An icon or cursor directory: reserved 0, type 1 or 2, at least one image.
    if ((startsWith("\0\0\1\0", 4) || startsWith("\0\0\2\0", 4)) && head.size() >= 6 && (head[4] != 0 || head[5] != 0))
        return Format::Ico;
    if (startsWith("\xff\x0a", 2) || startsWith("\0\0\0\x0cJXL \r\n\x87\n", 12))
        return Format::Jxl;
    if (isHeif(head))
        return Format::Heif;
    return Format::Unknown;
}

QImage decodeScaled(const picture::Bytes &bytes, Format format, QSize size, QRgb background, qint64 maxPixels)
{
    picture::Tile tile(size, background, maxPixels);
    switch (format) {
    case Format::Png: picture::decodePng(bytes, tile); break;
    case Format::Jpeg: picture::decodeJpeg(bytes, tile); break;
    case Format::Gif: picture::decodeGif(bytes, tile); break;
    case Format::Webp: picture::decodeWebp(bytes, tile); break;
    case Format::Tiff: picture::decodeTiff(bytes, tile); break;
    case Format::Ico: picture::decodeIco(bytes, tile); break;
    case Format::Heif: picture::decodeHeif(bytes, tile); break;
    case Format::Jxl: picture::decodeJxl(bytes, tile); break;
    default: throw invalidBitmap();
    }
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
        const Format format = formatOf(head);
        if (format == Format::Bmp)
            return readBmpFileScaled(file, size);
        if (format == Format::Unknown)
            throw invalidBitmap();
        if (size.width() <= 0 || size.height() <= 0)
            return {};
        const picture::Bytes bytes(file);
        return decodeScaled(bytes, format, size, background, kMaxBmpPixels);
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
        const Format format = formatOf(bytes.first(std::min(bytes.size(), kHeadBytes)));
        if (format == Format::Bmp)
            return decodeBmpScaled(bytes, size, maxPixels);
        if (format == Format::Unknown)
            throw invalidBitmap();
        if (size.width() <= 0 || size.height() <= 0)
            return {};
        const picture::Bytes memory(bytes);
        return decodeScaled(memory, format, size, background, maxPixels);
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
}

QStringList readablePicturePatterns()
{
    return {QStringLiteral("*.BMP"),  QStringLiteral("*.PNG"),  QStringLiteral("*.JPG"),
            QStringLiteral("*.JPEG"), QStringLiteral("*.GIF"),  QStringLiteral("*.WEBP"),
            QStringLiteral("*.TIF"),  QStringLiteral("*.TIFF"), QStringLiteral("*.ICO"),
            QStringLiteral("*.HEIC"), QStringLiteral("*.HEIF"), QStringLiteral("*.AVIF"),
            QStringLiteral("*.JXL")};
}

} // namespace platform
