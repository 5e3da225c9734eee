/*
 * Makes picture files in many formats, pairs them with the picture a reader should get, and
 * derives damaged files from them. Files are built here byte by byte or by command-line encoders
 * run through Maker; the truth is the source scene, a turned copy of it, or a reference decoder's
 * output. Some truths are decoded only when a tile size is asked for, from files in the work
 * folder, so that folder must stay intact while the fixtures are in use. damagedFixtures builds
 * the valid set first and finds its raw material there by name prefix, which ties it to those
 * names and their order.
 */
#include "picture_fixtures.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTransform>
#include <QtEndian>

#include <zlib.h>

#include <cstdio> // jpeglib.h needs FILE
#include <jpeglib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

namespace picfix {

namespace {

// These are paths on the test machine, handed to the tools as they are. kDefaultCmyk is the
// profile assumed for CMYK files that carry none, while kOtherCmyk is the one embedded in a file
// that has its own.
const char *const kSrgbProfile = "/usr/share/color/icc/ghostscript/srgb.icc";
const char *const kDefaultCmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
const char *const kOtherCmyk = "/usr/share/color/icc/ghostscript/ps_cmyk.icc";
const char *const kAdobeRgb = "/usr/share/color/icc/colord/AdobeRGB1998.icc";

// A smooth picture with edges: gradients, a disc and a bar; with `alpha`,
// a corner fading out and a fully transparent square.
QImage scene(int width, int height, bool alpha, bool shapes = true)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // Red runs from 0 in the first column to 255 in the last, green likewise down the rows. Width
    // and height must be at least 2, since both divisions are by the size less one.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 255 / (width - 1), y * 255 / (height - 1), 90, 255));
    QPainter p(&image);
    if (!shapes)
        return image;
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(250, 240, 20));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(width * 0.15, height * 0.2, width * 0.35, height * 0.45));
    p.fillRect(QRectF(width * 0.6, height * 0.55, width * 0.3, height * 0.12), QColor(20, 30, 40));
    if (alpha) {
        // Source mode replaces pixels together with their alpha. Under the default mode a fully
        // transparent fill would change nothing. At 120 x 90 the cleared area is columns 84 to 119
        // of rows 0 to 26.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(QRectF(width * 0.7, 0, width * 0.3, height * 0.3), QColor(0, 0, 0, 0));
        p.fillRect(QRectF(0, height * 0.75, width * 0.3, height * 0.25), QColor(200, 60, 60, 120));
    }
    p.end();
    return image;
}

// Four flat bands of colour, for CMYK, whose reference is another colour
// engine: they meet on band edges only.
QImage bands(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    const QRgb colours[] = {qRgb(200, 60, 90), qRgb(40, 160, 70), qRgb(30, 70, 200), qRgb(230, 220, 200)};
    // x * 4 / width stays between 0 and 3 because x is below width. At a width of 120 the bands
    // are 30 columns each: column 29 gives 0 and column 30 gives 1.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, colours[x * 4 / width]);
    return image;
}

// The JPEG scale the reader picks for a tile of `size`: the smallest of
// 1/8, 1/4 and 1/2 that still covers it either way up.
int jpegScale(QSize picture, QSize size)
{
    // The longer side of the tile must fit both sides of the reduced picture, whose sizes round up
    // as libjpeg's do. For 480 x 400 and a 48-pixel tile, 1/8 gives 60 x 50 and is taken; for 120
    // x 90 even 1/2 gives only 60 x 45, so the result is 1.
    const int need = std::max(size.width(), size.height());
    for (int d : {8, 4, 2})
        if ((picture.width() + d - 1) / d >= need && (picture.height() + d - 1) / d >= need)
            return d;
    return 1;
}

// The JPEG with its AC scans (spectral start above 0) left out: what a
// progressive file gives at 1/8, where only the DC scans count.
QByteArray dcScansOnly(const QByteArray &jpeg)
{
    // The two bytes kept first are the start-of-image marker, which has no length field and so
    // cannot go through the segment loop.
    QByteArray out = jpeg.left(2);
    qsizetype at = 2;
    // Reading past the end gives -1, which equals no marker byte, so the look-ahead below needs no
    // bounds checks of its own.
    const auto byte = [&](qsizetype i) { return i < jpeg.size() ? int(uchar(jpeg[i])) : -1; };
    while (at + 2 <= jpeg.size()) {
        const int marker = byte(at + 1);
        if (marker == 0xd9)
            return out + jpeg.mid(at, 2);
        // A segment's length counts its own two bytes but not the marker's, hence the extra 2: a
        // length of 16 puts the next marker 18 bytes on.
        const qsizetype end = at + 2 + (byte(at + 2) << 8 | byte(at + 3));
        // Segments other than scans are copied whole, among them the Huffman tables between scans,
        // so the DC scans that remain still find their tables.
        if (marker != 0xda) {
            out.append(jpeg.mid(at, end - at));
            at = end;
            continue;
        }
        qsizetype data = end;
        // Scan data has no length and runs up to the next marker. An ff followed by 00 is a data
        // byte, and ff d0 to ff d7 are restart markers inside the scan, so neither ends it.
        while (data + 1 < jpeg.size() &&
               !(byte(data) == 0xff && byte(data + 1) != 0 && !(byte(data + 1) >= 0xd0 && byte(data + 1) <= 0xd7)))
            ++data;
        // The component count is at offset 4, followed by two bytes for each component, so with
        // three components the spectral start is at offset 11. DC refinement scans start at 0 too
        // and are kept.
        if (byte(at + 5 + 2 * byte(at + 4)) == 0) // Ss
            out.append(jpeg.mid(at, data - at));
        at = data;
    }
    return out;
}

// libjpeg's own decode at 1/`scale` with nothing guessed for missing AC
// coefficients (no block smoothing, which djpeg cannot turn off), RGB.
QImage libjpegDecode(const QByteArray &jpeg, int scale)
{
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    // The standard error manager ends the whole process on a fatal error, so this must be given
    // only files libjpeg can decode.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.constData()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Reading the header sets the defaults for these parameters and starting the decoder fixes
    // them, so they have to be set between the two calls.
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(scale);
    info.do_block_smoothing = FALSE;
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    QImage image(int(info.output_width), int(info.output_height), QImage::Format_RGB888);
    // The decoder advances output_scanline itself. Rows go through scanLine because QImage pads
    // them to 4 bytes, while libjpeg writes 3 bytes a pixel without padding.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.scanLine(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool have(const char *program) { return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty(); }

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // False comes back on a timeout and also when the program could not be started. After a kill
    // the second wait lets the process end before the QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    // A crashed program has no meaningful exit code, so the exit status is asked first.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// An unreadable file and an empty one both give an empty array; Maker::make reports either as
// nothing written.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file Qt cannot read gives a null image, which stays null through the conversion. Callers that
// need a reference test for that.
QImage picture(const QString &path) { return QImage(path).convertToFormat(QImage::Format_ARGB32); }

// Makes fixtures in one folder, noting the encoders that are missing.
class Maker {
public:
    // mkpath makes the parent folders too and does not mind a folder that already exists.
    explicit Maker(const QString &work) : dir_(work) { QDir().mkpath(work); }

    QString path(const QString &name) const { return dir_.filePath(name); }

    // The name's extension decides the format written. PPM has no alpha channel, so only opaque
    // scenes are saved as .ppm. The result of the save is not checked here; a file that is absent
    // shows when a tool fails to read it.
    QString saved(const QImage &image, const QString &name)
    {
        image.save(path(name));
        return path(name);
    }

    // Runs `program` to make `output`; the fixture is skipped (with the
    // program named) when the program is missing or fails.
    bool make(Fixture &fixture, const char *program, const QStringList &arguments, const QString &output)
    {
        if (!have(program)) {
            fixture.missing = program;
            return false;
        }
        // Failure is kept apart from absence in the note, so a skipped fixture tells whether to
        // install the tool or to look at its arguments.
        if (!run(QString::fromLatin1(program), arguments)) {
            fixture.missing = std::string(program) + " (failed)";
            return false;
        }
        // Fixtures made in several steps call this once a step, and the bytes of the last step
        // replace the earlier ones. `output` may also be a file the program changed in place, as
        // tiffset does.
        fixture.bytes = contents(output);
        if (fixture.bytes.isEmpty())
            fixture.missing = std::string(program) + " (wrote nothing)";
        return !fixture.bytes.isEmpty();
    }

    // The picture Debian's reference decoder for the format gives back.
    QImage decoded(const char *program, const QStringList &arguments, const QString &output)
    {
        // A missing tool, a failed run and an unreadable result all give a null image without
        // noting which it was.
        if (!have(program) || !run(QString::fromLatin1(program), arguments))
            return {};
        return picture(output);
    }

private:
    QDir dir_;
};

// Builds one PNG chunk: length, type, data and checksum, the numbers big-endian. Without data it
// is 12 bytes long, the size damagedFixtures cuts off to remove the end chunk.
QByteArray chunkOf(const QByteArray &type, const QByteArray &data)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), out.data());
    // The checksum covers the type and the data, but not the length, which is why those two are
    // joined first.
    const QByteArray body = type + data;
    out.append(body);
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()))),
                          crc.data());
    return out + crc;
}

// Where the first scan's entropy-coded data begins and ends in a JPEG
// file; {-1, -1} without a scan.
std::pair<qsizetype, qsizetype> firstScanData(const QByteArray &jpeg)
{
    const qsizetype sos = jpeg.indexOf(QByteArray::fromHex("ffda"));
    if (sos < 0)
        return {-1, -1};
    // Skips the scan header by its own length. With three components that length is 12, so the
    // coded data starts 14 bytes after the marker.
    const qsizetype data = sos + 2 + (uchar(jpeg[sos + 2]) << 8 | uchar(jpeg[sos + 3]));
    qsizetype end = data;
    // Stops at the first real marker, passing over stuffed ff 00 pairs and restart markers as
    // dcScansOnly does; without one it stops at the last byte.
    while (end + 1 < jpeg.size() &&
           !(uchar(jpeg[end]) == 0xff && uchar(jpeg[end + 1]) != 0 && !(uchar(jpeg[end + 1]) >= 0xd0 && uchar(jpeg[end + 1]) <= 0xd7)))
        ++end;
    return {data, end};
}

// The JPEG with `insert` put in after the segment that starts with `marker`.
QByteArray afterSegment(const QByteArray &jpeg, const char *marker, const QByteArray &insert)
{
    // `marker` is given as hex digits, and its first occurrence is used. When it is absent the
    // result is empty, which the caller takes as a fixture that could not be made.
    const qsizetype at = jpeg.indexOf(QByteArray::fromHex(marker));
    if (at < 0)
        return {};
    const qsizetype end = at + 2 + (uchar(jpeg[at + 2]) << 8 | uchar(jpeg[at + 3]));
    return jpeg.left(end) + insert + jpeg.mid(end);
}

// A GIF of `width` x `height` pixels, `palette` (RGB triples) its global
// colour table or none when empty, LZW-coded at `codeSize` bits (2 to 11)
// with a clear code before every pair of pixels, so that codes stay
// codeSize + 1 bits wide.
QByteArray lzwGif(int width, int height, const QByteArray &palette, int codeSize,
                  const std::function<int(int, int)> &index)
{
    QByteArray gif("GIF89a");
    // GIF numbers are little-endian 16-bit values, so v must lie between 0 and 65535.
    const auto u16 = [&](int v) { gif.append(char(v & 0xff)).append(char(v >> 8)); };
    u16(width);
    u16(height);
    int tableBits = 0;
    // Finds the table size field, where a value of n means 2^(n + 1) colours. A palette of 768
    // bytes gives 7, since 3 * 256 is the first size that holds it; a shorter palette is filled up
    // with zeros.
    while (palette.size() > 3 * (1 << (tableBits + 1)))
        ++tableBits;
    gif.append(char(palette.isEmpty() ? 0 : 0x80 | tableBits)).append('\0').append('\0');
    if (!palette.isEmpty())
        gif.append(palette.leftJustified(3 * (1 << (tableBits + 1)), '\0'));
    gif.append(',');
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    gif.append('\0');
    gif.append(char(codeSize));
    // The clear code follows the last pixel index and the end code follows the clear code. At 8
    // bits these are 256 and 257, written 9 bits wide.
    const int clear = 1 << codeSize, width1 = codeSize + 1;
    QByteArray data;
    quint64 bits = 0;
    int count = 0;
    // Codes are packed from the lowest bit up, and a code may span bytes. Fewer than 8 bits stay
    // waiting between calls, so the 64-bit store has ample room for the next code.
    const auto code = [&](int c) {
        bits |= quint64(c) << count;
        count += width1;
        while (count >= 8) {
            data.append(char(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    };
    int n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The pixel count runs on across row ends, so pairs are not tied to rows. Restarting
            // it in each row would change the stream for odd widths.
            if (n++ % 2 == 0)
                code(clear);
            // The index must be below the clear code, or it would be read as a clear, an end or a
            // table entry.
            code(index(x, y));
        }
    code(clear + 1);
    // The last bits rarely fill a byte; without this the end code could be lost.
    if (count > 0)
        data.append(char(bits & 0xff));
    // Image data is split into blocks of up to 255 bytes, the most one length byte can state. A
    // block of length 0 then closes the data, and the semicolon closes the file.
    for (qsizetype at = 0; at < data.size(); at += 255) {
        const QByteArray block = data.mid(at, 255);
        gif.append(char(block.size())).append(block);
    }
    gif.append('\0').append(';');
    return gif;
}

// A little-endian TIFF of one directory whose entries are (tag, type,
// count, values as bytes); values of more than 4 bytes go after the
// directory, and `data` after them. `dataAt` receives where `data` starts.
QByteArray tiffOf(const std::vector<std::tuple<quint16, quint16, quint32, QByteArray>> &entries,
                  const QByteArray &data, const std::function<void(QByteArray &, quint32)> &patch)
{
    QByteArray out("II*\0\x08\0\0\0", 8);
    // The directory starts at 8 and has a 2-byte count, 12 bytes an entry and a 4-byte link.
    // Twelve entries end at 8 + 2 + 144 + 4 = 158, where the long values begin.
    const quint32 directoryEnd = 8 + 2 + 12 * quint32(entries.size()) + 4;
    QByteArray extra;
    QByteArray directory(2, '\0');
    qToLittleEndian<quint16>(quint16(entries.size()), directory.data());
    // Entries are written in the order given, and TIFF wants them sorted by ascending tag, so the
    // caller must list them that way.
    for (const auto &[tag, type, count, values] : entries) {
        QByteArray entry(12, '\0');
        qToLittleEndian<quint16>(tag, entry.data());
        qToLittleEndian<quint16>(type, entry.data() + 2);
        qToLittleEndian<quint32>(count, entry.data() + 4);
        // Short values sit in the entry itself, at the start of its 4-byte field. Longer ones
        // leave an offset there, counted from the start of the file.
        if (values.size() <= 4) {
            std::memcpy(entry.data() + 8, values.constData(), std::size_t(values.size()));
        } else {
            qToLittleEndian<quint32>(directoryEnd + quint32(extra.size()), entry.data() + 8);
            extra.append(values);
        }
        directory.append(entry);
    }
    // A link of 0 says that no further directory follows.
    directory.append(QByteArray(4, '\0'));
    out.append(directory).append(extra);
    const quint32 dataAt = quint32(out.size());
    out.append(data);
    // Runs last because the position of `data` depends on how many long values came before it,
    // which the caller cannot know when listing the entries.
    patch(out, dataAt);
    return out;
}

QByteArray le16(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v & 0xff)).append(char(v >> 8 & 0xff));
    return out;
}

QByteArray le32(quint32 v)
{
    QByteArray out(4, '\0');
    qToLittleEndian<quint32>(v, out.data());
    return out;
}

// An old-style JPEG TIFF (compression 6), as scanners and old cameras
// wrote them: the whole JFIF stream as the one strip, named by the
// JPEGInterchangeFormat tags.
QByteArray oldStyleJpegTiff(const QByteArray &jpeg, int width, int height)
{
    // The strip tags (273, 279) and the interchange tags (513, 514) describe the same bytes. The
    // patch finds value fields by entry index, at 10 + 12 * entry + 8, so entry 5 is at byte 78
    // and entry 9 at 126; adding or moving a tag means changing those indices. Only the three
    // sample widths exceed 4 bytes, so the stream starts at 158 + 6 = 164.
    const quint32 size = quint32(jpeg.size());
    // The offsets are filled in once the data's place is known.
    return tiffOf({{256, 3, 1, le16({width})},
                   {257, 3, 1, le16({height})},
                   {258, 3, 3, le16({8, 8, 8})},
                   {259, 3, 1, le16({6})},
                   {262, 3, 1, le16({6})},
                   {273, 4, 1, le32(0)},
                   {277, 3, 1, le16({3})},
                   {278, 3, 1, le16({height})},
                   {279, 4, 1, le32(size)},
                   {513, 4, 1, le32(0)},
                   {514, 4, 1, le32(size)},
                   {530, 3, 2, le16({2, 2})}},
                  jpeg, [](QByteArray &out, quint32 at) {
                      // Entries 5 (StripOffsets) and 9 (JPEGInterchangeFormat).
                      for (int entry : {5, 9})
                          qToLittleEndian<quint32>(at, out.data() + 10 + 12 * entry + 8);
                  });
}

// Rows of 16-bit RGB samples, filter 0, from `image`; pixels of `key` colour
// stay as they are, for a tRNS chunk to make transparent.
QByteArray rgb16Rows(const QImage &image)
{
    QByteArray rows;
    for (int y = 0; y < image.height(); ++y) {
        // Each PNG row starts with its filter type, here 0 for unfiltered samples.
        rows.append('\0');
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            // 16-bit samples whose low byte is not the high byte's copy.
            for (int v : {qRed(p), qGreen(p), qBlue(p)}) {
                // Times 257 repeats the byte in both halves, and the xor then changes at most the
                // two lowest bits. A value of 1 at column 10 becomes 257 ^ 2 = 259. The high byte
                // stays v, so reduction to 8 bits still gives the source colour.
                const int wide = v * 257 ^ (x & 0x3);
                rows.append(char(wide >> 8)).append(char(wide & 0xff));
            }
        }
    }
    return rows;
}

} // namespace

// Wraps rows in a PNG file. The rows must already carry their filter bytes and fit the size, depth
// and colour type given, since nothing here compares them.
QByteArray pngOf(int width, int height, int bitDepth, int colourType, const QByteArray &rows,
                 const std::vector<std::pair<QByteArray, QByteArray>> &chunks)
{
    // The last three bytes stay 0: deflate compression, the standard filter method and no
    // interlacing.
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(width), header.data());
    qToBigEndian<quint32>(quint32(height), header.data() + 4);
    header[8] = char(bitDepth);
    header[9] = char(colourType);
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png.append(chunkOf("IHDR", header));
    // Extra chunks go between the header and the image data, where tRNS has to stand to take
    // effect.
    for (const auto &[type, data] : chunks)
        png.append(chunkOf(type, data));
    // compress needs a buffer for the worst case and writes the length it really used back into
    // `size`. The array is cut to that length afterwards, so that no unused bytes end up in the
    // data chunk.
    uLongf size = compressBound(uLong(rows.size()));
    QByteArray packed(qsizetype(size), '\0');
    compress(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(rows.constData()),
             uLong(rows.size()));
    packed.resize(qsizetype(size));
    png.append(chunkOf("IDAT", packed));
    png.append(chunkOf("IEND", {}));
    return png;
}

QByteArray exifWithOrientation(int orientation)
{
    // A big-endian TIFF header whose directory follows at offset 8. The directory has a single
    // entry, making 26 bytes in all; JPEG needs the "Exif" prefix put before this, while PNG and
    // WebP take it bare.
    QByteArray exif("MM\0*\0\0\0\x08", 8);
    exif.append(QByteArray::fromHex("0001" "0112" "0003" "00000001"));
    // A 16-bit value stands at the front of its 4-byte field, so orientation 6 is 00 06 00 00; put
    // at the end it would be read as 0.
    exif.append(char(0)).append(char(orientation)).append(QByteArray(2, '\0'));
    exif.append(QByteArray(4, '\0'));
    return exif;
}

QImage oriented(const QImage &stored, int orientation)
{
    // Turns a stored picture the way a viewer must show it. Values 5 to 8 swap the sides, so 120 x
    // 90 becomes 90 x 120. For 5 and 7 the turn comes before the mirroring; the other order would
    // exchange the two. Value 1 and numbers outside 1 to 8 leave the picture alone.
    switch (orientation) {
    case 2: return stored.mirrored(true, false);
    case 3: return stored.mirrored(true, true);
    case 4: return stored.mirrored(false, true);
    case 5: return stored.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6: return stored.transformed(QTransform().rotate(90));
    case 7: return stored.transformed(QTransform().rotate(-90)).mirrored(true, false);
    case 8: return stored.transformed(QTransform().rotate(-90));
    default: return stored;
    }
}

QImage areaAverageOf(const QImage &source, QSize size, QRgb background)
{
    // The source must not be empty: the summed area would stay 0 and is divided by below.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int sw = image.width(), sh = image.height(), tw = size.width(), th = size.height();
    QImage out(size, QImage::Format_RGB32);
    // The overlap of source cell s with target cell t, in source cells.
    const auto overlap = [](int s, int t, int sourceSize, int targetSize) {
        // Target cell t covers the source from t * sourceSize / targetSize to the same for t + 1.
        // Going from 5 cells to 2, target cell 0 covers 0 to 2.5, so source cell 2 counts for 0.5.
        const double a = std::max(double(s), double(t) * sourceSize / targetSize);
        const double b = std::min(double(s + 1), double(t + 1) * sourceSize / targetSize);
        return std::max(0.0, b - a);
    };
    for (int ty = 0; ty < th; ++ty) {
        for (int tx = 0; tx < tw; ++tx) {
            double sum[4] = {0, 0, 0, 0}, area = 0;
            // These inclusive bounds may take in a cell too many at the far end. From 5 to 2 the
            // first range is 0 to 3, and cell 3 then gets an overlap of 0, so the extra cell costs
            // time but no accuracy.
            const int x0 = tx * sw / tw, x1 = std::min(sw - 1, ((tx + 1) * sw + tw - 1) / tw);
            const int y0 = ty * sh / th, y1 = std::min(sh - 1, ((ty + 1) * sh + th - 1) / th);
            for (int y = y0; y <= y1; ++y) {
                const double wy = overlap(y, ty, sh, th);
                for (int x = x0; x <= x1; ++x) {
                    const double w = wy * overlap(x, tx, sw, tw);
                    const QRgb p = image.pixel(x, y);
                    // Colours are weighted by alpha as well as by area, which keeps the hidden
                    // colour of transparent pixels out of the average.
                    const double a = qAlpha(p) / 255.0;
                    sum[0] += w * a;
                    sum[1] += w * a * qRed(p);
                    sum[2] += w * a * qGreen(p);
                    sum[3] += w * a * qBlue(p);
                    area += w;
                }
            }
            const auto channel = [&](int c, int back) {
                // The share of the area not covered by alpha is filled with the background. Half
                // opaque red and half transparent over white gives green (0 + 0.5 * 255) / 1 =
                // 127.5, rounded to 128. The background's own alpha is ignored.
                return int(std::lround(std::clamp((sum[c] + (area - sum[0]) * back) / area, 0.0, 255.0)));
            };
            out.setPixel(tx, ty, qRgb(channel(1, qRed(background)), channel(2, qGreen(background)),
                                      channel(3, qBlue(background))));
        }
    }
    return out;
}

std::vector<Fixture> validFixtures(const QString &work)
{
    const auto maker = std::make_shared<Maker>(work); // outlives the truths made later
    Maker &m = *maker;
    std::vector<Fixture> out;
    const QImage opaque = scene(120, 90, false);
    const QImage clear = scene(120, 90, true);
    const QImage large = scene(480, 400, false); // decoded at 1/8 by JPEG
    const QString opaquePng = m.saved(opaque, QStringLiteral("opaque.png"));
    const QString clearPng = m.saved(clear, QStringLiteral("clear.png"));
    const QString largePpm = m.saved(large, QStringLiteral("large.ppm"));
    const QString opaquePpm = m.saved(opaque, QStringLiteral("opaque.ppm"));
    const QString bandsPng = m.saved(bands(120, 90), QStringLiteral("bands.png"));
    // Runs `make` at once, so the makers may capture locals by reference. A truthFor stored in the
    // fixture runs after this function has returned and must capture by value. A fixture that
    // fails keeps its place and name but has no bytes.
    const auto add = [&](std::string name, const std::function<bool(Fixture &)> &make) {
        Fixture f;
        f.name = std::move(name);
        if (!make(f))
            f.bytes.clear();
        out.push_back(std::move(f));
    };
    // Holds its own share of the maker, so truths that copy `p` can still build paths later.
    const auto p = [maker](const char *name) { return maker->path(QString::fromLatin1(name)); };

    // --- PNG ---
    add("png 16-bit RGB with a transparent colour (tRNS)", [&](Fixture &f) {
        QImage keyed = opaque;
        // The painter is a temporary and ends with this statement, before the pixels are read.
        QPainter(&keyed).fillRect(10, 10, 30, 20, QColor(1, 2, 3));
        QByteArray rows = rgb16Rows(keyed);
        // The key: (1, 2, 3) widened as the rows widen it, at columns 10
        // and up whose low bits the xor leaves (x & 3 == 0 ones only).
        QByteArray key(6, '\0');
        qToBigEndian<quint16>(quint16(1 * 257), key.data());
        qToBigEndian<quint16>(quint16(2 * 257), key.data() + 2);
        qToBigEndian<quint16>(quint16(3 * 257), key.data() + 4);
        f.bytes = pngOf(120, 90, 16, 2, rows, {{"tRNS", key}});
        f.truth = keyed;
        // Within the rectangle's columns 10 to 39, those divisible by 4 start at 12 and match the
        // key exactly. Their neighbours differ in the low bits and stay opaque, so a reader that
        // compares high bytes alone clears too much.
        for (int y = 10; y < 30; ++y)
            for (int x = 12; x < 40; x += 4)
                f.truth.setPixel(x, y, qRgba(0, 0, 0, 0));
        return true;
    });
    add("png 16-bit grey", [&](Fixture &f) {
        QByteArray rows;
        f.truth = QImage(120, 90, QImage::Format_ARGB32);
        for (int y = 0; y < 90; ++y) {
            rows.append('\0');
            for (int x = 0; x < 120; ++x) {
                // The largest value is 119 * 545 + 89 * 3 = 65122, so the mask never cuts anything
                // off and the ramp does not wrap.
                const int v = (x * 545 + y * 3) & 0xffff;
                rows.append(char(v >> 8)).append(char(v & 0xff));
                const int g = int(std::lround(v / 257.0));
                f.truth.setPixel(x, y, qRgb(g, g, g));
            }
        }
        f.bytes = pngOf(120, 90, 16, 0, rows);
        // The truth rounds v / 257, while a reader may simply keep the high byte; the two differ
        // by at most 1.
        f.tolerance = 1;
        return true;
    });
    add("png with EXIF orientation 6 (eXIf)", [&](Fixture &f) {
        QByteArray rows;
        for (int y = 0; y < 90; ++y) {
            rows.append('\0');
            for (int x = 0; x < 120; ++x) {
                const QRgb c = opaque.pixel(x, y);
                rows.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c)));
            }
        }
        f.bytes = pngOf(120, 90, 8, 2, rows, {{"eXIf", exifWithOrientation(6)}});
        // The stored rows are 120 wide, but the picture to show is 90 x 120.
        f.truth = oriented(opaque, 6);
        return true;
    });
    add("png interlaced with alpha (ImageMagick)", [&](Fixture &f) {
        f.truth = clear;
        return m.make(f, "convert", {clearPng, "-interlace", "PNG", "PNG32:" + p("i.png")}, p("i.png"));
    });
    add("png palette with transparency (ImageMagick PNG8)", [&](Fixture &f) {
        if (!m.make(f, "convert", {clearPng, "PNG8:" + p("p8.png")}, p("p8.png")))
            return false;
        // The palette is the encoder's choice, so the truth is what Qt reads from the finished
        // file and not the source scene.
        f.truth = picture(p("p8.png"));
        return true;
    });
    add("png with an Adobe RGB profile (ImageMagick)", [&](Fixture &f) {
        // The first profile is assigned to the untagged picture and the second converts from it,
        // so the order matters. The file ends up with Adobe RGB numbers and that profile embedded.
        if (!m.make(f, "convert", {opaquePng, "-profile", kSrgbProfile, "-profile", kAdobeRgb, p("adobe.png")},
                    p("adobe.png")))
            return false;
        // The embedded profile serves as the source here, so one conversion back to sRGB gives the
        // reference. The tolerance covers the rounding of both conversions.
        f.truth = m.decoded("convert", {p("adobe.png"), "-profile", kSrgbProfile, "PNG32:" + p("adobe-ref.png")},
                            p("adobe-ref.png"));
        f.tolerance = 2;
        return !f.truth.isNull();
    });

    // --- JPEG ---
    for (const bool progressive : {false, true}) {
        add(progressive ? "jpeg progressive, decoded at 1/8 (cjpeg)" : "jpeg baseline, decoded at 1/8 (cjpeg)",
            [&](Fixture &f) {
                const QString jpeg = p(progressive ? "large-p.jpg" : "large-b.jpg");
                QStringList args{"-quality", "95", "-outfile", jpeg};
                if (progressive)
                    args.prepend("-progressive");
                // The picture's name comes last because cjpeg expects its options before the input
                // file.
                if (!m.make(f, "cjpeg", args << largePpm, jpeg))
                    return false;
                // At 1/8 a progressive file is read from its DC scans: the
                // reference is libjpeg's decode of those alone.
                const QByteArray reference = progressive ? dcScansOnly(f.bytes) : f.bytes;
                // The truth depends on the tile. A longer side of up to 50 pixels selects 1/8 and
                // gives 60 x 50, and 51 already selects 1/4. The DC-only reference for the
                // progressive file is right at 1/8 alone.
                f.truthFor = [reference](QSize size) { return libjpegDecode(reference, jpegScale({480, 400}, size)); };
                return true;
            });
    }
    // Progressive files at 1/8 in the other layouts the DC reader takes:
    // no subsampling, grey, and restart markers between the MCUs.
    const struct {
        const char *name;
        QStringList options;
    } layouts[] = {
        {"jpeg progressive 4:4:4 at 1/8 (cjpeg -sample 1x1)", {"-sample", "1x1"}},
        {"jpeg progressive grey at 1/8 (cjpeg -grayscale)", {"-grayscale"}},
        {"jpeg progressive with restart markers at 1/8 (cjpeg -restart 3)", {"-restart", "3"}},
    };
    for (const auto &variant : layouts) {
        add(variant.name, [&](Fixture &f) {
            // The layouts share one file name. That works because the bytes and the reduced
            // reference are copied into the fixture before the next layout overwrites the file.
            const QString jpeg = p("large-variant.jpg");
            QStringList args = variant.options;
            args << "-progressive" << "-quality" << "90" << "-outfile" << jpeg << largePpm;
            if (!m.make(f, "cjpeg", args, jpeg))
                return false;
            const QByteArray reference = dcScansOnly(f.bytes);
            f.truthFor = [reference](QSize size) { return libjpegDecode(reference, jpegScale({480, 400}, size)); };
            return true;
        });
    }
    add("jpeg at 1/4 (cjpeg)", [&](Fixture &f) {
        // At 300 x 200 a scale of 1/4 is chosen for tiles of 26 to 50 pixels: 1/8 would leave 25
        // rows and 1/4 leaves 50.
        const QString ppm = m.saved(scene(300, 200, false), QStringLiteral("mid.ppm"));
        if (!m.make(f, "cjpeg", {"-quality", "95", "-outfile", p("mid.jpg"), ppm}, p("mid.jpg")))
            return false;
        // djpeg runs when the truth is asked for and reads mid.jpg then, so no other fixture may
        // write to that name.
        f.truthFor = [maker, p](QSize size) {
            return maker->decoded("djpeg", {"-scale", QStringLiteral("1/%1").arg(jpegScale({300, 200}, size)), "-outfile",
                                       p("mid-ref.ppm"), p("mid.jpg")},
                             p("mid-ref.ppm"));
        };
        return true;
    });
    // What every peer draws, with at most a warning: stray bytes between
    // header markers, and a colour profile too short to be one (ignored).
    const struct {
        const char *name;
        // `after` is the hex of the marker whose segment comes first, and `insert` goes in
        // unchanged, so it must bring its own marker and length. The profile chunk states 0x17 =
        // 23 bytes: 2 for the length, 14 for the signature and numbering, and 7 of data.
        const char *after;
        QByteArray insert;
    } passedOver[] = {
        {"jpeg with stray bytes between its header markers (cjpeg)", "ffe0", QByteArray::fromHex("00133700ff00")},
        // The first of two chunks, 7 bytes, and no second: libjpeg calls it
        // a bad ICC marker.
        {"jpeg with a 7-byte colour profile after its frame header, cut short (cjpeg)", "ffc0",
         QByteArray::fromHex("ffe20017") + QByteArray("ICC_PROFILE\0\x01\x02", 14) + QByteArray("brokenp")},
    };
    add("jpeg whose JFIF header says version 2.01 (cjpeg)", [&](Fixture &f) {
        if (!m.make(f, "cjpeg", {"-quality", "95", "-outfile", p("jfif2.jpg"), opaquePpm}, p("jfif2.jpg")))
            return false;
        // The offsets count on the JFIF segment coming first: the identifier follows two markers
        // and a length, at byte 6, and the major version is at 11. A file laid out otherwise is
        // rejected before the wrong byte is changed.
        if (f.bytes.mid(6, 5) != QByteArray("JFIF\0", 5))
            return false;
        f.bytes[11] = 2; // libjpeg warns of a revision it does not know
        // The reference comes from the untouched file on disk; the altered version byte exists
        // only in the fixture and must not change the picture.
        f.truthFor = [maker, p](QSize size) {
            return maker->decoded("djpeg", {"-scale", QStringLiteral("1/%1").arg(jpegScale({120, 90}, size)),
                                            "-outfile", p("jfif2-ref.ppm"), p("jfif2.jpg")},
                                  p("jfif2-ref.ppm"));
        };
        return true;
    });
    for (const auto &variant : passedOver) {
        add(variant.name, [&](Fixture &f) {
            if (!m.make(f, "cjpeg", {"-quality", "95", "-outfile", p("po.jpg"), opaquePpm}, p("po.jpg")))
                return false;
            f.bytes = afterSegment(f.bytes, variant.after, variant.insert);
            // The variants write the same po.jpg, but from the same picture with the same options,
            // so a truth asked for later still finds a fitting file. The inserted bytes are not in
            // that file.
            f.truthFor = [maker, p](QSize size) {
                return maker->decoded("djpeg", {"-scale", QStringLiteral("1/%1").arg(jpegScale({120, 90}, size)),
                                                "-outfile", p("po-ref.ppm"), p("po.jpg")},
                                      p("po-ref.ppm"));
            };
            return !f.bytes.isEmpty();
        });
    }
    add("jpeg grey (cjpeg)", [&](Fixture &f) {
        if (!m.make(f, "cjpeg", {"-grayscale", "-quality", "95", "-outfile", p("grey.jpg"), opaquePpm},
                    p("grey.jpg")))
            return false;
        f.truthFor = [maker, p](QSize size) {
            return maker->decoded("djpeg", {"-scale", QStringLiteral("1/%1").arg(jpegScale({120, 90}, size)), "-outfile",
                                       p("grey-ref.pgm"), p("grey.jpg")},
                             p("grey-ref.pgm"));
        };
        return true;
    });
    for (int orientation = 1; orientation <= 8; ++orientation) {
        add("jpeg with EXIF orientation " + std::to_string(orientation), [&, orientation](Fixture &f) {
            if (!m.make(f, "cjpeg", {"-quality", "95", "-outfile", p("o.jpg"), opaquePpm}, p("o.jpg")))
                return false;
            QByteArray exif("Exif\0\0", 6);
            exif.append(exifWithOrientation(orientation));
            QByteArray segment = QByteArray::fromHex("ffe1");
            // The segment length includes its own two bytes: 2 + 6 + 26 = 34. It is written high
            // byte first, as JPEG lengths are.
            segment.append(char((exif.size() + 2) >> 8)).append(char((exif.size() + 2) & 0xff)).append(exif);
            // The EXIF segment goes straight after the two-byte start marker, ahead of the JFIF
            // segment.
            f.bytes = f.bytes.left(2) + segment + f.bytes.mid(2);
            // djpeg leaves the orientation alone and reads o.jpg, which has no EXIF at all, so the
            // turn is applied here. All eight fixtures share that file, since they encode the same
            // picture in the same way.
            f.truthFor = [maker, p, orientation](QSize size) {
                const QSize stored = orientation >= 5 ? size.transposed() : size;
                return oriented(maker->decoded("djpeg", {"-scale", QStringLiteral("1/%1").arg(jpegScale({120, 90}, stored)),
                                                    "-outfile", p("o-ref.ppm"), p("o.jpg")},
                                          p("o-ref.ppm")),
                                orientation);
            };
            return true;
        });
    }
    add("jpeg CMYK without a profile, Adobe-inverted (ImageMagick)", [&](Fixture &f) {
        if (!m.make(f, "convert", {bandsPng, "-colorspace", "CMYK", "-quality", "95", p("cmyk.jpg")}, p("cmyk.jpg")))
            return false;
        // The file carries no profile, so the first one given is assigned as its source and the
        // second converts to sRGB. The truth therefore fits a reader that assumes kDefaultCmyk.
        f.truth = m.decoded("convert", {p("cmyk.jpg"), "-profile", kDefaultCmyk, "-profile", kSrgbProfile,
                                        "PNG32:" + p("cmyk-ref.png")},
                            p("cmyk-ref.png"));
        f.tolerance = 2;
        return !f.truth.isNull();
    });
    add("jpeg CMYK with its own profile (ImageMagick)", [&](Fixture &f) {
        // Assigns sRGB, then converts to kOtherCmyk and embeds it. The reference below needs a
        // single profile, because the file brings its own source.
        if (!m.make(f, "convert", {bandsPng, "-profile", kSrgbProfile, "-profile", kOtherCmyk, "-quality", "95",
                                   p("cmykp.jpg")},
                    p("cmykp.jpg")))
            return false;
        f.truth = m.decoded("convert", {p("cmykp.jpg"), "-profile", kSrgbProfile, "PNG32:" + p("cmykp-ref.png")},
                            p("cmykp-ref.png"));
        f.tolerance = 3; // lossy CMYK, and ImageMagick's own rounding through its profile
        return !f.truth.isNull();
    });

    // --- GIF ---
    for (const bool interlaced : {false, true}) {
        add(interlaced ? "gif interlaced (ImageMagick)" : "gif with transparency (ImageMagick)", [&](Fixture &f) {
            QStringList args{clearPng};
            if (interlaced)
                args << "-interlace" << "GIF";
            if (!m.make(f, "convert", args << p("g.gif"), p("g.gif")))
                return false;
            // The encoder picks the palette and reduces alpha to on or off, so the reference has
            // to be read back from the file. It is decoded at once, before the interlaced variant
            // overwrites g.gif.
            f.truth = m.decoded("convert", {p("g.gif"), "PNG32:" + p("g-ref.png")}, p("g-ref.png"));
            return !f.truth.isNull();
        });
    }

    // Re-encoded by gifsicle's own LZW writer.
    add("gif re-encoded (gifsicle)", [&](Fixture &f) {
        // The second step reads the first step's file, and its output replaces the fixture's
        // bytes. If either tool is missing, `missing` names that one.
        if (!m.make(f, "convert", {opaquePng, "-colors", "200", p("gs-in.gif")}, p("gs-in.gif")) ||
            !m.make(f, "gifsicle", {"-O2", p("gs-in.gif"), "-o", p("gs.gif")}, p("gs.gif")))
            return false;
        f.truth = m.decoded("convert", {p("gs.gif"), "PNG32:" + p("gs-ref.png")}, p("gs-ref.png"));
        return !f.truth.isNull();
    });
    // Written here: no encoder makes them. Colours in a table of 256.
    QByteArray ramp;
    // Makes 256 distinct colours: entry 1 is (1, 254, 7) and entry 100 is (100, 155, 188). An
    // index that is off by one changes at least two channels.
    for (int i = 0; i < 256; ++i)
        ramp.append(char(i)).append(char(255 - i)).append(char(i * 7 % 256));
    // The encoder and the truth share this function, so they cannot drift apart. The sum reaches
    // 119 * 2 + 89 * 3 = 505, and the remainder keeps it inside the table.
    const auto rampIndex = [](int x, int y) { return (x * 2 + y * 3) % 256; };
    const auto rampTruth = [&](const std::function<QRgb(int)> &colour) {
        QImage truth(120, 90, QImage::Format_ARGB32);
        for (int y = 0; y < 90; ++y)
            for (int x = 0; x < 120; ++x)
                truth.setPixel(x, y, colour(rampIndex(x, y)));
        return truth;
    };
    // Minimum code sizes of up to 8 bits go through giflib, 9 to 11 (codes
    // of up to 12 bits, which giflib refuses) through the reader's own LZW.
    for (const int codeSize : {8, 9, 11}) {
        add("gif with an LZW code size of " + std::to_string(codeSize), [&, codeSize](Fixture &f) {
            f.bytes = lzwGif(120, 90, ramp, codeSize, rampIndex);
            f.truth = rampTruth([&](int i) { return qRgb(i, 255 - i, i * 7 % 256); });
            return true;
        });
    }
    add("gif without a colour table (black, white, then black)", [&](Fixture &f) {
        f.bytes = lzwGif(120, 90, {}, 8, rampIndex);
        f.truth = rampTruth([](int i) { return i == 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 0); });
        return true;
    });

    // --- WebP ---
    add("webp lossless with alpha (cwebp)", [&](Fixture &f) {
        f.truth = clear;
        f.tolerance = 2; // libwebp's own scaler
        return m.make(f, "cwebp", {"-quiet", "-lossless", "-exact", clearPng, "-o", p("l.webp")}, p("l.webp"));
    });
    add("webp lossy (cwebp)", [&](Fixture &f) {
        if (!m.make(f, "cwebp", {"-quiet", "-q", "95", opaquePng, "-o", p("q.webp")}, p("q.webp")))
            return false;
        f.truthFor = [maker, p](QSize size) {
            // The sizes are limited to the picture's own 120 x 90, so a larger tile is compared
            // with the full decode and not with an enlarged one.
            return maker->decoded("dwebp", {"-quiet", "-scale", QString::number(std::min(120, size.width())),
                                       QString::number(std::min(90, size.height())), p("q.webp"), "-o",
                                       p("q-ref.png")},
                             p("q-ref.png"));
        };
        return true;
    });
    add("webp with EXIF orientation 8 (webpmux)", [&](Fixture &f) {
        QFile exif(p("exif.bin"));
        if (!exif.open(QIODevice::WriteOnly))
            return false;
        exif.write(exifWithOrientation(8));
        // Closing writes out what is buffered; webpmux would otherwise find the file short or
        // empty.
        exif.close();
        if (!m.make(f, "cwebp", {"-quiet", "-lossless", opaquePng, "-o", p("e.webp")}, p("e.webp")) ||
            !m.make(f, "webpmux", {"-set", "exif", p("exif.bin"), p("e.webp"), "-o", p("eo.webp")}, p("eo.webp")))
            return false;
        f.truth = oriented(opaque, 8);
        f.tolerance = 2;
        return true;
    });

    // --- TIFF ---
    add("tiff 16-bit RGBA (ImageMagick)", [&](Fixture &f) {
        f.truth = clear;
        // Going from 8 to 16 bits loses nothing, so the source scene itself is the truth.
        return m.make(f, "convert", {clearPng, "-depth", "16", p("t16.tif")}, p("t16.tif"));
    });
    add("tiff tiled (tiffcp)", [&](Fixture &f) {
        f.truth = opaque;
        // Tiles of 32 x 32 do not divide 120 x 90 evenly: there are 4 across and 3 down, and the
        // last ones are partly padding that must not show.
        return m.make(f, "convert", {opaquePng, "-depth", "8", p("t8.tif")}, p("t8.tif")) &&
               m.make(f, "tiffcp", {"-t", "-w", "32", "-l", "32", p("t8.tif"), p("tiled.tif")}, p("tiled.tif"));
    });
    add("tiff with orientation 6 (tiffset)", [&](Fixture &f) {
        f.truth = oriented(opaque, 6);
        // tiffset changes the orientation tag (274) in the file it is given, so the second step
        // names the same file as its output.
        return m.make(f, "convert", {opaquePng, p("to.tif")}, p("to.tif")) &&
               m.make(f, "tiffset", {"-s", "274", "6", p("to.tif")}, p("to.tif"));
    });
    add("tiff palette (ImageMagick)", [&](Fixture &f) {
        if (!m.make(f, "convert", {opaquePng, "-colors", "64", "-type", "Palette", p("pal.tif")}, p("pal.tif")))
            return false;
        // The reduction to 64 colours alters the picture, so the palette file is decoded again for
        // the truth.
        f.truth = m.decoded("convert", {p("pal.tif"), "PNG32:" + p("pal-ref.png")}, p("pal-ref.png"));
        return !f.truth.isNull();
    });
    add("tiff bilevel (ImageMagick)", [&](Fixture &f) {
        if (!m.make(f, "convert", {opaquePng, "-monochrome", p("mono.tif")}, p("mono.tif")))
            return false;
        f.truth = m.decoded("convert", {p("mono.tif"), "PNG32:" + p("mono-ref.png")}, p("mono-ref.png"));
        return !f.truth.isNull();
    });
    add("tiff JPEG-compressed YCbCr (tiffcp)", [&](Fixture &f) {
        // Alpha is dropped first so that three samples remain for the JPEG compression in the
        // second step.
        if (!m.make(f, "convert", {opaquePng, "-alpha", "off", "-depth", "8", p("j8.tif")}, p("j8.tif")) ||
            !m.make(f, "tiffcp", {"-c", "jpeg:95", p("j8.tif"), p("jy.tif")}, p("jy.tif")))
            return false;
        f.truth = m.decoded("convert", {p("jy.tif"), "PNG32:" + p("jy-ref.png")}, p("jy-ref.png"));
        f.tolerance = 2;
        return !f.truth.isNull();
    });
    add("tiff CMYK without a profile (ImageMagick)", [&](Fixture &f) {
        if (!m.make(f, "convert", {bandsPng, "-colorspace", "CMYK", p("cmyk.tif")}, p("cmyk.tif")))
            return false;
        f.truth = m.decoded("convert", {p("cmyk.tif"), "-profile", kDefaultCmyk, "-profile", kSrgbProfile,
                                        "PNG32:" + p("cmyk-tif-ref.png")},
                            p("cmyk-tif-ref.png"));
        f.tolerance = 2;
        return !f.truth.isNull();
    });

    // Layouts read through libtiff's RGBA reader, which must come out
    // upright: planes apart (in one strip, in strips of 16 rows, in tiles),
    // signed samples, CIELab, uncompressed YCbCr, old-style JPEG.
    add("tiff planes apart, one strip (ImageMagick -interlace plane)", [&](Fixture &f) {
        // 300 rows a strip is more than the 90 there are, so each colour plane fits in one strip.
        f.truth = opaque;
        return m.make(f, "convert", {opaquePng, "-interlace", "plane", "-define", "tiff:rows-per-strip=300",
                                     p("pl300.tif")}, p("pl300.tif"));
    });
    add("tiff planes apart, strips of 16 rows (ImageMagick -interlace plane)", [&](Fixture &f) {
        // Here each plane has six strips, five of 16 rows and a last one of 10, which tests
        // placing a short strip.
        f.truth = opaque;
        return m.make(f, "convert", {opaquePng, "-interlace", "plane", "-define", "tiff:rows-per-strip=16",
                                     p("pl16.tif")}, p("pl16.tif"));
    });
    add("tiff planes apart, tiled, orientation 3 (tiffcp -p separate -t, tiffset)", [&](Fixture &f) {
        f.truth = oriented(opaque, 3);
        // Three steps build on each other: plain TIFF, separate planes in tiles, then the
        // orientation tag. The fixture takes its bytes after the last.
        return m.make(f, "convert", {opaquePng, "-depth", "8", p("pt8.tif")}, p("pt8.tif")) &&
               m.make(f, "tiffcp", {"-p", "separate", "-t", "-w", "32", "-l", "16", p("pt8.tif"), p("pt.tif")},
                      p("pt.tif")) &&
               m.make(f, "tiffset", {"-s", "274", "3", p("pt.tif")}, p("pt.tif"));
    });
    add("tiff planes apart, orientation 6 (ImageMagick -interlace plane, tiffset)", [&](Fixture &f) {
        f.truth = oriented(opaque, 6);
        return m.make(f, "convert", {opaquePng, "-interlace", "plane", "-define", "tiff:rows-per-strip=16",
                                     p("pl6.tif")}, p("pl6.tif")) &&
               m.make(f, "tiffset", {"-s", "274", "6", p("pl6.tif")}, p("pl6.tif"));
    });
    add("tiff signed 8-bit samples (ImageMagick quantum:format=signed)", [&](Fixture &f) {
        if (!m.make(f, "convert", {opaquePng, "-define", "quantum:format=signed", "-depth", "8", p("s8.tif")},
                    p("s8.tif")))
            return false;
        f.truth = m.decoded("convert", {p("s8.tif"), "PNG32:" + p("s8-ref.png")}, p("s8-ref.png"));
        return !f.truth.isNull();
    });
    // The colour of these is libtiff's own conversion (as tiff2rgba gives
    // it, which peers' readers differ from by tens of levels for Lab):
    // what is tested is that every row is where it belongs.
    add("tiff CIELab (ImageMagick -colorspace Lab)", [&](Fixture &f) {
        if (!m.make(f, "convert", {opaquePng, "-alpha", "off", "-colorspace", "Lab", "-depth", "8", p("lab.tif")},
                    p("lab.tif")))
            return false;
        // tiff2rgba writes a TIFF, which Maker loads through Qt. Without Qt's TIFF plugin the
        // truth is null and the fixture is dropped.
        f.truth = m.decoded("tiff2rgba", {p("lab.tif"), p("lab-ref.tif")}, p("lab-ref.tif"));
        return !f.truth.isNull();
    });
    add("tiff YCbCr, not subsampled (ImageMagick -colorspace YCbCr)", [&](Fixture &f) {
        if (!m.make(f, "convert", {opaquePng, "-alpha", "off", "-colorspace", "YCbCr", p("ycc.tif")}, p("ycc.tif")))
            return false;
        f.truth = m.decoded("tiff2rgba", {p("ycc.tif"), p("ycc-ref.tif")}, p("ycc-ref.tif"));
        return !f.truth.isNull();
    });
    add("tiff old-style JPEG (cjpeg's stream wrapped)", [&](Fixture &f) {
        if (!m.make(f, "cjpeg", {"-quality", "95", "-outfile", p("oj.jpg"), opaquePpm}, p("oj.jpg")))
            return false;
        // make left cjpeg's plain JPEG in the fixture; it is copied before the wrapped file takes
        // its place.
        const QByteArray jpeg = f.bytes;
        f.bytes = oldStyleJpegTiff(jpeg, 120, 90);
        QFile wrapped(p("oj.tif"));
        // The wrapped file must also exist on disk for tiff2rgba, and a partial write counts as
        // failure.
        if (!wrapped.open(QIODevice::WriteOnly) || wrapped.write(f.bytes) != f.bytes.size())
            return false;
        wrapped.close();
        // libtiff's own decode: it upsamples the chroma otherwise than djpeg.
        f.truth = m.decoded("tiff2rgba", {p("oj.tif"), p("oj-ref.tif")}, p("oj-ref.tif"));
        return !f.truth.isNull();
    });
    // Samples of widths read as stored.
    add("tiff 12-bit RGB (ImageMagick -depth 12)", [&](Fixture &f) {
        f.truth = opaque;
        return m.make(f, "convert", {opaquePng, "-depth", "12", p("t12.tif")}, p("t12.tif"));
    });
    add("tiff 32-bit integer RGB (ImageMagick -depth 32)", [&](Fixture &f) {
        f.truth = opaque;
        // Asks for unsigned integers, so that the 32-bit samples are not floating-point ones.
        return m.make(f, "convert", {opaquePng, "-depth", "32", "-define", "quantum:format=unsigned", p("t32.tif")},
                      p("t32.tif"));
    });
    add("bigtiff (tiffcp -8)", [&](Fixture &f) {
        f.truth = opaque;
        return m.make(f, "convert", {opaquePng, "-depth", "8", p("b8.tif")}, p("b8.tif")) &&
               m.make(f, "tiffcp", {"-8", p("b8.tif"), p("big.tif")}, p("big.tif"));
    });

    // --- ICO ---
    add("ico of a bitmap with alpha and one of a PNG (ImageMagick)", [&](Fixture &f) {
        const QString big = m.saved(scene(256, 256, true), QStringLiteral("ico256.png"));
        const QString small = m.saved(scene(32, 32, true), QStringLiteral("ico32.png"));
        f.truth = scene(256, 256, true);
        // The small picture is listed first while the truth is the 256-pixel one, so a reader that
        // simply takes the first entry fails.
        return m.make(f, "convert", {small, big, p("i.ico")}, p("i.ico"));
    });
    add("ico of bitmaps only (ImageMagick)", [&](Fixture &f) {
        const QString icon = m.saved(scene(48, 48, true), QStringLiteral("ico48.png"));
        f.truth = scene(48, 48, true);
        return m.make(f, "convert", {icon, p("b.ico")}, p("b.ico"));
    });

    add("cur: a cursor, its hot spot where an icon's planes and bits are (ImageMagick's icon made one)",
        [&](Fixture &f) {
            const QString icon = m.saved(scene(48, 48, true), QStringLiteral("cur48.png"));
            f.truth = scene(48, 48, true);
            if (!m.make(f, "convert", {icon, p("c.ico")}, p("c.ico")))
                return false;
            f.bytes[2] = 2;                        // type: cursor
            // The first directory entry starts at byte 6, and the hot spot takes the places of an
            // icon's planes and bit count. A reader that trusts them would see 7 planes and 9 bits
            // a pixel.
            qToLittleEndian<quint16>(7, f.bytes.data() + 6 + 4); // hot spot x
            qToLittleEndian<quint16>(9, f.bytes.data() + 6 + 6); // hot spot y
            return true;
        });

    // --- HEIF: HEIC and AVIF, with rotation and mirroring ---
    add("heic (heif-enc)", [&](Fixture &f) {
        if (!m.make(f, "heif-enc", {"-q", "95", opaquePng, "-o", p("s.heic")}, p("s.heic")))
            return false;
        f.truth = m.decoded("heif-convert", {p("s.heic"), p("s-ref.png")}, p("s-ref.png"));
        f.tolerance = 2;
        return !f.truth.isNull();
    });
    add("heic with a thumbnail (heif-enc -t)", [&](Fixture &f) {
        // Smooth: the encoder's thumbnail is sampled, not averaged.
        const QString big = m.saved(scene(480, 400, false, false), QStringLiteral("heic-large.png"));
        if (!m.make(f, "heif-enc", {"-q", "95", "-t", "96", big, "-o", p("t.heic")}, p("t.heic")))
            return false;
        // heif-convert gives the full 480 x 400 picture, so a reader that uses the embedded
        // thumbnail is measured against the whole.
        f.truth = m.decoded("heif-convert", {p("t.heic"), p("t-ref.png")}, p("t-ref.png"));
        f.tolerance = 3; // the encoder's own reduction, against the whole picture's
        return !f.truth.isNull();
    });
    add("avif lossless with alpha (avifenc)", [&](Fixture &f) {
        f.truth = clear;
        return m.make(f, "avifenc", {"-l", clearPng, p("l.avif")}, p("l.avif"));
    });
    add("avif rotated a quarter turn (avifenc --irot 1)", [&](Fixture &f) {
        f.truth = oriented(opaque, 8); // anticlockwise
        return m.make(f, "avifenc", {"-l", "--irot", "1", opaquePng, p("r.avif")}, p("r.avif"));
    });
    add("avif mirrored (avifenc --imir 1)", [&](Fixture &f) {
        if (!m.make(f, "avifenc", {"-l", "--imir", "1", opaquePng, p("m.avif")}, p("m.avif")))
            return false;
        // The mirrored truth is read back with a separate decoder, so it does not rest on how the
        // option numbers its axes.
        f.truth = m.decoded("heif-convert", {p("m.avif"), p("m-ref.png")}, p("m-ref.png"));
        return !f.truth.isNull();
    });

    // --- JPEG XL ---
    add("jxl lossless with alpha (cjxl)", [&](Fixture &f) {
        f.truth = clear;
        return m.make(f, "cjxl", {"-d", "0", "--quiet", clearPng, p("l.jxl")}, p("l.jxl"));
    });
    add("jxl lossy (cjxl)", [&](Fixture &f) {
        if (!m.make(f, "cjxl", {"-d", "1", "--quiet", opaquePng, p("q.jxl")}, p("q.jxl")))
            return false;
        // A distance of 1 is lossy, so djxl's decode is the reference; the lossless fixtures use
        // their source scene.
        f.truth = m.decoded("djxl", {p("q.jxl"), p("q-jxl-ref.png")}, p("q-jxl-ref.png"));
        f.tolerance = 2;
        return !f.truth.isNull();
    });
    add("jxl 16-bit (cjxl)", [&](Fixture &f) {
        // The PNG48 prefix forces 16 bits a channel, and leaving out the extra chunks gives cjxl
        // no gamma or colour data to act on.
        if (!m.make(f, "convert", {opaquePng, "-depth", "16", "-define", "png:exclude-chunk=all", "PNG48:" + p("o16.png")}, p("o16.png")))
            return false;
        f.truth = opaque;
        return m.make(f, "cjxl", {"-d", "0", "--quiet", p("o16.png"), p("w.jxl")}, p("w.jxl"));
    });
    return out;
}

std::vector<Fixture> damagedFixtures(const QString &work)
{
    std::vector<Fixture> out;
    // Builds the complete valid set again, running the encoders once more and writing into the
    // given folder.
    std::vector<Fixture> valid = validFixtures(work);
    const auto find = [&](const std::string &prefix) -> QByteArray {
        // Takes the first fixture whose name starts with the prefix, so "jpeg progressive" means
        // the plain one listed before the other layouts. The bytes are returned by value, and
        // changing them leaves the valid fixture alone.
        for (const Fixture &f : valid)
            if (f.name.rfind(prefix, 0) == 0)
                return f.bytes;
        return {};
    };
    const auto add = [&](std::string name, QByteArray bytes) {
        Fixture f;
        f.name = std::move(name);
        f.bytes = std::move(bytes);
        // Empty bytes also result when a prefix matches no name, so renaming a valid fixture shows
        // up here as a missing encoder.
        if (f.bytes.isEmpty())
            f.missing = "an encoder";
        out.push_back(std::move(f));
    };
    // Keeps the first two thirds, 600 bytes of 900. Empty input stays empty and is then reported
    // as missing.
    const auto cut = [](const QByteArray &b) { return b.isEmpty() ? b : b.left(b.size() * 2 / 3); };
    const QByteArray eoi = QByteArray::fromHex("ffd9");
    // Damage inside a scan that is read: bytes a broken scan leaves before
    // the end marker, a run of ones where no Huffman code is, and the same
    // in a progressive file's DC scans.
    const auto scanDamaged = [](QByteArray jpeg, bool leftOver) {
        const auto [data, end] = firstScanData(jpeg);
        // The minimum of 200 bytes makes room for the 64 bytes overwritten from the middle on,
        // which then stay inside the scan.
        if (data < 0 || end - data < 200)
            return QByteArray();
        // None of the added bytes is ff, so they cannot be taken for a marker and count as
        // left-over scan data.
        if (leftOver)
            return jpeg.left(end) + QByteArray::fromHex("5a3c117e0be2c19d5a3c117e0be2c19d") + jpeg.mid(end);
        // Writes 32 pairs of ff 00, which a decoder reads as 32 data bytes of ff, or 256 one bits
        // in a row. JPEG reserves the all-ones code, so no table can match them.
        for (qsizetype i = (data + end) / 2, n = 0; n < 32; i += 2, ++n) {
            jpeg[i] = char(0xff);
            jpeg[i + 1] = 0;
        }
        return jpeg;
    };

    const QByteArray png16 = find("png 16-bit RGB");
    QByteArray badCrc = png16;
    // The signature takes 8 bytes, and the header chunk's length, type and data 4 + 4 + 13, so its
    // checksum occupies bytes 29 to 32. Flipping one bit is enough to break it.
    badCrc[30] = char(badCrc[30] ^ 0x01); // the header's checksum
    add("png 16-bit cut in its data", cut(png16));
    add("png with a bad checksum", badCrc);
    add("png without its end chunk", png16.left(png16.size() - 12));
    add("png interlaced cut", cut(find("png interlaced")));

    const QByteArray baseline = find("jpeg baseline");
    add("jpeg cut at two thirds, its end marker put back", baseline.isEmpty() ? baseline : cut(baseline) + eoi);
    add("jpeg cut", cut(baseline));
    // A fixed 600 bytes keeps the cut near the start, since a progressive file has to begin with a
    // DC scan.
    add("jpeg progressive cut in its DC scans", find("jpeg progressive").left(600));
    add("jpeg whose scan leaves bytes before its end marker", scanDamaged(baseline, true));
    add("jpeg with a bad Huffman code in its scan", scanDamaged(baseline, false));
    // scanDamaged works on the first scan it finds, which in a progressive file is a DC scan.
    add("jpeg progressive with a bad Huffman code in its first DC scan", scanDamaged(find("jpeg progressive"), false));
    add("jpeg progressive whose first DC scan leaves bytes", scanDamaged(find("jpeg progressive"), true));
    add("jpeg CMYK cut, its end marker put back", cut(find("jpeg CMYK without")) + eoi);
    // A 40 x 30 picture whose frame says 16000 x 16000.
    QByteArray small = find("jpeg grey");
    const qsizetype sof = small.indexOf(QByteArray::fromHex("ffc0"));
    if (sof > 0) {
        // In the frame header the height is at offset 5 and the width at 7, after marker, length
        // and precision. The scan data is left as it was, so it runs out long before the declared
        // rows do.
        qToBigEndian<quint16>(16000, small.data() + sof + 5);
        qToBigEndian<quint16>(16000, small.data() + sof + 7);
        add("jpeg whose frame declares 16000 x 16000 over a small picture's data", small);
    }

    const QByteArray gif = find("gif with transparency");
    add("gif cut in its data", cut(gif));
    // The screen, a frame's descriptor, then the trailer: no image data.
    QByteArray noData = QByteArray("GIF89a", 6) + QByteArray::fromHex("a00f a00f 80 00 00 000000 ffffff");
    // Sizes are little-endian, so a00f is 4000: the frame claims 4000 x 4000 pixels and the file
    // ends right after its descriptor. The spaces are skipped by fromHex.
    noData.append(QByteArray::fromHex("2c 0000 0000 a00f a00f 00")).append(';');
    add("gif whose frame has no image data", noData);

    add("webp cut", cut(find("webp lossy")));
    add("tiff cut", cut(find("tiff 16-bit")));
    add("tiff tiled cut", cut(find("tiff tiled")));
    add("tiff planes apart cut", cut(find("tiff planes apart, strips")));
    add("tiff old-style JPEG cut", cut(find("tiff old-style JPEG")));
    add("bigtiff cut", cut(find("bigtiff")));
    add("tiff CIELab cut", cut(find("tiff CIELab")));
    // Compressed strips damaged in their middle, the directory (written
    // after them) kept. (Not every such damage can be found: a deflated
    // strip is read only as far as its rows, and its checksum is at its
    // end; these are damage zlib meets.)
    const auto damagedMiddle = [](QByteArray b) {
        // Inverts some bits in each of 16 bytes from the middle on. An xor with a nonzero value is
        // certain to change a byte, which overwriting with a constant is not.
        for (qsizetype i = b.size() / 2; i < b.size() / 2 + 16 && i < b.size(); ++i)
            b[i] = char(b[i] ^ 0x5a);
        return b;
    };
    for (const char *name : {"tiff planes apart, one strip", "tiff planes apart, strips", "tiff planes apart, tiled",
                             "tiff signed", "tiff YCbCr", "tiff 12-bit", "tiff 32-bit"})
        add(std::string(name) + ", its data damaged", damagedMiddle(find(name)));
    for (const char *name : {"jpeg with stray bytes", "jpeg with a 7-byte colour profile", "jpeg whose JFIF header"})
        add(std::string(name) + ", cut and its end marker put back", cut(find(name)) + eoi);
    add("ico cut", cut(find("ico of bitmaps")));
    add("cur cut", cut(find("cur:")));
    add("gif with an LZW code size of 8, cut", cut(find("gif with an LZW code size of 8")));
    add("gif with an LZW code size of 11, cut", cut(find("gif with an LZW code size of 11")));
    QByteArray undefinedCode = find("gif with an LZW code size of 11");
    if (!undefinedCode.isEmpty()) // the first code after the clear code: 4095, not yet defined
        undefinedCode[6 + 7 + 3 * 256 + 10 + 1 + 1 + 1] = char(0xff);
    add("gif with an LZW code size of 11 and an undefined code", undefinedCode);
    add("gif without a colour table, cut", cut(find("gif without a colour table")));
    QByteArray tooWide = find("gif with an LZW code size of 8");
    // The code size byte follows 6 bytes of signature, 7 of screen descriptor, 768 of colour table
    // and 10 of image descriptor. These sums depend on lzwGif writing a full table of 256 colours.
    if (!tooWide.isEmpty())
        tooWide[6 + 7 + 3 * 256 + 10] = 12; // past what any decoder takes
    add("gif with an LZW code size of 12", tooWide);
    add("gif re-encoded by gifsicle, cut", cut(find("gif re-encoded")));
    add("heic cut", cut(find("heic (")));
    add("avif cut", cut(find("avif lossless")));
    add("jxl cut", cut(find("jxl lossy")));
    return out;
}

} // namespace picfix
