#include "codec/picture_reader.h"

#include "codec/bmp.h"
#include "codec/errors.h"
#include "codec/input_file.h"
#include "codec/memory.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QIODevice>
#include <QImageReader>
#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

namespace {

using u64 = std::uint64_t;

// Shorter files are no picture of any kind; 14 bytes is a BMP file header.
constexpr qsizetype kShortestPicture = 14;

// The format a file's first bytes announce, as Qt's readers name it; empty
// when none of those read here.
QByteArray formatOf(const QByteArray &head)
{
    const auto startsWith = [&](const char *magic, std::size_t size, qsizetype at = 0) {
        return head.size() >= at + qsizetype(size) && std::memcmp(head.constData() + at, magic, size) == 0;
    };
    if (startsWith("\x89PNG\r\n\x1a\n", 8))
        return "png";
    if (startsWith("\xff\xd8\xff", 3))
        return "jpeg";
    if (startsWith("GIF87a", 6) || startsWith("GIF89a", 6))
        return "gif";
    if (startsWith("RIFF", 4) && startsWith("WEBP", 4, 8))
        return "webp";
    if (startsWith("II*\0", 4) || startsWith("MM\0*", 4))
        return "tiff";
    // An icon directory: reserved 0, type 1, at least one image.
    if (startsWith("\0\0\1\0", 4) && head.size() >= 6 && (head[4] != 0 || head[5] != 0))
        return "ico";
    return {};
}

// The bytes of a picture file: a regular file, read where asked, or the
// whole of any other file, read into memory first.
class PictureBytes {
public:
    explicit PictureBytes(const InputFile &file) : file_(file)
    {
        if (!file.isRegular()) {
            // A FIFO or device is held whole: Qt's readers seek. Past the
            // largest picture's own size no file of these formats is sane.
            constexpr qsizetype kMostBytes = qsizetype(4) * kMaxBmpPixels;
            if (file.readStart(memory_, kMostBytes + 1) || memory_.size() > kMostBytes)
                throw outOfResources();
        }
    }

    u64 size() const { return file_.isRegular() ? file_.size() : u64(memory_.size()); }

    // The device Qt's readers read from.
    std::unique_ptr<QIODevice> device() const
    {
        if (!file_.isRegular()) {
            auto buffer = std::make_unique<QBuffer>();
            buffer->setData(memory_);
            buffer->open(QIODevice::ReadOnly);
            return buffer;
        }
        auto qfile = std::make_unique<QFile>();
        if (!qfile->open(file_.descriptor(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle) ||
            !qfile->seek(0))
            throw streamReadError();
        return qfile;
    }

    // Up to `count` bytes from `offset` into `into`; how many there were.
    u64 read(u64 offset, u64 count, uchar *into) const
    {
        if (offset >= size())
            return 0;
        count = std::min(count, size() - offset);
        if (file_.isRegular())
            file_.readAt(offset, count, into);
        else
            std::copy_n(memory_.cbegin() + qsizetype(offset), count, into);
        return count;
    }

private:
    const InputFile &file_;
    QByteArray memory_;
};

// Reads forward through a file's bytes in pieces, for checking a structure
// without holding the file.
class Scanner {
public:
    Scanner(const PictureBytes &bytes, u64 from) : bytes_(bytes), position_(from) {}

    // The byte at the position, moving past it; -1 at the end.
    int next()
    {
        if (!fill())
            return -1;
        return piece_[position_++ - start_];
    }

    // Moves past `count` bytes; false when the file ends first.
    bool skip(u64 count)
    {
        position_ += count;
        return position_ <= bytes_.size();
    }

    // Moves to the next 0xFF byte; false when there is none.
    bool findFF()
    {
        while (fill()) {
            const uchar *from = piece_.data() + (position_ - start_);
            const void *ff = std::memchr(from, 0xff, std::size_t(end_ - position_));
            if (ff != nullptr) {
                position_ += u64(static_cast<const uchar *>(ff) - from);
                return true;
            }
            position_ = end_;
        }
        return false;
    }

private:
    bool fill()
    {
        if (position_ >= start_ && position_ < end_)
            return true;
        constexpr u64 kPiece = u64(1) << 18;
        piece_.resize(kPiece);
        start_ = position_;
        end_ = position_ + bytes_.read(position_, kPiece, piece_.data());
        return end_ > start_;
    }

    const PictureBytes &bytes_;
    std::vector<uchar> piece_;
    u64 start_ = 0, end_ = 0;
    u64 position_;
};

bool isRestart(int marker) { return marker >= 0xd0 && marker <= 0xd7; }

// The marker that follows: 0xFF, any fill bytes, then the marker's code;
// -1 when the bytes there are not a marker.
int nextMarker(Scanner &in)
{
    if (in.next() != 0xff)
        return -1;
    int marker = in.next();
    while (marker == 0xff)
        marker = in.next();
    return marker;
}

// The first marker after entropy-coded data, where stuffed zero bytes and
// restart markers belong to the data; -1 when the file ends first.
int markerAfterScan(Scanner &in)
{
    for (;;) {
        if (!in.findFF())
            return -1;
        int marker = nextMarker(in);
        if (marker < 0)
            return -1;
        if (marker != 0x00 && !isRestart(marker))
            return marker;
    }
}

// Whether a JPEG file runs to its end-of-image marker. libjpeg decodes a cut
// file all the same, greys out what is missing and only warns, so a cut
// file is found here instead: the marker segments are walked, and the
// entropy-coded data after each start of scan searched for the next marker.
bool jpegIsComplete(const PictureBytes &bytes)
{
    Scanner in(bytes, 2); // past the start-of-image marker
    int marker = nextMarker(in);
    for (;;) {
        if (marker < 0)
            return false;
        if (marker == 0xd9) // end of image
            return true;
        if (marker == 0x01 || isRestart(marker)) { // codes without a length
            marker = nextMarker(in);
            continue;
        }
        const int high = in.next();
        const int low = in.next();
        if (low < 0)
            return false;
        const int length = high << 8 | low;
        if (length < 2 || !in.skip(u64(length - 2)))
            return false;
        marker = marker == 0xda ? markerAfterScan(in) : nextMarker(in); // 0xDA: start of scan
    }
}

// Reads `count` bytes, most significant first; -1 when the file ends first.
std::int64_t bigEndian(Scanner &in, int count)
{
    std::int64_t value = 0;
    for (int i = 0; i < count; ++i) {
        const int byte = in.next();
        if (byte < 0)
            return -1;
        value = value << 8 | byte;
    }
    return value;
}

// Whether a PNG file's chunks run whole to its end chunk. Checked before
// libpng reads it: libpng would find a cut file too, but reports it on
// standard error on its own.
bool pngIsComplete(const PictureBytes &bytes)
{
    Scanner in(bytes, 8); // past the signature
    for (;;) {
        const std::int64_t length = bigEndian(in, 4);
        const std::int64_t type = bigEndian(in, 4);
        if (length < 0 || type < 0 || length > 0x7fffffff)
            return false;
        if (type == 0x49454e44) // "IEND"
            return true;
        if (!in.skip(u64(length) + 4)) // the data and its checksum
            return false;
    }
}

// Whether a TIFF file's first directory lies within it, which libtiff would
// otherwise report on standard error before failing.
bool tiffDirectoryIsPresent(const PictureBytes &bytes)
{
    uchar head[8];
    if (bytes.read(0, 8, head) != 8)
        return false;
    const bool little = head[0] == 'I';
    const u64 offset = little ? qFromLittleEndian<quint32>(head + 4) : qFromBigEndian<quint32>(head + 4);
    uchar count[2];
    if (offset < 8 || bytes.read(offset, 2, count) != 2)
        return false;
    const u64 entries = little ? qFromLittleEndian<quint16>(count) : qFromBigEndian<quint16>(count);
    return offset + 2 + 12 * entries + 4 <= bytes.size();
}

// Moves past a run of GIF data sub-blocks and its zero-length terminator;
// false when the file ends first.
bool skipSubBlocks(Scanner &in)
{
    for (;;) {
        const int length = in.next();
        if (length < 0)
            return false;
        if (length == 0)
            return true;
        if (!in.skip(u64(length)))
            return false;
    }
}

// Whether a GIF file holds its first frame whole. Qt's reader shows as much
// of a cut frame as there is, so the blocks up to the end of that frame's
// data are walked here.
bool gifFirstFrameIsComplete(const PictureBytes &bytes)
{
    Scanner in(bytes, 10); // past the signature and the screen's size
    const int flags = in.next();
    if (flags < 0 || !in.skip(2))
        return false;
    if ((flags & 0x80) != 0 && !in.skip(3 * (u64(2) << (flags & 7)))) // global colour table
        return false;
    for (;;) {
        switch (in.next()) {
        case 0x21: // extension: its label, then sub-blocks
            if (in.next() < 0 || !skipSubBlocks(in))
                return false;
            break;
        case 0x2c: { // image descriptor
            if (!in.skip(8))
                return false;
            const int imageFlags = in.next();
            if (imageFlags < 0)
                return false;
            if ((imageFlags & 0x80) != 0 && !in.skip(3 * (u64(2) << (imageFlags & 7))))
                return false;
            return in.next() >= 0 && skipSubBlocks(in); // code size, then the data
        }
        default: // the trailer before any frame, or no block at all
            return false;
        }
    }
}

// Which source cells (of `source`) lie in a target cell (of `target`) and
// how much of each, when both span the same length: cells are measured in
// units of 1 / (source * target) of it, so that every overlap is a whole
// number and each target cell's overlaps add up to `source`. Only the first
// and the last cell may be covered in part.
struct Span {
    u64 first = 0;  // first source cell
    u64 count = 0;  // source cells, at least 1
    u64 head = 0;   // the overlap of the first cell
    u64 tail = 0;   // of the last, when count > 1
    u64 full = 0;   // of every cell between

    u64 weight(u64 k) const { return k == 0 ? head : k + 1 == count ? tail : full; }
};

std::vector<Span> spans(u64 source, u64 target)
{
    std::vector<Span> result(target);
    for (u64 t = 0; t < target; ++t) {
        const u64 from = t * source, to = (t + 1) * source; // in units
        Span &span = result[t];
        span.first = from / target;
        const u64 last = (to - 1) / target;
        span.count = last - span.first + 1;
        span.head = std::min((span.first + 1) * target, to) - from;
        span.tail = to - std::max(last * target, from);
        span.full = target;
    }
    return result;
}

// Reduces (or enlarges) `image`, RGB32 or premultiplied ARGB32, to `size`
// by area averaging: each target pixel is the mean of the source area under
// it, partly covered pixels weighted by how much of them it covers, laid on
// `background` where the source is transparent. Sums are kept exactly in
// integers and rounded once.
QImage areaAverage(const QImage &image, QSize size, QRgb background)
{
    const auto sw = static_cast<u64>(image.width());
    const auto sh = static_cast<u64>(image.height());
    const auto tw = static_cast<u64>(size.width());
    const auto th = static_cast<u64>(size.height());
    QImage out(size, QImage::Format_RGB32);
    if (out.isNull())
        throw outOfResources();
    const std::vector<Span> columns = spans(sw, tw);
    const std::vector<Span> rows = spans(sh, th);

    // One source row reduced to the target's width: per target column the
    // weighted sums of alpha, red, green and blue. A source row shared by
    // neighbouring target rows is reduced once.
    std::vector<u64> rowSums(4 * tw);
    u64 reducedRow = ~u64(0);
    const auto reduceRow = [&](u64 y) {
        if (y == reducedRow)
            return;
        reducedRow = y;
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(int(y)));
        for (u64 c = 0; c < tw; ++c) {
            const Span &span = columns[c];
            u64 sum[4] = {0, 0, 0, 0};
            for (u64 k = 0; k < span.count; ++k) {
                const QRgb p = line[span.first + k];
                const u64 w = span.weight(k);
                sum[0] += w * (p >> 24);
                sum[1] += w * ((p >> 16) & 0xff);
                sum[2] += w * ((p >> 8) & 0xff);
                sum[3] += w * (p & 0xff);
            }
            std::copy(sum, sum + 4, rowSums.begin() + std::ptrdiff_t(4 * c));
        }
    };

    const u64 area = sw * sh;
    const auto part = [](int value) { return static_cast<u64>(value); };
    const u64 back[3] = {part(qRed(background)), part(qGreen(background)), part(qBlue(background))};
    std::vector<u64> totals(4 * tw);
    for (u64 t = 0; t < th; ++t) {
        std::fill(totals.begin(), totals.end(), u64(0));
        const Span &span = rows[t];
        for (u64 k = 0; k < span.count; ++k) {
            reduceRow(span.first + k);
            const u64 w = span.weight(k);
            for (u64 i = 0; i < 4 * tw; ++i)
                totals[i] += w * rowSums[i];
        }
        auto *dst = reinterpret_cast<QRgb *>(out.scanLine(int(t)));
        for (u64 c = 0; c < tw; ++c) {
            const u64 *total = totals.data() + 4 * c;
            // Premultiplied colour plus the background where alpha is
            // missing, divided by the whole area (sw * sh units per pixel,
            // 255 for alpha), rounded to nearest.
            const u64 missing = 255 * area - total[0];
            const u64 divisor = 255 * area;
            const auto channel = [&](int ch) {
                const u64 scaled = 255 * total[ch] + missing * back[ch - 1];
                return static_cast<int>(std::min<u64>(255, (scaled + divisor / 2) / divisor));
            };
            dst[c] = qRgb(channel(1), channel(2), channel(3));
        }
    }
    return out;
}

// Makes Qt's readers take any picture within our own limit; their default
// limit (256 MiB) is below it. Set once: the limit is shared by all readers.
void allowLargePictures()
{
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr qint64 kBytesPerPixel = 8; // 16 bits a channel, the widest
        QImageReader::setAllocationLimit(int(kMaxBmpPixels * kBytesPerPixel >> 20) + 1);
    });
}

// The JPEG reduction (1/8, 1/4, 1/2) that still covers `target` each way:
// libjpeg then skips most of the decoding work, and the size asked for is
// exactly what it makes, so Qt scales no further.
QSize jpegDecodeSize(QSize stored, QSize target)
{
    const int need = std::max(target.width(), target.height()); // either way up
    for (int d : {8, 4, 2}) {
        const QSize reduced((stored.width() + d - 1) / d, (stored.height() + d - 1) / d);
        if (reduced.width() >= need && reduced.height() >= need)
            return reduced;
    }
    return stored;
}

QImage readWithQt(const InputFile &file, const QByteArray &format, QSize size, QRgb background)
{
    allowLargePictures();
    const PictureBytes bytes(file);
    const std::unique_ptr<QIODevice> device = bytes.device();
    if ((format == "png" && !pngIsComplete(bytes)) || (format == "tiff" && !tiffDirectoryIsPresent(bytes)))
        throw invalidBitmap();
    QImageReader reader(device.get(), format);
    reader.setAutoTransform(true);
    if (!reader.canRead())
        throw invalidBitmap();

    // An icon holds several pictures; the largest one is shown.
    if (format == "ico" && reader.imageCount() > 1) {
        int best = 0;
        qint64 bestArea = -1;
        for (int i = 0; i < reader.imageCount(); ++i) {
            if (!reader.jumpToImage(i))
                break;
            const QSize s = reader.size();
            if (qint64(s.width()) * s.height() > bestArea) {
                bestArea = qint64(s.width()) * s.height();
                best = i;
            }
        }
        if (!reader.jumpToImage(best))
            throw invalidBitmap();
    }

    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty())
        throw invalidBitmap();
    if (qint64(stored.width()) * stored.height() > kMaxBmpPixels)
        throw outOfResources();
    if (format == "jpeg" && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        const QSize decoded = jpegDecodeSize(stored, size);
        if (decoded != stored)
            reader.setScaledSize(decoded);
    }

    // The toolkit's decoders give a null picture when memory runs out, as
    // they do for a damaged file; the room for the picture, twice over for
    // the conversions below, is asked for first, so that a null picture
    // means a damaged file.
    const QSize decodedSize = reader.scaledSize().isValid() ? reader.scaledSize() : stored;
    requireHeadroom(std::size_t(decodedSize.width()) * std::size_t(decodedSize.height()) * 4 * 2 +
                    kToolkitHeadroom);
    QImage image = reader.read();
    if (image.isNull())
        throw invalidBitmap();
    if ((format == "jpeg" && !jpegIsComplete(bytes)) || (format == "gif" && !gifFirstFrameIsComplete(bytes)))
        throw invalidBitmap();

    image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (image.isNull())
        throw outOfResources();
    const QColorSpace space = image.colorSpace();
    if (space.isValid() && space != QColorSpace(QColorSpace::SRgb)) {
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
        if (image.isNull())
            throw outOfResources();
    }
    return areaAverage(image, size, background);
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
        const QByteArray head = file.head(16);
        if (head.isEmpty())
            return {};
        if (head.size() < kShortestPicture)
            throw streamReadError();
        if (head.startsWith("BM"))
            return readBmpFileScaled(file, size);
        const QByteArray format = formatOf(head);
        if (format.isEmpty())
            throw invalidBitmap();
        if (size.width() <= 0 || size.height() <= 0)
            return {};
        return readWithQt(file, format, size, background);
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
}

QStringList readablePicturePatterns()
{
    return {QStringLiteral("*.BMP"),  QStringLiteral("*.PNG"),  QStringLiteral("*.JPG"),
            QStringLiteral("*.JPEG"), QStringLiteral("*.GIF"),  QStringLiteral("*.WEBP"),
            QStringLiteral("*.TIF"),  QStringLiteral("*.TIFF"), QStringLiteral("*.ICO")};
}

} // namespace platform
