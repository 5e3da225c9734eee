#include "bmp.h"

#include "errors.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Reading happens in two steps: readLayout() checks the fixed header fields
// and works out where everything lies and how big the picture is, before a
// single pixel byte is touched or anything is allocated; decodeBmp() then
// reads the masks and colour table and decodes the pixels. Every offset and
// size is kept in 64-bit unsigned arithmetic on values that are at most
// 2^32 each, so no sum or product below can overflow.

namespace platform {
namespace {

using u64 = std::uint64_t;

constexpr u64 kFileHeaderBytes = 14;
constexpr u64 kCoreHeaderBytes = 12;       // OS/2 1.x core header
constexpr u64 kMinInfoHeaderBytes = 16;    // shortest OS/2 2.x header
constexpr u64 kInfoHeaderBytes = 40;       // the classic Windows header
constexpr u64 kHeaderWithMasksBytes = 52;  // masks live inside from here on
constexpr u64 kOs2v2HeaderBytes = 64;
constexpr u64 kMaxColours = 256;

// The widest set of header fields readLayout() looks at: masks end at 56.
constexpr u64 kLayoutFieldBytes = 56;

constexpr QRgb kOpaque = 0xff000000u;
constexpr QRgb kWhite = 0xffffffffu;
constexpr QRgb kBlack = 0xff000000u;

enum class Encoding { Palette, Masks, Bgr24, Bgrx32, Rle8, Rle4 };

struct Masks {
    std::uint32_t red = 0, green = 0, blue = 0;
    bool operator==(const Masks &) const = default;
};

constexpr Masks kDefaultMasks16{0x7c00, 0x03e0, 0x001f};
constexpr Masks kDefaultMasks32{0x00ff0000, 0x0000ff00, 0x000000ff};

struct Layout {
    u64 width = 0;
    u64 height = 0;
    bool bottomUp = true;
    unsigned bitCount = 0;
    Encoding encoding = Encoding::Palette;
    u64 headerEnd = 0;       // end of the information header
    u64 maskOffset = 0;      // where the masks are read, when maskBytes > 0
    u64 maskBytes = 0;
    u64 tableOffset = 0;
    u64 tableEntries = 0;
    u64 entryBytes = 4;      // 3 for the OS/2 core header
    u64 pixelOffset = 0;
    u64 rowStride = 0;       // bytes per stored row, padded to 4
    u64 pixelBytes = 0;      // bytes the pixels may use from pixelOffset
};

std::uint16_t u16At(const uchar *p) { return qFromLittleEndian<quint16>(p); }
std::uint32_t u32At(const uchar *p) { return qFromLittleEndian<quint32>(p); }

const uchar *bytesOf(QByteArrayView bytes) { return reinterpret_cast<const uchar *>(bytes.data()); }

u64 sizeOf(QByteArrayView bytes) { return static_cast<u64>(bytes.size()); }

// Largest RLE stream the reader looks at. A sane encoder needs at most 2
// bytes a pixel plus a code a row; four times that leaves room for deltas
// while still bounding the work a stream of no-op codes can cause.
u64 rleStreamCap(u64 width, u64 height) { return 4 * width * height + 4 * height + 1024; }

Layout readLayout(QByteArrayView bytes, u64 maxPixels)
{
    const u64 size = sizeOf(bytes);
    if (size < kFileHeaderBytes)
        throw streamReadError();
    const uchar *p = bytesOf(bytes);
    if (p[0] != 'B' || p[1] != 'M')
        throw invalidBitmap();
    const u64 offBits = u32At(p + 10);

    if (size < kFileHeaderBytes + 4)
        throw streamReadError();
    const u64 headerSize = u32At(p + kFileHeaderBytes);
    const bool core = headerSize == kCoreHeaderBytes;
    if (!core && headerSize < kMinInfoHeaderBytes)
        throw invalidBitmap();
    // Only the fields used below must be present here; a header whose unused
    // tail is missing is caught when the whole header is checked on decode.
    if (size < kFileHeaderBytes + std::min(headerSize, kLayoutFieldBytes))
        throw streamReadError();

    const uchar *h = p + kFileHeaderBytes;
    Layout layout;
    layout.headerEnd = kFileHeaderBytes + headerSize;
    std::int64_t width = 0;
    std::int64_t height = 0;
    unsigned planes = 0;
    std::uint32_t compression = 0;
    u64 coloursUsed = 0;
    if (core) {
        width = u16At(h + 4);
        height = u16At(h + 6);
        planes = u16At(h + 8);
        layout.bitCount = u16At(h + 10);
        layout.entryBytes = 3;
    } else {
        width = static_cast<std::int32_t>(u32At(h + 4));
        height = static_cast<std::int32_t>(u32At(h + 8));
        planes = u16At(h + 12);
        layout.bitCount = u16At(h + 14);
        if (headerSize >= 20)
            compression = u32At(h + 16);
        if (headerSize >= 36)
            coloursUsed = u32At(h + 32);
    }
    if (planes != 1)
        throw invalidBitmap();

    // OS/2 2.x headers (16 to 39 bytes, or 64) give compressions 3 and 4
    // other meanings (Huffman 1D, RLE24), neither of which is read here.
    const bool os2v2 = !core && (headerSize < kInfoHeaderBytes || headerSize == kOs2v2HeaderBytes);
    const unsigned bits = layout.bitCount;
    switch (compression) {
    case 0: // uncompressed
        switch (bits) {
        case 1: case 2: case 4: case 8: layout.encoding = Encoding::Palette; break;
        case 16: layout.encoding = Encoding::Masks; break;
        case 24: layout.encoding = Encoding::Bgr24; break;
        case 32: layout.encoding = Encoding::Bgrx32; break;
        default: throw invalidBitmap();
        }
        break;
    case 1:
        if (bits != 8)
            throw invalidBitmap();
        layout.encoding = Encoding::Rle8;
        break;
    case 2:
        if (bits != 4)
            throw invalidBitmap();
        layout.encoding = Encoding::Rle4;
        break;
    case 3:   // bit fields
    case 6: { // bit fields with an alpha mask, which is not used
        if (os2v2 || (bits != 16 && bits != 32))
            throw invalidBitmap();
        layout.encoding = Encoding::Masks;
        if (headerSize >= kHeaderWithMasksBytes) {
            layout.maskOffset = kFileHeaderBytes + kInfoHeaderBytes;
        } else {
            layout.maskOffset = layout.headerEnd;
            layout.maskBytes = compression == 6 ? 16 : 12;
        }
        break;
    }
    default: // JPEG, PNG, Huffman, RLE24, CMYK and anything unknown
        throw invalidBitmap();
    }

    const bool rle = layout.encoding == Encoding::Rle8 || layout.encoding == Encoding::Rle4;
    if (width <= 0)
        throw invalidBitmap();
    if (height < 0) {
        if (rle)
            throw invalidBitmap();
        layout.bottomUp = false;
        height = -height; // fits: height came from a 32-bit field
    }
    layout.width = static_cast<u64>(width);
    layout.height = static_cast<u64>(height);
    if (layout.width * layout.height > maxPixels)
        throw outOfResources();

    if (bits <= 8) {
        layout.tableEntries = coloursUsed != 0 ? coloursUsed : u64(1) << bits;
        if (layout.tableEntries > kMaxColours)
            throw invalidBitmap();
    }
    layout.tableOffset = std::max(layout.headerEnd, layout.maskOffset + layout.maskBytes);
    const u64 tableEnd = layout.tableOffset + layout.tableEntries * layout.entryBytes;

    // A pixel offset that points back into the headers cannot be right (some
    // writers leave it 0); the pixels are then taken to follow the colour
    // table. Any offset beyond that is honoured, a gap or an overlap with the
    // colour table alike.
    layout.pixelOffset = offBits >= layout.tableOffset ? offBits : tableEnd;

    layout.rowStride = (layout.width * bits + 31) / 32 * 4;
    if (rle) {
        layout.pixelBytes = rleStreamCap(layout.width, layout.height);
    } else if (layout.height > 0) {
        // The last row's padding may be missing.
        layout.pixelBytes = (layout.height - 1) * layout.rowStride + (layout.width * bits + 7) / 8;
    }
    return layout;
}

// The end of the bytes any decode of this layout may look at.
u64 bytesUsed(const Layout &layout)
{
    const u64 tableEnd = layout.tableOffset + layout.tableEntries * layout.entryBytes;
    return std::max({layout.headerEnd, layout.maskOffset + layout.maskBytes, tableEnd,
                     layout.pixelOffset + layout.pixelBytes});
}

// One colour channel of a bit-field pixel, scaled to 0..255 by rounding
// value * 255 / max, where max is the mask shifted down to bit 0.
struct Channel {
    std::uint32_t mask = 0;
    unsigned shift = 0;
    std::uint32_t max = 0;
    std::vector<std::uint8_t> table; // value -> 8 bits, for max < 2^16

    explicit Channel(std::uint32_t m)
        : mask(m), shift(m == 0 ? 0 : static_cast<unsigned>(std::countr_zero(m))), max(m >> shift)
    {
        if (max < 0x10000u) {
            table.resize(max + u64(1));
            for (std::uint32_t v = 0; v <= max; ++v)
                table[v] = scale(v);
        }
    }

    std::uint8_t scale(std::uint32_t v) const
    {
        if (max == 0)
            return 0;
        return static_cast<std::uint8_t>((u64(v) * 255 + max / 2) / max);
    }

    std::uint32_t valueOf(std::uint32_t pixel) const { return (pixel & mask) >> shift; }
};

// Widest RGB32 picture Qt makes: it wants a row's size in bits, plus 31, to
// fit an int, and refuses any wider picture with a null image.
constexpr u64 kMaxPictureWidth = (INT_MAX - 31) / 32;

// A new RGB32 picture, null when memory runs out or Qt takes no picture of
// this size. Large pictures get a buffer of their own that the kernel may
// back with huge pages: faulting in a 64 MiB picture page by page costs more
// than decoding it.
QImage newPicture(u64 width, u64 height)
{
    // Checked before the buffer is had: a QImage refused over our own buffer
    // is null and never calls the cleanup function, so the buffer would leak.
    if (width > kMaxPictureWidth)
        return {};
    const auto w = static_cast<int>(width);
    const auto h = static_cast<int>(height);
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    constexpr std::size_t kOwnBufferFrom = std::size_t(8) << 20;
    const std::size_t bytes = width * height * 4;
    if (bytes < kOwnBufferFrom)
        return QImage(w, h, QImage::Format_RGB32);
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void *buffer = std::aligned_alloc(kHugePage, rounded);
    if (buffer == nullptr)
        return {};
    ::madvise(buffer, rounded, MADV_HUGEPAGE); // only a hint; fine to fail
    return QImage(static_cast<uchar *>(buffer), w, h, w * 4, QImage::Format_RGB32,
                  [](void *p) { std::free(p); }, buffer);
}

// Where decoded rows go: rows are handed out in file order.
class RowSink {
public:
    RowSink(QImage &image, bool bottomUp)
        : bits_(image.bits()), bytesPerLine_(static_cast<std::size_t>(image.bytesPerLine())),
          height_(static_cast<std::size_t>(image.height())), bottomUp_(bottomUp)
    {
    }

    QRgb *row(std::size_t fileRow) const
    {
        const std::size_t y = bottomUp_ ? height_ - 1 - fileRow : fileRow;
        return reinterpret_cast<QRgb *>(bits_ + y * bytesPerLine_);
    }

private:
    uchar *bits_;
    std::size_t bytesPerLine_;
    std::size_t height_;
    bool bottomUp_;
};

using Palette = std::array<QRgb, kMaxColours>;

Palette readPalette(const uchar *table, const Layout &layout)
{
    Palette palette;
    palette.fill(kBlack); // indices past the table are black
    for (u64 i = 0; i < layout.tableEntries; ++i) {
        const uchar *e = table + i * layout.entryBytes;
        palette[i] = kOpaque | QRgb(e[2]) << 16 | QRgb(e[1]) << 8 | e[0];
    }
    return palette;
}

void decodePaletteRows(const uchar *src, const Layout &layout, const Palette &palette,
                       const RowSink &sink)
{
    const std::size_t width = layout.width;
    const unsigned bits = layout.bitCount;
    for (std::size_t r = 0; r < layout.height; ++r, src += layout.rowStride) {
        QRgb *dst = sink.row(r);
        if (bits == 8) {
            for (std::size_t x = 0; x < width; ++x)
                dst[x] = palette[src[x]];
            continue;
        }
        const unsigned perByte = 8 / bits;
        const unsigned indexMask = (1u << bits) - 1;
        std::size_t x = 0;
        for (std::size_t i = 0; x < width; ++i) {
            const unsigned byte = src[i];
            for (unsigned k = 0; k < perByte && x < width; ++k, ++x)
                dst[x] = palette[(byte >> (8 - bits * (k + 1))) & indexMask];
        }
    }
}

void decodeBgr24Rows(const uchar *src, const Layout &layout, const RowSink &sink)
{
    const std::size_t width = layout.width;
    for (std::size_t r = 0; r < layout.height; ++r, src += layout.rowStride) {
        QRgb *dst = sink.row(r);
        const uchar *s = src;
        std::size_t x = 0;
        // Four pixels from three 32-bit words: B0G0R0B1 G1R1B2G2 R2B3G3R3.
        for (; x + 4 <= width; x += 4, s += 12) {
            const std::uint32_t a = u32At(s), b = u32At(s + 4), c = u32At(s + 8);
            dst[x] = kOpaque | (a & 0xffffff);
            dst[x + 1] = kOpaque | a >> 24 | (b & 0xffff) << 8;
            dst[x + 2] = kOpaque | b >> 16 | (c & 0xff) << 16;
            dst[x + 3] = kOpaque | c >> 8;
        }
        for (; x < width; ++x, s += 3)
            dst[x] = kOpaque | QRgb(s[2]) << 16 | QRgb(s[1]) << 8 | s[0];
    }
}

void decodeBgrx32Rows(const uchar *src, const Layout &layout, const RowSink &sink)
{
    const std::size_t width = layout.width;
    for (std::size_t r = 0; r < layout.height; ++r, src += layout.rowStride) {
        QRgb *dst = sink.row(r);
        for (std::size_t x = 0; x < width; ++x)
            dst[x] = kOpaque | u32At(src + 4 * x);
    }
}

template <unsigned Bytes, bool Tables>
void decodeMaskRowsWith(const uchar *src, const Layout &layout, const Channel &red,
                        const Channel &green, const Channel &blue, const RowSink &sink)
{
    const auto channel = [](const Channel &c, std::uint32_t pixel) -> QRgb {
        if constexpr (Tables)
            return c.table[c.valueOf(pixel)];
        else
            return c.scale(c.valueOf(pixel));
    };
    const std::size_t width = layout.width;
    for (std::size_t r = 0; r < layout.height; ++r, src += layout.rowStride) {
        QRgb *dst = sink.row(r);
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t pixel = Bytes == 2 ? u16At(src + 2 * x) : u32At(src + 4 * x);
            dst[x] = kOpaque | channel(red, pixel) << 16 | channel(green, pixel) << 8 |
                     channel(blue, pixel);
        }
    }
}

// Every 16-bit pixel at once: for large pictures one lookup a pixel beats
// three, and the 256 KiB table costs far less than the picture.
void decodeWordRowsWithTable(const uchar *src, const Layout &layout, const Channel &red,
                             const Channel &green, const Channel &blue, const RowSink &sink)
{
    std::vector<QRgb> table(0x10000);
    for (std::uint32_t v = 0; v < 0x10000; ++v)
        table[v] = kOpaque | QRgb(red.scale(red.valueOf(v))) << 16 |
                   QRgb(green.scale(green.valueOf(v))) << 8 | blue.scale(blue.valueOf(v));
    const std::size_t width = layout.width;
    for (std::size_t r = 0; r < layout.height; ++r, src += layout.rowStride) {
        QRgb *dst = sink.row(r);
        for (std::size_t x = 0; x < width; ++x)
            dst[x] = table[u16At(src + 2 * x)];
    }
}

void decodeMaskRows(const uchar *src, const Layout &layout, const Masks &masks,
                    const RowSink &sink)
{
    const Channel red(masks.red), green(masks.green), blue(masks.blue);
    const bool tables = !red.table.empty() && !green.table.empty() && !blue.table.empty();
    constexpr u64 kWordTableFrom = 0x10000; // pixels
    if (layout.bitCount == 16) {
        if (layout.width * layout.height >= kWordTableFrom)
            decodeWordRowsWithTable(src, layout, red, green, blue, sink);
        else if (tables)
            decodeMaskRowsWith<2, true>(src, layout, red, green, blue, sink);
        else
            decodeMaskRowsWith<2, false>(src, layout, red, green, blue, sink);
    } else {
        if (tables)
            decodeMaskRowsWith<4, true>(src, layout, red, green, blue, sink);
        else
            decodeMaskRowsWith<4, false>(src, layout, red, green, blue, sink);
    }
}

// Run-length decoding into a picture already filled with white. Runs that go
// past the end of a row are cut there, codes that move above the top end the
// picture, and an absolute run cut by the end of the stream sets the pixels
// it has and ends the picture.
void decodeRle(const uchar *stream, u64 size, const Layout &layout, const Palette &palette,
               const RowSink &sink)
{
    const bool four = layout.encoding == Encoding::Rle4;
    const u64 width = layout.width;
    const u64 height = layout.height;
    u64 x = 0;
    u64 y = 0; // in file order: row 0 is the bottom row
    u64 i = 0;
    while (y < height && i + 2 <= size) {
        const unsigned count = stream[i];
        const unsigned value = stream[i + 1];
        i += 2;
        if (count > 0) {
            // An encoded run: `count` pixels of one index (RLE4: two
            // alternating indices, high nibble first).
            if (x < width) {
                const u64 n = std::min<u64>(count, width - x);
                QRgb *dst = sink.row(y) + x;
                if (four) {
                    const QRgb colours[2] = {palette[value >> 4], palette[value & 0x0f]};
                    for (u64 k = 0; k < n; ++k)
                        dst[k] = colours[k & 1];
                } else {
                    std::fill_n(dst, n, palette[value]);
                }
            }
            x += count;
        } else if (value == 0) { // end of line
            x = 0;
            ++y;
        } else if (value == 1) { // end of bitmap
            break;
        } else if (value == 2) { // delta: right and up
            if (i + 2 > size)
                break;
            x += stream[i];
            y += stream[i + 1];
            i += 2;
        } else { // absolute run of `value` pixels, padded to a 16-bit boundary
            const u64 runBytes = four ? (value + 1) / 2 : value;
            const u64 available = std::min(runBytes, size - i);
            const u64 pixels = std::min<u64>(value, four ? available * 2 : available);
            if (x < width) {
                const u64 n = std::min(pixels, width - x);
                QRgb *dst = sink.row(y) + x;
                const uchar *s = stream + i;
                if (four) {
                    for (u64 k = 0; k < n; ++k)
                        dst[k] = palette[(k & 1) ? s[k / 2] & 0x0f : s[k / 2] >> 4];
                } else {
                    for (u64 k = 0; k < n; ++k)
                        dst[k] = palette[s[k]];
                }
            }
            if (available < runBytes)
                break;
            x += value;
            i += runBytes + (runBytes & 1);
        }
    }
}

} // namespace

QImage decodeBmp(QByteArrayView bytes, qint64 maxPixels)
{
    if (bytes.isEmpty())
        return {};
    const auto limit = static_cast<u64>(std::clamp<qint64>(maxPixels, 0, kMaxBmpPixels));
    const Layout layout = readLayout(bytes, limit);
    const u64 size = sizeOf(bytes);
    const uchar *p = bytesOf(bytes);

    if (layout.headerEnd > size)
        throw streamReadError();

    Masks masks = layout.bitCount == 16 ? kDefaultMasks16 : kDefaultMasks32;
    if (layout.encoding == Encoding::Masks && layout.maskOffset != 0) {
        if (layout.maskOffset + 12 > size)
            throw streamReadError();
        const uchar *m = p + layout.maskOffset;
        masks = {u32At(m), u32At(m + 4), u32At(m + 8)};
    }

    const u64 tableBytes = layout.tableEntries * layout.entryBytes;
    if (layout.tableOffset + tableBytes > size)
        throw streamReadError();
    const Palette palette = readPalette(p + layout.tableOffset, layout);

    // A zero height is a picture without rows: empty, like a 0-byte file.
    if (layout.height == 0)
        return {};

    const bool rle = layout.encoding == Encoding::Rle8 || layout.encoding == Encoding::Rle4;
    if (!rle && layout.pixelOffset + layout.pixelBytes > size)
        throw streamReadError();

    QImage image = newPicture(layout.width, layout.height);
    if (image.isNull())
        throw outOfResources();
    const RowSink sink(image, layout.bottomUp);
    const uchar *pixels = p + std::min(layout.pixelOffset, size);

    switch (layout.encoding) {
    case Encoding::Palette:
        decodePaletteRows(pixels, layout, palette, sink);
        break;
    case Encoding::Masks:
        // Equivalent encodings take the same fast path.
        if (layout.bitCount == 32 && masks == kDefaultMasks32)
            decodeBgrx32Rows(pixels, layout, sink);
        else
            decodeMaskRows(pixels, layout, masks, sink);
        break;
    case Encoding::Bgr24:
        decodeBgr24Rows(pixels, layout, sink);
        break;
    case Encoding::Bgrx32:
        decodeBgrx32Rows(pixels, layout, sink);
        break;
    case Encoding::Rle8:
    case Encoding::Rle4: {
        image.fill(kWhite); // pixels the stream never sets
        const u64 start = std::min(layout.pixelOffset, size);
        const u64 streamBytes = std::min(size - start, layout.pixelBytes);
        decodeRle(pixels, streamBytes, layout, palette, sink);
        break;
    }
    }
    return image;
}

namespace {

// Reads up to `limit` bytes in total into `data`; returns false at the end
// of the file.
bool readInto(int fd, QByteArray &data, qsizetype limit)
{
    while (data.size() < limit) {
        const qsizetype have = data.size();
        const qsizetype chunk = std::min<qsizetype>(limit - have, qsizetype(1) << 24);
        data.resize(have + chunk);
        const ssize_t got = ::read(fd, data.data() + have, static_cast<std::size_t>(chunk));
        if (got < 0 && errno == EINTR) {
            data.resize(have);
            continue;
        }
        if (got < 0) {
            data.resize(have);
            throw streamReadError();
        }
        data.resize(have + got);
        if (got == 0)
            return false;
    }
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

QImage readBmpFile(const QString &path) { return readBmpFile(path.toStdString()); }

QImage readBmpFile(const std::string &name)
{
    // O_NONBLOCK keeps the open itself from waiting on a FIFO; reads block
    // as usual afterwards.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw cannotOpenFile(name, errno);
    const FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw cannotOpenFile(name, errno);
    if (S_ISDIR(info.st_mode))
        throw cannotOpenFile(name, EISDIR);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // Read the headers first and then only the bytes the picture can use, so
    // a huge file that is no picture costs one small read, and a device that
    // never ends cannot make us read forever.
    try {
        QByteArray data;
        constexpr qsizetype kFirstRead = 64 * 1024;
        if (readInto(fd, data, kFirstRead)) {
            const u64 used = bytesUsed(readLayout(data, kMaxBmpPixels));
            // Past this the picture could not be held anyway.
            constexpr u64 kMostBytes = u64(1) << 34;
            if (used > kMostBytes)
                throw outOfResources();
            readInto(fd, data, static_cast<qsizetype>(used));
        }
        return decodeBmp(data);
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
}

} // namespace platform
