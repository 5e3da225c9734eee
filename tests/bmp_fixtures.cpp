/*
 * Assembles BMP files byte by byte for tests and turns decoded pictures into rows or text that can
 * be compared. packRows or bytesOf makes the pixel bytes, the caller stores them in a BmpFile, and
 * bytes() lays down file header, information header, masks, colour table, gap and pixels in that
 * order, filling in the sizes and the pixel offset last. Fields that contradict each other are
 * written as given, so a test can describe a broken file as easily as a valid one.
 */
#include "bmp_fixtures.h"

#include <algorithm>
#include <cstdio>

namespace bmpfix {
namespace {

using platform::Rgb;

// Overwrites two bytes that must already exist, low byte first. Bits above the sixteenth are
// dropped, so a core header stores a height of -2 as 0xfffe.
void putU16(std::string &out, std::size_t at, std::uint32_t v)
{
    out[at] = static_cast<char>(v & 0xff);
    out[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

void putU32(std::string &out, std::size_t at, std::uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void appendU32(std::string &out, std::uint32_t v)
{
    out.resize(out.size() + 4);
    putU32(out, out.size() - 4, v);
}

std::string hex(Rgb c)
{
    char text[16];
    std::snprintf(text, sizeof text, "#%08x", c);
    return text;
}

} // namespace

std::string BmpFile::bytes() const
{
    // The size field is written even when the header claims fewer bytes.
    std::string out(14 + std::size_t(std::max<std::uint32_t>(headerSize, 4)), '\0');
    out[0] = 'B';
    out[1] = 'M';
    const std::size_t h = 14;
    // Fields are written only as far as the header reaches.
    const auto field32 = [&](std::uint32_t at, std::uint32_t v) {
        // With a 16-byte header the height at offset 8 is written (12 <= 16) but the compression
        // at 16 is not (20 > 16), which keeps short headers from spilling into the colour table.
        if (at + 4 <= headerSize)
            putU32(out, h + at, v);
    };
    putU32(out, h, headerSize);
    if (headerSize == kCore) {
        putU16(out, h + 4, static_cast<std::uint32_t>(width));
        putU16(out, h + 6, static_cast<std::uint32_t>(height));
        putU16(out, h + 8, planes);
        putU16(out, h + 10, bitCount);
    } else {
        field32(4, static_cast<std::uint32_t>(width));
        field32(8, static_cast<std::uint32_t>(height));
        if (headerSize >= 16) {
            putU16(out, h + 12, planes);
            putU16(out, h + 14, bitCount);
        }
        field32(16, compression);
        field32(20, static_cast<std::uint32_t>(pixels.size()));
        field32(32, coloursUsed);
    }

    // A 52-byte header has room for masks at 40, 44 and 48. A fourth at 52 would need 56 bytes, so
    // field32 drops it there.
    const bool masksInside = headerSize >= kV2;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        if (masksInside)
            field32(40 + 4 * static_cast<std::uint32_t>(i), masks[i]);
        else
            appendU32(out, masks[i]);
    }
    // Entries are stored blue, green, red. The colour's alpha is lost, and the fourth byte is
    // written as 0.
    for (Rgb c : colours) {
        out += static_cast<char>(platform::blueOf(c));
        out += static_cast<char>(platform::greenOf(c));
        out += static_cast<char>(platform::redOf(c));
        if (headerSize != kCore)
            out += '\0';
    }
    out.append(std::size_t(gap), '\0');
    // Measured after the gap, so the default offset points at the pixels themselves: 14 + 40 = 54
    // for a plain 24-bit file without gap or table.
    const auto start = static_cast<std::uint32_t>(out.size());
    out.append(pixels);
    putU32(out, 2, static_cast<std::uint32_t>(out.size()));
    putU32(out, 10, pixelOffset.value_or(start));
    return out;
}

std::string packRows(const std::vector<std::vector<std::uint32_t>> &rows, int bitCount,
                     bool topDown)
{
    std::string out;
    const std::size_t n = rows.size();
    for (std::size_t r = 0; r < n; ++r) {
        const auto &row = rows[topDown ? r : n - 1 - r];
        std::string packed;
        if (bitCount < 8) {
            const int perByte = 8 / bitCount;
            packed.resize((row.size() + std::size_t(perByte) - 1) / std::size_t(perByte), '\0');
            for (std::size_t x = 0; x < row.size(); ++x) {
                // The leftmost pixel takes the highest bits: at 4 bits x = 0 shifts by 4 and x = 1
                // by 0, so {0, 1, 2} packs to 01 20. A value wider than bitCount would run into
                // its neighbour.
                const auto shift = static_cast<unsigned>(8 - bitCount * (static_cast<int>(x) % perByte + 1));
                const std::size_t at = x / std::size_t(perByte);
                packed[at] = static_cast<char>(static_cast<unsigned char>(packed[at]) | (row[x] << shift));
            }
        } else {
            const int bytes = bitCount / 8;
            for (std::uint32_t v : row)
                for (int b = 0; b < bytes; ++b)
                    packed += static_cast<char>((v >> (8 * b)) & 0xff);
        }
        while (packed.size() % 4 != 0)
            packed += '\0';
        out.append(packed);
    }
    return out;
}

std::string bytesOf(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

std::string differences(const platform::Picture &have, const std::vector<std::vector<Rgb>> &want)
{
    const int wantHeight = static_cast<int>(want.size());
    // The width comes from the first row alone, so the expected rows must all be equally long or
    // the comparison below reads past a shorter one.
    const int wantWidth = want.empty() ? 0 : static_cast<int>(want.front().size());
    if (have.width() != wantWidth || have.height() != wantHeight)
        return "have size " + std::to_string(have.width()) + "x" + std::to_string(have.height()) +
               ", want " + std::to_string(wantWidth) + "x" + std::to_string(wantHeight);
    if (have.isNull())
        return {};
    std::string out;
    int shown = 0;
    for (int y = 0; y < wantHeight; ++y) {
        const Rgb *row = have.row(y);
        for (int x = 0; x < wantWidth; ++x) {
            const Rgb w = want[std::size_t(y)][std::size_t(x)];
            // The counter moves on a mismatch only, which limits the report to the first eight
            // differing pixels.
            if (row[x] != w && shown++ < 8)
                out += "pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): have " +
                       hex(row[x]) + ", want " + hex(w) + "\n";
        }
    }
    return out;
}

std::vector<std::vector<Rgb>> pixelsOf(const platform::Picture &image)
{
    std::vector<std::vector<Rgb>> rows;
    for (int y = 0; y < image.height(); ++y)
        rows.emplace_back(image.row(y), image.row(y) + image.width());
    return rows;
}

std::vector<std::pair<std::string, std::string>> sampleFiles()
{
    std::vector<std::pair<std::string, std::string>> files;
    const std::vector<Rgb> four = {0xff000000, 0xffff0000, 0xff00ff00, 0xff0000ff};

    BmpFile core;
    core.headerSize = kCore;
    core.width = 3;
    core.height = 2;
    core.bitCount = 4;
    core.colours = four;
    // A core header has no field for the number of colours, so a 4-bit file needs its full table
    // of 16 entries; the twelve added ones are white.
    core.colours.resize(16, 0xffffffff);
    core.pixels = packRows({{0, 1, 2}, {3, 2, 1}}, 4);
    files.emplace_back("core-4bit", core.bytes());

    BmpFile mono;
    mono.width = 9;
    // The negative height and the `true` passed to packRows below must agree, or the two rows come
    // out swapped.
    mono.height = -2;
    mono.bitCount = 1;
    mono.colours = {0xff000000, 0xffffffff};
    mono.pixels = packRows({{1, 0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1, 0, 1, 0}}, 1, true);
    files.emplace_back("topdown-1bit", mono.bytes());

    BmpFile two;
    two.headerSize = kOs2;
    two.width = 5;
    two.height = 1;
    two.bitCount = 2;
    two.colours = four;
    two.pixels = packRows({{0, 1, 2, 3, 2}}, 2);
    files.emplace_back("os2-2bit", two.bytes());

    BmpFile eight;
    eight.width = 3;
    eight.height = 2;
    eight.bitCount = 8;
    eight.coloursUsed = 4;
    eight.colours = four;
    // Index 7 lies past the four colours stored, so a reader must settle what a pixel without a
    // table entry shows.
    eight.pixels = packRows({{0, 1, 2}, {3, 7, 1}}, 8);
    files.emplace_back("palette-8bit", eight.bytes());

    BmpFile rgb565;
    rgb565.width = 3;
    rgb565.height = 2;
    rgb565.bitCount = 16;
    rgb565.compression = kBitFields;
    rgb565.masks = {0xf800, 0x07e0, 0x001f};
    rgb565.pixels = packRows({{0xf800, 0x07e0, 0x001f}, {0xffff, 0x0000, 0x8410}}, 16);
    files.emplace_back("bitfields-565", rgb565.bytes());

    BmpFile bgr;
    bgr.headerSize = kV5;
    bgr.width = 3;
    bgr.height = 2;
    bgr.pixels = packRows({{0xff0000, 0x00ff00, 0x0000ff}, {0x123456, 0xffffff, 0x000000}}, 24);
    files.emplace_back("v5-24bit", bgr.bytes());

    BmpFile bgrx;
    bgrx.headerSize = kV4;
    bgrx.width = 2;
    bgrx.height = 2;
    bgrx.bitCount = 32;
    bgrx.compression = kBitFields;
    // Ten bits for each colour and two for alpha. The last pixel, 0x20080200, has 512 of 1023 in
    // each colour, and all four pixels leave the alpha bits at 0.
    bgrx.masks = {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000};
    bgrx.pixels = packRows({{0x3ff00000, 0x000ffc00}, {0x000003ff, 0x20080200}}, 32);
    files.emplace_back("v4-32bit-101010", bgrx.bytes());

    BmpFile rle8;
    rle8.width = 4;
    rle8.height = 3;
    rle8.bitCount = 8;
    rle8.compression = kRle8;
    rle8.colours = four;
    rle8.coloursUsed = 4;
    // A pair is a count and an index; a count of 0 makes the second byte a command or the length
    // of an absolute run. The first row gets three pixels of index 1 and its fourth is left unset.
    rle8.pixels = bytesOf({3, 1, 0, 0,             // run, end of line
                           0, 3, 2, 3, 1, 0,       // absolute run, padded
                           0, 2, 1, 1,             // delta
                           2, 2, 0, 1});           // run, end of bitmap
    files.emplace_back("rle8", rle8.bytes());

    BmpFile rle4;
    rle4.width = 5;
    rle4.height = 2;
    rle4.bitCount = 4;
    rle4.compression = kRle4;
    rle4.colours = four;
    rle4.coloursUsed = 4;
    // A 4-bit run alternates the two halves of its byte, so 5, 0x12 gives 1 2 1 2 1. The absolute
    // run takes 3 2 1 from two bytes, and two pixels of index 3 finish the second row.
    rle4.pixels = bytesOf({5, 0x12, 0, 0, 0, 3, 0x32, 0x10, 2, 0x33, 0, 1});
    files.emplace_back("rle4", rle4.bytes());
    return files;
}

} // namespace bmpfix
