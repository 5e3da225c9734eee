#include "codec/bmp.h"

#include "codec/errors.h"
#include "codec/input_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

// Reading happens in two steps: readLayout() checks the fixed header fields
// and works out where everything lies and how big the picture is, before a
// single pixel byte is touched or anything is allocated; decodeBmp() then
// reads the masks and colour table and decodes the pixels. Every offset and
// size is kept in 64-bit unsigned arithmetic on values that are at most
// 2^32 each, so no sum or product below can overflow.

namespace platform {
namespace {

using u64 = std::uint64_t;
using uchar = unsigned char;

constexpr u64 kFileHeaderBytes = 14;
constexpr u64 kCoreHeaderBytes = 12;       // OS/2 1.x core header
constexpr u64 kMinInfoHeaderBytes = 16;    // shortest OS/2 2.x header
constexpr u64 kInfoHeaderBytes = 40;       // the classic Windows header
constexpr u64 kHeaderWithMasksBytes = 52;  // masks live inside from here on
constexpr u64 kOs2v2HeaderBytes = 64;
constexpr u64 kMaxColours = 256;

// The widest set of header fields readLayout() looks at: masks end at 56.
constexpr u64 kLayoutFieldBytes = 56;

constexpr Rgb kOpaque = 0xff000000u;
constexpr Rgb kWhite = 0xffffffffu;
constexpr Rgb kBlack = 0xff000000u;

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

std::uint16_t u16At(const uchar *p) { return std::uint16_t(p[0] | p[1] << 8); }

std::uint32_t u32At(const uchar *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
    return v;
}

const uchar *bytesOf(std::string_view bytes) { return reinterpret_cast<const uchar *>(bytes.data()); }

u64 sizeOf(std::string_view bytes) { return static_cast<u64>(bytes.size()); }

// Largest RLE stream the reader looks at. A sane encoder needs at most 2
// bytes a pixel plus a code a row; four times that leaves room for deltas
// while still bounding the work a stream of no-op codes can cause.
u64 rleStreamCap(u64 width, u64 height) { return 4 * width * height + 4 * height + 1024; }

Layout readLayout(std::string_view bytes, u64 maxPixels)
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

// Widest picture read: one whose row, in bits plus 31, fits an int, as the
// toolkits the program hands pictures to (the window's among them) require.
constexpr u64 kMaxPictureWidth = (INT_MAX - 31) / 32;

// Where decoded rows go: rows are handed out in file order.
class RowSink {
public:
    RowSink(Picture &image, bool bottomUp)
        : pixels_(image.data()), stride_(static_cast<std::size_t>(image.stride())),
          height_(static_cast<std::size_t>(image.height())), bottomUp_(bottomUp)
    {
    }

    Rgb *row(std::size_t fileRow) const
    {
        const std::size_t y = bottomUp_ ? height_ - 1 - fileRow : fileRow;
        return pixels_ + y * stride_;
    }

private:
    // Kept here rather than read through the picture, whose fields the
    // pixel stores could otherwise be taken to change.
    Rgb *pixels_;
    std::size_t stride_;
    std::size_t height_;
    bool bottomUp_;
};

using Palette = std::array<Rgb, kMaxColours>;

Palette readPalette(const uchar *table, const Layout &layout)
{
    Palette palette;
    palette.fill(kBlack); // indices past the table are black
    for (u64 i = 0; i < layout.tableEntries; ++i) {
        const uchar *e = table + i * layout.entryBytes;
        palette[i] = kOpaque | Rgb(e[2]) << 16 | Rgb(e[1]) << 8 | e[0];
    }
    return palette;
}

// --- Where the bytes come from ----------------------------------------------

// The file's bytes, in memory or read from a file as they are asked for.
// Callers check every range against size() before asking for it.
class Source {
public:
    virtual ~Source() = default;
    u64 size() const { return size_; }
    // The `count` bytes at `offset`, valid until the next call.
    virtual const uchar *at(u64 offset, u64 count) = 0;
    // How many bytes a caller should ask for at once, at most.
    virtual u64 piece() const = 0;

protected:
    u64 size_ = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytesOf(bytes)) { size_ = sizeOf(bytes); }
    const uchar *at(u64 offset, u64) override { return bytes_ + offset; }
    u64 piece() const override { return std::max<u64>(size_, 1); }

private:
    const uchar *bytes_;
};

// Reads each range into one buffer that grows to the largest range asked
// for; pieces of 1 MiB keep that small beside any picture.
class FileSource final : public Source {
public:
    explicit FileSource(const InputFile &file) : file_(file) { size_ = file.size(); }

    const uchar *at(u64 offset, u64 count) override
    {
        if (count > capacity_) {
            buffer_.reset(new uchar[count]);
            capacity_ = count;
        }
        file_.readAt(offset, count, buffer_.get());
        return buffer_.get();
    }
    u64 piece() const override { return u64(1) << 20; }

private:
    const InputFile &file_;
    std::unique_ptr<uchar[]> buffer_;
    u64 capacity_ = 0;
};

// A forward-only view of `length` bytes of a source from `start`, fetched in
// pieces.
class ByteStream {
public:
    ByteStream(Source &source, u64 start, u64 length)
        : source_(source), position_(start), end_(start + length), bufferStart_(start),
          bufferEnd_(start)
    {
    }

    u64 remaining() const { return end_ - position_; }

    // The next `count` bytes (at most remaining()), moving past them; valid
    // until the next call.
    const uchar *take(u64 count)
    {
        if (position_ + count > bufferEnd_) {
            const u64 length = std::min(std::max(source_.piece(), count), remaining());
            buffer_ = source_.at(position_, length);
            bufferStart_ = position_;
            bufferEnd_ = position_ + length;
        }
        const uchar *p = buffer_ + (position_ - bufferStart_);
        position_ += count;
        return p;
    }

private:
    Source &source_;
    u64 position_;
    u64 end_;
    const uchar *buffer_ = nullptr;
    u64 bufferStart_;
    u64 bufferEnd_;
};

// --- Uncompressed and bit-field pixels --------------------------------------

// Decodes stored rows, whole or a pixel at a time. Built once per picture:
// the tables it sets up serve every piece of rows.
class RowDecoder {
public:
    RowDecoder(const Layout &layout, const Masks &masks, const Palette &palette)
        : layout_(layout), palette_(palette), red_(masks.red), green_(masks.green),
          blue_(masks.blue)
    {
        kind_ = kindOf(layout, masks);
        if (kind_ == Kind::Words16) {
            words_.resize(0x10000);
            for (std::uint32_t v = 0; v < 0x10000; ++v)
                words_[v] = maskPixel(v);
        } else if (kind_ == Kind::Palette1 || kind_ == Kind::Palette2 || kind_ == Kind::Palette4) {
            // Every byte's pixels at once.
            const unsigned bits = layout.bitCount;
            const unsigned perByte = 8 / bits;
            bytePixels_.resize(256 * perByte);
            for (unsigned byte = 0; byte < 256; ++byte)
                for (unsigned k = 0; k < perByte; ++k)
                    bytePixels_[byte * perByte + k] =
                        palette[(byte >> (8 - bits * (k + 1))) & ((1u << bits) - 1)];
        }
    }

    // Decodes `count` stored rows from `src`, the first being file row
    // `first`.
    void rows(const uchar *src, std::size_t first, std::size_t count, const RowSink &sink) const
    {
        const std::size_t width = layout_.width;
        for (std::size_t r = first; r < first + count; ++r, src += layout_.rowStride) {
            Rgb *dst = sink.row(r);
            switch (kind_) {
            case Kind::Palette1: bytesOfPixels<8>(src, dst, width); break;
            case Kind::Palette2: bytesOfPixels<4>(src, dst, width); break;
            case Kind::Palette4: bytesOfPixels<2>(src, dst, width); break;
            case Kind::Palette8: lookupRow(src, dst, width, palette_.data()); break;
            case Kind::Bgr24: bgr24Row(src, dst, width); break;
            case Kind::Bgrx32:
                for (std::size_t x = 0; x < width; ++x)
                    dst[x] = kOpaque | u32At(src + 4 * x);
                break;
            case Kind::Bytes32: bytes32Row(src, dst, width); break;
            case Kind::Words16: wordLookupRow(src, dst, width, words_.data()); break;
            case Kind::Masks16:
                for (std::size_t x = 0; x < width; ++x)
                    dst[x] = maskPixel(u16At(src + 2 * x));
                break;
            case Kind::Masks32:
                for (std::size_t x = 0; x < width; ++x)
                    dst[x] = maskPixel(u32At(src + 4 * x));
                break;
            }
        }
    }

    // The first and one past the last byte of a row that pixel `x` uses.
    u64 firstByte(u64 x) const { return x * layout_.bitCount / 8; }
    u64 endByte(u64 x) const { return ((x + 1) * layout_.bitCount + 7) / 8; }

    // Pixel `x` of a row of which `bytes` holds the part from byte `from`.
    Rgb pixel(const uchar *bytes, u64 from, u64 x) const
    {
        const uchar *p = bytes + (firstByte(x) - from);
        const unsigned bits = layout_.bitCount;
        switch (kind_) {
        case Kind::Palette1:
        case Kind::Palette2:
        case Kind::Palette4: {
            const unsigned shift = 8 - bits - static_cast<unsigned>((x * bits) & 7);
            return palette_[(*p >> shift) & ((1u << bits) - 1)];
        }
        case Kind::Palette8: return palette_[*p];
        case Kind::Bgr24: return kOpaque | Rgb(p[2]) << 16 | Rgb(p[1]) << 8 | p[0];
        case Kind::Bgrx32: return kOpaque | u32At(p);
        case Kind::Bytes32:
        case Kind::Masks32: return maskPixel(u32At(p));
        case Kind::Words16: return words_[u16At(p)];
        case Kind::Masks16: return maskPixel(u16At(p));
        }
        return kBlack;
    }

private:
    enum class Kind {
        Palette1, Palette2, Palette4, Palette8, Bgr24, Bgrx32,
        Bytes32,  // 32-bit masks of 8 bits each, in any order
        Words16,  // 16-bit masks through a table of every value
        Masks16, Masks32,
    };

    static Kind kindOf(const Layout &layout, const Masks &masks)
    {
        switch (layout.encoding) {
        case Encoding::Palette:
            switch (layout.bitCount) {
            case 1: return Kind::Palette1;
            case 2: return Kind::Palette2;
            case 4: return Kind::Palette4;
            default: return Kind::Palette8;
            }
        case Encoding::Bgr24: return Kind::Bgr24;
        case Encoding::Bgrx32: return Kind::Bgrx32;
        default: break;
        }
        // Equivalent encodings take the same fast path.
        if (layout.bitCount == 32) {
            if (masks == kDefaultMasks32)
                return Kind::Bgrx32;
            const auto byteWide = [](std::uint32_t m) { return m != 0 && (m >> std::countr_zero(m)) == 0xff; };
            if (byteWide(masks.red) && byteWide(masks.green) && byteWide(masks.blue))
                return Kind::Bytes32;
            return Kind::Masks32;
        }
        // For large pictures one lookup a pixel beats three, and the 256 KiB
        // table costs far less than the picture.
        constexpr u64 kWordTableFrom = 0x10000; // pixels
        return layout.width * layout.height >= kWordTableFrom ? Kind::Words16 : Kind::Masks16;
    }

    Rgb maskPixel(std::uint32_t pixel) const
    {
        return kOpaque | Rgb(channel(red_, pixel)) << 16 | Rgb(channel(green_, pixel)) << 8 |
               channel(blue_, pixel);
    }

    static std::uint8_t channel(const Channel &c, std::uint32_t pixel)
    {
        const std::uint32_t v = c.valueOf(pixel);
        return c.table.empty() ? c.scale(v) : c.table[v];
    }

    // Rows of 1, 2 or 4 bits a pixel: each byte's `PerByte` pixels copied
    // from the table at once, the last byte's as far as the row reaches.
    template <unsigned PerByte>
    void bytesOfPixels(const uchar *src, Rgb *dst, std::size_t width) const
    {
        const Rgb *table = bytePixels_.data();
        std::size_t x = 0;
        for (; x + PerByte <= width; x += PerByte, ++src)
            std::memcpy(dst + x, table + *src * PerByte, PerByte * sizeof(Rgb));
        if (x < width)
            std::memcpy(dst + x, table + *src * PerByte, (width - x) * sizeof(Rgb));
    }

    static void lookupRow(const uchar *src, Rgb *dst, std::size_t width, const Rgb *table)
    {
        for (std::size_t x = 0; x < width; ++x)
            dst[x] = table[src[x]];
    }

    static void wordLookupRow(const uchar *src, Rgb *dst, std::size_t width, const Rgb *table)
    {
        for (std::size_t x = 0; x < width; ++x)
            dst[x] = table[u16At(src + 2 * x)];
    }

    static void bgr24Row(const uchar *s, Rgb *dst, std::size_t width)
    {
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
            dst[x] = kOpaque | Rgb(s[2]) << 16 | Rgb(s[1]) << 8 | s[0];
    }

    void bytes32Row(const uchar *src, Rgb *dst, std::size_t width) const
    {
        const unsigned r = red_.shift, g = green_.shift, b = blue_.shift;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t p = u32At(src + 4 * x);
            dst[x] = kOpaque | ((p >> r) & 0xff) << 16 | ((p >> g) & 0xff) << 8 | ((p >> b) & 0xff);
        }
    }

    const Layout &layout_;
    const Palette &palette_;
    Channel red_, green_, blue_;
    Kind kind_ = Kind::Palette8;
    std::vector<Rgb> words_;
    std::vector<Rgb> bytePixels_;
};

// --- Run-length pixels ------------------------------------------------------

// Run-length decoding, for pictures already filled with white. Runs that go
// past the end of a row are cut there, codes that move above the top end the
// picture, and an absolute run cut by the end of the stream sets the pixels
// it has and ends the picture. The sink is told each run's row (in file
// order: row 0 is the bottom row), first pixel and length, already cut to
// the row; `colour(k)` gives the run's k-th pixel.
template <typename Sink>
void decodeRle(ByteStream &in, const Layout &layout, const Palette &palette, Sink &sink)
{
    const bool four = layout.encoding == Encoding::Rle4;
    const u64 width = layout.width;
    const u64 height = layout.height;
    u64 x = 0;
    u64 y = 0;
    while (y < height && in.remaining() >= 2) {
        const uchar *code = in.take(2);
        const unsigned count = code[0];
        const unsigned value = code[1];
        if (count > 0) {
            // An encoded run: `count` pixels of one index (RLE4: two
            // alternating indices, high nibble first).
            if (x < width) {
                const u64 n = std::min<u64>(count, width - x);
                if (four) {
                    const Rgb colours[2] = {palette[value >> 4], palette[value & 0x0f]};
                    sink.run(y, x, n, [&](u64 k) { return colours[k & 1]; });
                } else {
                    const Rgb colour = palette[value];
                    sink.fill(y, x, n, colour);
                }
            }
            x += count;
        } else if (value == 0) { // end of line
            x = 0;
            ++y;
        } else if (value == 1) { // end of bitmap
            break;
        } else if (value == 2) { // delta: right and up
            if (in.remaining() < 2)
                break;
            const uchar *delta = in.take(2);
            x += delta[0];
            y += delta[1];
        } else { // absolute run of `value` pixels, padded to a 16-bit boundary
            const u64 runBytes = four ? (value + 1) / 2 : value;
            const u64 available = std::min(runBytes, in.remaining());
            const uchar *s = in.take(available);
            const u64 pixels = std::min<u64>(value, four ? available * 2 : available);
            if (x < width) {
                const u64 n = std::min(pixels, width - x);
                if (four)
                    sink.run(y, x, n, [&](u64 k) { return palette[(k & 1) ? s[k / 2] & 0x0f : s[k / 2] >> 4]; });
                else
                    sink.run(y, x, n, [&](u64 k) { return palette[s[k]]; });
            }
            if (available < runBytes)
                break;
            x += value;
            in.take(std::min<u64>(runBytes & 1, in.remaining()));
        }
    }
}

// Writes runs into the whole picture.
class PictureRuns {
public:
    explicit PictureRuns(const RowSink &sink) : sink_(sink) {}

    void fill(u64 y, u64 x, u64 n, Rgb colour) { std::fill_n(sink_.row(y) + x, n, colour); }

    template <typename Colour>
    void run(u64 y, u64 x, u64 n, Colour colour)
    {
        Rgb *dst = sink_.row(y) + x;
        for (u64 k = 0; k < n; ++k)
            dst[k] = colour(k);
    }

private:
    const RowSink &sink_;
};

// Nearest-neighbour sampling at pixel centres: target pixel t of `target`
// takes source pixel floor((2t + 1) * source / (2 * target)).
std::vector<u64> sampledPositions(u64 source, u64 target)
{
    std::vector<u64> positions(target);
    for (u64 t = 0; t < target; ++t)
        positions[t] = ((2 * t + 1) * source) / (2 * target);
    return positions;
}

// Keeps, of every run, only the sampled pixels of the sampled rows: one row
// of target-width pixels for each distinct source row sampled.
class SampledRuns {
public:
    SampledRuns(const Layout &layout, const std::vector<u64> &columns, const std::vector<u64> &rows)
        : height_(layout.height), columns_(columns)
    {
        for (u64 r : rows)
            if (distinctRows_.empty() || distinctRows_.back() != r)
                distinctRows_.push_back(r);
        pixels_.assign(distinctRows_.size() * columns.size(), kWhite);
    }

    // The sampled pixels of top-down source row `row`, a sampled one.
    const Rgb *row(u64 row) const
    {
        const auto it = std::lower_bound(distinctRows_.begin(), distinctRows_.end(), row);
        return pixels_.data() + std::size_t(it - distinctRows_.begin()) * columns_.size();
    }

    void fill(u64 y, u64 x, u64 n, Rgb colour)
    {
        run(y, x, n, [colour](u64) { return colour; });
    }

    template <typename Colour>
    void run(u64 y, u64 x, u64 n, Colour colour)
    {
        Rgb *dst = slot(y);
        if (dst == nullptr)
            return;
        auto c = std::lower_bound(columns_.begin(), columns_.end(), x);
        for (; c != columns_.end() && *c < x + n; ++c)
            dst[c - columns_.begin()] = colour(*c - x);
    }

private:
    // The kept pixels of file row `y`, or null when it is not sampled. Runs
    // come row after row, so the last answer is kept.
    Rgb *slot(u64 y)
    {
        if (y != lastRow_) {
            lastRow_ = y;
            const u64 top = height_ - 1 - y;
            const auto it = std::lower_bound(distinctRows_.begin(), distinctRows_.end(), top);
            lastSlot_ = it != distinctRows_.end() && *it == top
                            ? pixels_.data() + std::size_t(it - distinctRows_.begin()) * columns_.size()
                            : nullptr;
        }
        return lastSlot_;
    }

    u64 height_;
    const std::vector<u64> &columns_;
    std::vector<u64> distinctRows_;
    std::vector<Rgb> pixels_;
    u64 lastRow_ = ~u64(0);
    Rgb *lastSlot_ = nullptr;
};

// --- The two decodes ----------------------------------------------------------

bool isRle(const Layout &layout)
{
    return layout.encoding == Encoding::Rle8 || layout.encoding == Encoding::Rle4;
}

// Everything the pixels are decoded with, read and checked.
struct Prepared {
    Layout layout;
    Masks masks;
    Palette palette;
};

// Every check the decode makes before it touches a pixel, in the same order,
// so that the whole and the sampled decode fail alike. Empty for a picture
// without pixels: 0 bytes, or a valid header with a height of 0.
std::optional<Prepared> prepare(Source &source, std::int64_t maxPixels)
{
    const u64 size = source.size();
    if (size == 0)
        return std::nullopt;
    const auto limit = static_cast<u64>(std::clamp<std::int64_t>(maxPixels, 0, kMaxBmpPixels));
    // readLayout() looks at most at the fields up to kLayoutFieldBytes and
    // checks the file's size only against them.
    const u64 head = std::min(size, kFileHeaderBytes + kLayoutFieldBytes);
    Prepared prepared;
    prepared.layout = readLayout(std::string_view(reinterpret_cast<const char *>(source.at(0, head)), head), limit);
    const Layout &layout = prepared.layout;

    if (layout.headerEnd > size)
        throw streamReadError();

    prepared.masks = layout.bitCount == 16 ? kDefaultMasks16 : kDefaultMasks32;
    if (layout.encoding == Encoding::Masks && layout.maskOffset != 0) {
        if (layout.maskOffset + 12 > size)
            throw streamReadError();
        const uchar *m = source.at(layout.maskOffset, 12);
        prepared.masks = {u32At(m), u32At(m + 4), u32At(m + 8)};
    }

    const u64 tableBytes = layout.tableEntries * layout.entryBytes;
    if (layout.tableOffset + tableBytes > size)
        throw streamReadError();
    prepared.palette = readPalette(source.at(layout.tableOffset, tableBytes), layout);

    // A zero height is a picture without rows: empty, like a 0-byte file.
    if (layout.height == 0)
        return std::nullopt;

    if (!isRle(layout) && layout.pixelOffset + layout.pixelBytes > size)
        throw streamReadError();
    if (layout.width > kMaxPictureWidth)
        throw outOfResources();
    return prepared;
}

ByteStream rleStream(Source &source, const Layout &layout)
{
    const u64 start = std::min(layout.pixelOffset, source.size());
    return ByteStream(source, start, std::min(source.size() - start, layout.pixelBytes));
}

Picture decodeWhole(Source &source, const Prepared &prepared)
{
    const Layout &layout = prepared.layout;
    Picture image = Picture::uninitialized(int(layout.width), int(layout.height));
    const RowSink sink(image, layout.bottomUp);

    if (isRle(layout)) {
        // Pixels the stream never sets are white, every byte 0xff.
        static_assert(kWhite == 0xffffffffu);
        std::memset(image.data(), 0xff, image.byteCount());
        ByteStream stream = rleStream(source, layout);
        PictureRuns runs(sink);
        decodeRle(stream, layout, prepared.palette, runs);
        return image;
    }

    // Rows in pieces, so that a file is never held whole beside its picture.
    const RowDecoder decoder(layout, prepared.masks, prepared.palette);
    const u64 rowsAtOnce = std::max<u64>(1, source.piece() / layout.rowStride);
    const u64 lastRowBytes = layout.pixelBytes - (layout.height - 1) * layout.rowStride;
    for (u64 first = 0; first < layout.height; first += rowsAtOnce) {
        const u64 count = std::min(rowsAtOnce, layout.height - first);
        const u64 bytes = (count - 1) * layout.rowStride +
                          (first + count == layout.height ? lastRowBytes : layout.rowStride);
        const uchar *rows = source.at(layout.pixelOffset + first * layout.rowStride, bytes);
        decoder.rows(rows, first, count, sink);
    }
    return image;
}

Picture decodeSampled(Source &source, const Prepared &prepared, Size size)
{
    const Layout &layout = prepared.layout;
    const auto tw = static_cast<u64>(size.width);
    const auto th = static_cast<u64>(size.height);
    Picture out = Picture::uninitialized(size.width, size.height);
    const std::vector<u64> columns = sampledPositions(layout.width, tw);
    const std::vector<u64> rows = sampledPositions(layout.height, th); // top-down

    if (isRle(layout)) {
        SampledRuns runs(layout, columns, rows);
        ByteStream stream = rleStream(source, layout);
        decodeRle(stream, layout, prepared.palette, runs);
        for (u64 t = 0; t < th; ++t)
            std::memcpy(out.row(int(t)), runs.row(rows[t]), tw * sizeof(Rgb));
        return out;
    }

    const RowDecoder decoder(layout, prepared.masks, prepared.palette);
    const u64 piece = source.piece();
    // Pixels that fit one piece are fetched at once; larger ones a row, or
    // part of a row, at a time.
    const uchar *allPixels = layout.pixelBytes <= piece ? source.at(layout.pixelOffset, layout.pixelBytes) : nullptr;
    for (u64 t = 0; t < th; ++t) {
        Rgb *dst = out.row(int(t));
        if (t > 0 && rows[t] == rows[t - 1]) {
            std::memcpy(dst, out.row(int(t - 1)), tw * sizeof(Rgb));
            continue;
        }
        const u64 fileRow = layout.bottomUp ? layout.height - 1 - rows[t] : rows[t];
        const u64 rowStart = layout.pixelOffset + fileRow * layout.rowStride;
        // Only the bytes of the sampled pixels, in as few reads as fit a
        // piece: one per row unless rows are very wide.
        if (allPixels != nullptr) {
            const uchar *row = allPixels + fileRow * layout.rowStride;
            for (u64 i = 0; i < tw; ++i)
                dst[i] = decoder.pixel(row, 0, columns[i]);
            continue;
        }
        for (u64 i = 0; i < tw;) {
            const u64 from = decoder.firstByte(columns[i]);
            u64 j = i + 1;
            while (j < tw && decoder.endByte(columns[j]) - from <= piece)
                ++j;
            const uchar *bytes = source.at(rowStart + from, decoder.endByte(columns[j - 1]) - from);
            for (; i < j; ++i)
                dst[i] = decoder.pixel(bytes, from, columns[i]);
        }
    }
    return out;
}

// A file that is not regular (a FIFO, a device) is read from its start, the
// headers first and then only the bytes the picture can use, so a device
// that never ends cannot make us read forever.
std::string readUsedBytes(const InputFile &file)
{
    std::string data;
    constexpr std::size_t kFirstRead = 64 * 1024;
    if (file.readStart(data, kFirstRead)) {
        const u64 used = bytesUsed(readLayout(data, kMaxBmpPixels));
        file.readStart(data, static_cast<std::size_t>(used));
    }
    return data;
}

template <typename Decode>
Picture readFile(const InputFile &file, Decode decode)
{
    try {
        if (file.isRegular()) {
            FileSource source(file);
            return decode(source);
        }
        const std::string data = readUsedBytes(file);
        MemorySource source(data);
        return decode(source);
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
}

bool validSize(Size size) { return !size.isEmpty(); }

} // namespace

Picture decodeBmp(std::string_view bytes, std::int64_t maxPixels)
{
    MemorySource source(bytes);
    const std::optional<Prepared> prepared = prepare(source, maxPixels);
    return prepared ? decodeWhole(source, *prepared) : Picture();
}

Picture decodeBmpScaled(std::string_view bytes, Size size, std::int64_t maxPixels)
{
    MemorySource source(bytes);
    const std::optional<Prepared> prepared = prepare(source, maxPixels);
    return prepared && validSize(size) ? decodeSampled(source, *prepared, size) : Picture();
}

Picture readBmpFile(const std::string &path)
{
    const InputFile file(path);
    return readBmpFile(file);
}

Picture readBmpFile(const InputFile &file)
{
    return readFile(file, [](Source &source) {
        const std::optional<Prepared> prepared = prepare(source, kMaxBmpPixels);
        return prepared ? decodeWhole(source, *prepared) : Picture();
    });
}

Picture readBmpFileScaled(const std::string &path, Size size)
{
    const InputFile file(path);
    return readBmpFileScaled(file, size);
}

Picture readBmpFileScaled(const InputFile &file, Size size)
{
    return readFile(file, [size](Source &source) {
        const std::optional<Prepared> prepared = prepare(source, kMaxBmpPixels);
        return prepared && validSize(size) ? decodeSampled(source, *prepared, size) : Picture();
    });
}

} // namespace platform
