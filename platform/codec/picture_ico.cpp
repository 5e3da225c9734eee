// ICO and CUR (a cursor: the same directory, type 2, its hot spot where an
// icon's planes and bit count are): the largest of its pictures by the picture's own header, not by the
// directory's note of it (which cannot say more than 256 x 256). A PNG in
// it goes to the PNG decoder; a Windows bitmap (its header, colours and
// pixels, then a 1-bit mask of transparent pixels) to the program's own BMP
// reader, with the mask, or the alpha of 32-bit pixels, applied here.

#include "picture_decode.h"
#include "picture_format.h"

#include "codec/bmp.h"
#include "codec/errors.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform::picture {

namespace {

// Little-endian numbers at `p`.
std::uint32_t u32le(const void *p)
{
    const auto *d = static_cast<const unsigned char *>(p);
    return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24;
}
unsigned u16le(const void *p)
{
    const auto *d = static_cast<const unsigned char *>(p);
    return unsigned(d[0]) | unsigned(d[1]) << 8;
}
void putU32le(char *into, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        into[i] = char(value >> (8 * i) & 0xff);
}

struct Entry {
    u64 offset = 0;
    u64 size = 0;
    bool png = false;
    std::int64_t width = 0, height = 0; // by the picture's own header
    int bitCount = 0;
};

// The picture an entry points at, by its own header; false when there is
// none there.
bool inspect(const Bytes &bytes, Entry &entry)
{
    if (entry.offset >= bytes.size())
        return false;
    const Size png = pngSize(bytes, entry.offset);
    if (!png.isEmpty()) {
        entry.png = true;
        entry.width = png.width;
        entry.height = png.height;
        return true;
    }
    unsigned char header[16];
    if (bytes.read(entry.offset, 16, header) != 16)
        return false;
    const std::uint32_t headerSize = u32le(header);
    const auto width = std::int32_t(u32le(header + 4));
    const auto height = std::int32_t(u32le(header + 8)); // the pixels and the mask
    if (headerSize < 40 || width <= 0 || height <= 1)
        return false;
    entry.width = width;
    entry.height = height / 2;
    entry.bitCount = int(u16le(header + 14));
    return true;
}

void decodeBitmap(const Bytes &bytes, const Entry &entry, Tile &tile)
{
    const std::string_view dib = bytes.whole(entry.offset, entry.size);
    if (dib.size() < 40)
        throw invalidBitmap();
    const std::uint32_t headerSize = u32le(dib.data());
    const int bitCount = int(u16le(dib.data() + 14));
    const std::uint32_t compression = u32le(dib.data() + 16);
    std::uint32_t colours = u32le(dib.data() + 32);
    if (bitCount <= 8 && colours == 0)
        colours = 1u << bitCount;
    if (bitCount > 8)
        colours = 0;
    if (compression != 0 || headerSize > dib.size() || colours > 256)
        throw invalidBitmap();
    // A BMP file of the colour part: a file header, the header with the
    // height of the colour pixels alone, then the rest.
    std::string file(14, '\0');
    file[0] = 'B';
    file[1] = 'M';
    const u64 pixelsAt = 14 + u64(headerSize) + 4 * u64(colours);
    putU32le(file.data() + 10, std::uint32_t(pixelsAt));
    file.append(dib);
    putU32le(file.data() + 14 + 8, std::uint32_t(entry.height));
    Picture colour;
    try {
        colour = decodeBmp(file, tile.maxPixels());
    } catch (const Error &e) {
        if (e.kind() == Error::Kind::OutOfResources)
            throw;
        throw invalidBitmap();
    }
    if (colour.isNull())
        throw invalidBitmap();
    const int width = int(entry.width), height = int(entry.height);
    const u64 colourStride = (u64(width) * u64(bitCount) + 31) / 32 * 4;
    const u64 maskStride = (u64(width) + 31) / 32 * 4;
    const u64 colourAt = u64(headerSize) + 4 * u64(colours);
    const u64 maskAt = colourAt + colourStride * u64(height);
    if (maskAt + maskStride * u64(height) > u64(dib.size()))
        throw invalidBitmap();
    const auto *data = reinterpret_cast<const unsigned char *>(dib.data());
    // 32-bit pixels carry alpha; when every alpha is 0 it is not used.
    bool alpha = false;
    if (bitCount == 32)
        for (u64 i = colourAt + 3; i < maskAt && !alpha; i += 4)
            alpha = data[i] != 0;
    Layout layout;
    layout.width = width;
    layout.height = height;
    layout.samples = Samples::Rgba;
    tile.begin(layout);
    std::vector<unsigned char> row(std::size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
        const Rgb *line = colour.row(y);
        const u64 stored = u64(height - 1 - y); // rows bottom-up
        for (int x = 0; x < width; ++x) {
            unsigned char *p = row.data() + 4 * x;
            p[0] = std::uint8_t(redOf(line[x]));
            p[1] = std::uint8_t(greenOf(line[x]));
            p[2] = std::uint8_t(blueOf(line[x]));
            if (alpha)
                p[3] = data[colourAt + stored * colourStride + 4 * u64(x) + 3];
            else
                p[3] = (data[maskAt + stored * maskStride + u64(x) / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 255;
        }
        tile.addRow(y, row.data());
    }
}

} // namespace

static void decodeIco(const Bytes &bytes, Tile &tile)
{
    unsigned char head[6];
    if (bytes.read(0, 6, head) != 6)
        throw invalidBitmap();
    const int count = int(u16le(head + 4));
    Entry best;
    bool found = false;
    for (int i = 0; i < count; ++i) {
        unsigned char record[16];
        if (bytes.read(6 + 16 * u64(i), 16, record) != 16)
            throw invalidBitmap();
        Entry entry;
        entry.size = u32le(record + 8);
        entry.offset = u32le(record + 12);
        if (!inspect(bytes, entry))
            continue;
        const std::int64_t area = entry.width * entry.height, bestArea = best.width * best.height;
        if (!found || area > bestArea || (area == bestArea && entry.bitCount > best.bitCount)) {
            best = entry;
            found = true;
        }
    }
    if (!found)
        throw invalidBitmap();
    if (best.width * best.height > tile.maxPixels())
        throw outOfResources();
    if (best.png)
        decodePng(bytes, tile, best.offset, best.size);
    else
        decodeBitmap(bytes, best, tile);
}

// --- The record ---

// An icon or cursor directory: reserved 0, type 1 or 2, at least one image.
extern const Format kIcoFormat{"ICO, CUR", "*.ICO *.CUR",
                               [](std::string_view head) {
                                   return (startsWith(head, "\0\0\1\0", 4) || startsWith(head, "\0\0\2\0", 4)) &&
                                          head.size() >= 6 && (head[4] != 0 || head[5] != 0);
                               },
                               decodeIco};

} // namespace platform::picture
