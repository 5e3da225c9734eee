/*
 * Builds small BMP files in memory, decodes them and compares the result with expected pixels or
 * with the exact text of the expected error. A test fills in a BmpFile description, packs its
 * pixel rows to match the stated bit count and row direction, and hands the bytes to decodeBmp,
 * where an empty string of differences means a match. Fixed pictures cover header kinds, bit
 * counts, masks, colour tables, RLE streams and refusals, while Qt's reader serves as a second
 * opinion on random pixels. The fixture at the end writes the same kind of bytes into a temporary
 * folder to exercise readBmpFile, including its messages for files that cannot be opened.
 */
#include "codec/bmp.h"
#include "address_space.h"
#include "bmp_fixtures.h"
#include "codec/errors.h"
#include "qt_picture.h"

#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>

using namespace bmpfix;
using platform::Rgb;
using Rows = std::vector<std::vector<Rgb>>;
using Values = std::vector<std::vector<std::uint32_t>>;

namespace {

// Colours are 0xAARRGGBB. Alpha is ff throughout, since decoded pictures are expected to be opaque
// whatever the file holds in a fourth byte or an alpha mask.
constexpr Rgb R = 0xffff0000;
constexpr Rgb G = 0xff00ff00;
constexpr Rgb B = 0xff0000ff;
constexpr Rgb Y = 0xff808080; // grey
// Black is also what a palette index past the end of the colour table must give.
constexpr Rgb K = 0xff000000;
// White is also what pixels that an RLE stream never writes must show.
constexpr Rgb W = 0xffffffff;

// The tests tell kinds of failure apart by these texts alone, so a change of wording in the reader
// has to be made here too.
const char *const kReadError = "Stream read error";
const char *const kInvalid = "Bitmap image is not valid";
const char *const kNoResources = "Out of system resources";

// The decode's error text, or "" when it succeeds.
std::string errorOf(std::string_view bytes)
{
    // Only platform::Error is turned into text; another exception type escapes and fails the test.
    // A result of "" says that decoding did not throw, not that the pixels are right or that the
    // picture holds any.
    try {
        platform::decodeBmp(bytes);
    } catch (const platform::Error &e) {
        return e.what();
    }
    return {};
}

// Decodes and compares with the expected picture; any error is a difference.
std::string decodeDifferences(std::string_view bytes, const Rows &want)
{
    // An error becomes part of the returned text, so a comparison with "" prints it and a loop
    // over cases goes on to the next one.
    try {
        return differences(platform::decodeBmp(bytes), want);
    } catch (const platform::Error &e) {
        return std::string("have error \"") + e.what() + "\", want a picture";
    }
}

// Overwrites four bytes in little-endian order, as BMP fields are stored. It works on its own
// copy, so the caller's bytes stay usable for other cases; at + 4 must not exceed the size.
std::string withU32(std::string bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// Qt's own BMP reader, as a witness: the picture it reads from `bytes`.
platform::Picture qtRead(const std::string &bytes)
{
    QImage qt;
    // A file Qt refuses comes back as an empty picture, so callers assert that it is not null
    // before they use it as the expected result. The view does not copy the bytes; the caller's
    // string outlives the call.
    if (!qt.loadFromData(QByteArrayView(bytes.data(), qsizetype(bytes.size())), "BMP"))
        return {};
    return testing_support::fromQImage(qt);
}

// A 3 x 2 picture in 24 bits, used wherever the pixel format is not the point.
const Values kBgrValues = {{0xff0000, 0x00ff00, 0x0000ff}, {0x123456, 0xffffff, 0x000000}};
// kBgrValues with alpha ff added, top row first. The two tables must be changed together.
const Rows kBgrPicture = {{R, G, B}, {0xff123456, W, K}};

// Leaves the bit count at BmpFile's default, which has to be 24 to fit the rows packed here. Each
// call returns a fresh object, so a test can spoil one field without touching another test's file.
BmpFile bgrFile()
{
    BmpFile f;
    f.width = 3;
    f.height = 2;
    f.pixels = packRows(kBgrValues, 24);
    return f;
}

// One picture must come out the same whatever header precedes it. The sizes 20 and 200 have no
// named constant: the reader has to take sizes between and beyond the named ones, though 0, 11 and
// 15 bytes are refused further down.
TEST(BmpReader, ReadsEveryHeaderKind)
{
    for (std::uint32_t headerSize : {kCore, kOs2Short, 20u, kInfo, kV2, kV3, kOs2, kV4, kV5, 200u}) {
        BmpFile f = bgrFile();
        f.headerSize = headerSize;
        EXPECT_EQ(decodeDifferences(f.bytes(), kBgrPicture), "") << "header of " << headerSize << " bytes";
    }
}

// The row widths also leave partly used bytes: five pixels of 2 bits take 10 bits, and three of 4
// bits take 12, so {3, 2, 1} becomes 0x32 0x10 before the padding to 4 bytes.
TEST(BmpReader, ReadsEveryBitCount)
{
    const std::vector<Rgb> palette = {R, G, B, Y};
    struct Case {
        const char *name;
        std::uint16_t bitCount;
        std::vector<Rgb> colours;
        Values values;
        Rows want;
    };
    const Case cases[] = {
        // 9 pixels cross a byte boundary; the rows are padded to 4 bytes.
        {"1 bit", 1, {R, B}, {{1, 0, 1, 1, 0, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
         {{B, R, B, B, R, R, B, R, B}, {R, R, R, R, R, R, R, R, B}}},
        {"2 bits", 2, palette, {{0, 1, 2, 3, 2}, {3, 3, 0, 0, 1}}, {{R, G, B, Y, B}, {Y, Y, R, R, G}}},
        {"4 bits", 4, palette, {{3, 2, 1}, {0, 1, 3}}, {{Y, B, G}, {R, G, Y}}},
        {"8 bits", 8, palette, {{3, 2, 1}, {0, 1, 3}}, {{Y, B, G}, {R, G, Y}}},
        // Default 5-5-5: 16 of 31 scales to 132; the top bit is unused.
        {"16 bits", 16, {}, {{0x7c00, 0x03e0, 0x001f}, {0x4210, 0x8000, 0x7fff}},
         {{R, G, B}, {0xff848484, K, W}}},
        {"24 bits", 24, {}, kBgrValues, kBgrPicture},
        // The fourth byte is ignored, so the picture is opaque.
        {"32 bits", 32, {}, {{0x80123456, 0x00ff0000, 0xff0000ff}}, {{0xff123456, R, B}}},
    };
    for (const Case &c : cases) {
        BmpFile f;
        // The first row sets the width, so the rows of a case must all have the same length.
        f.width = static_cast<std::int32_t>(c.values[0].size());
        f.height = static_cast<std::int32_t>(c.values.size());
        f.bitCount = c.bitCount;
        f.colours = c.colours;
        // Gives 0 for the direct-colour cases, which have no table.
        f.coloursUsed = static_cast<std::uint32_t>(c.colours.size());
        // Leaving out packRows' third argument stores the bottom row first, which is what a
        // positive height means. The tables above still list the top row first.
        f.pixels = packRows(c.values, c.bitCount);
        EXPECT_EQ(decodeDifferences(f.bytes(), c.want), "") << c.name;
    }
}

// Each channel is cut out by its mask and stretched so that its largest value becomes 255, rounded
// to the nearest. In 4-4-4, 0x0a50 has red 10 of 15, giving 0xaa, and green 5 of 15, giving 0x55.
// An empty mask gives a channel of 0, so 0xffff without green is magenta.
TEST(BmpReader, ScalesBitFieldMasksOfAnyWidthAndPosition)
{
    struct Case {
        const char *name;
        std::uint32_t headerSize;
        std::uint16_t bitCount;
        std::uint32_t compression;
        std::vector<std::uint32_t> masks;
        std::vector<std::uint32_t> pixels;
        std::vector<Rgb> want;
    };
    // The last case can tell the two layouts apart: 0x7c00 is full red in the default 5-5-5, but
    // would be 0xff7b8200 if the 5-6-5 masks in the header were applied.
    const Case cases[] = {
        // 32 of 63 in the 6-bit green scales to 130.
        {"565 after the header", kInfo, 16, kBitFields, {0xf800, 0x07e0, 0x001f},
         {0xf800, 0x07e0, 0x0400, 0x001f}, {R, G, 0xff008200, B}},
        {"565 inside a 56-byte header", kV3, 16, kBitFields, {0xf800, 0x07e0, 0x001f},
         {0xffff, 0x0000}, {W, K}},
        {"4-4-4", kInfo, 16, kBitFields, {0x0f00, 0x00f0, 0x000f}, {0x0a50}, {0xffaa5500}},
        // 2 of 7 scales to 73, 1 of 3 to 85.
        {"3-3-2 in the low byte", kInfo, 16, kBitFields, {0xe0, 0x1c, 0x03}, {0x00ff, 0x0049, 0xff00},
         {W, 0xff494955, K}},
        {"one bit each", kV4, 16, kBitFields, {0x1, 0x2, 0x4}, {0x5, 0x2}, {0xffff00ff, G}},
        {"a missing channel", kInfo, 16, kBitFields, {0xf800, 0, 0x001f}, {0xffff}, {0xffff00ff}},
        // 512 of 1023 scales to 128.
        {"10-10-10 inside a 108-byte header", kV4, 32, kBitFields,
         {0x3ff00000, 0x000ffc00, 0x000003ff}, {0x20080200, 0x3fffffff}, {0xff808080, W}},
        // A 24-bit channel: 0x800000 of 0xffffff scales to 128.
        {"wider than 16 bits", kInfo, 32, kBitFields, {0xffffff00, 0, 0xff},
         {0x80000000, 0xffffffff}, {0xff800000, 0xffff00ff}},
        {"8-8-8 in the top bytes", kInfo, 32, kBitFields, {0xff000000, 0x00ff0000, 0x0000ff00},
         {0x12345678}, {0xff123456}},
        {"default masks given", kV5, 32, kBitFields, {0xff0000, 0xff00, 0xff, 0xff000000},
         {0x7f102030}, {0xff102030}},
        {"alpha bit fields, alpha ignored", kInfo, 32, kAlphaBitFields,
         {0xff0000, 0xff00, 0xff, 0xff000000}, {0x00a0b0c0}, {0xffa0b0c0}},
        // Masks in the header count only with bit-field compression.
        {"masks ignored when uncompressed", kV3, 16, kRgb, {0xf800, 0x07e0, 0x001f},
         {0x7c00}, {R}},
    };
    for (const Case &c : cases) {
        BmpFile f;
        f.headerSize = c.headerSize;
        // Each case is a picture of one row, as wide as its list of pixels.
        f.width = static_cast<std::int32_t>(c.pixels.size());
        f.bitCount = c.bitCount;
        f.compression = c.compression;
        f.masks = c.masks;
        f.pixels = packRows({c.pixels}, c.bitCount);
        EXPECT_EQ(decodeDifferences(f.bytes(), {c.want}), "") << c.name;
    }
}

// Large 16-bit pictures take a whole-word table; they must decode exactly
// as the same rows do in small pictures.
TEST(BmpReader, LargeSixteenBitPicturesDecodeAsSmallOnes)
{
    // The second set has no blue mask, and the third uses only the low byte, so many different
    // 16-bit values must decode to the same colour.
    const std::vector<std::vector<std::uint32_t>> maskSets = {
        {0xf800, 0x07e0, 0x001f}, {0x0f00, 0x00f0, 0}, {0xe0, 0x1c, 0x03}};
    Values rows(256, std::vector<std::uint32_t>(256));
    for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256; ++x)
            rows[y][x] = y << 8 | x; // every 16-bit value once
    for (const auto &masks : maskSets) {
        BmpFile large;
        large.width = 256;
        large.height = 256;
        large.bitCount = 16;
        large.compression = kBitFields;
        large.masks = masks;
        large.pixels = packRows(rows, 16);
        // The expected rows come from the reader itself, one strip of 256 pixels at a time. This
        // shows that both sizes agree; that the scaling is right is for the mask test above to
        // show.
        Rows want;
        for (const auto &row : rows) {
            BmpFile strip = large;
            strip.height = 1;
            strip.pixels = packRows({row}, 16);
            // An error thrown here is not caught and fails the test, and at(0) throws rather than
            // reading a missing row if a strip came out empty.
            want.push_back(pixelsOf(platform::decodeBmp(strip.bytes())).at(0));
        }
        EXPECT_EQ(decodeDifferences(large.bytes(), want), "") << "masks " << masks[0] << ", " << masks[1];
    }
}

// Pictures of 8 MiB and more get huge pages; Qt's reader checks every
// pixel of one.
TEST(BmpReader, LargePicturesDecodeLikeQtsReader)
{
    // The fixed seed gives the same file on every run, so a difference can be reproduced.
    QRandomGenerator random(99);
    BmpFile f;
    // 2048 x 1024 pixels at 4 bytes each come to exactly 8 MiB, the smallest size that counts as
    // large. A smaller picture would no longer test that path.
    f.width = 2048;
    f.height = -1024;
    // A row of 2048 * 3 = 6144 bytes is already a multiple of 4, so there is no padding and the
    // random bytes can be used without packRows.
    f.pixels.resize(2048 * 3 * 1024);
    for (char &c : f.pixels)
        c = static_cast<char>(random.bounded(256));
    const std::string bytes = f.bytes();
    const platform::Picture qt = qtRead(bytes);
    ASSERT_FALSE(qt.isNull());
    const platform::Picture ours = platform::decodeBmp(bytes);
    EXPECT_EQ(differences(ours, pixelsOf(qt)), "");
    // Writing to a copy must leave the original alone, and the copy must keep the pixels that were
    // not written. Both are checked against Qt's picture, not against each other.
    platform::Picture copy = ours;
    copy.setPixel(0, 0, 0xff010203);
    EXPECT_EQ(ours.pixel(0, 0), qt.pixel(0, 0)) << "have the original changed through a copy";
    EXPECT_EQ(copy.pixel(1, 0), qt.pixel(1, 0)) << "a copy holds the same pixels";
}

TEST(BmpReader, TakesTheColourTableSizeFromTheHeaderOrTheBitCount)
{
    // Takes i from 0 to 255. Red, green and blue differ for a given index, so swapped channels or
    // a wrong entry size show up: entry(7) is 0xff07f803.
    const auto entry = [](std::uint32_t i) { return Rgb(0xff000000 | i << 16 | (255 - i) << 8 | i / 2); };
    struct Case {
        const char *name;
        std::uint32_t headerSize;
        std::uint16_t bitCount;
        std::uint32_t coloursUsed;
        // How many entries the file really holds, apart from coloursUsed, which is what its header
        // states: a stated 0 still goes with 256 entries.
        std::uint32_t entries;
        std::vector<std::uint32_t> indices;
        std::vector<Rgb> want;
    };
    // Indices past the stated count turn black rather than failing: with two entries, 2 and 255
    // both give K. A table may be larger than the bit count can address, but 257 entries are
    // refused in RefusesBadFilesWithTheirTexts.
    const Case cases[] = {
        {"two of 256 stated", kInfo, 8, 2, 2, {0, 1, 2, 255}, {entry(0), entry(1), K, K}},
        {"none stated: all 256", kInfo, 8, 0, 256, {0, 200, 255}, {entry(0), entry(200), entry(255)}},
        {"core header, 3-byte entries", kCore, 8, 0, 256, {7, 200}, {entry(7), entry(200)}},
        {"three of 16 stated", kOs2, 4, 3, 3, {2, 3, 15}, {entry(2), K, K}},
        {"more stated than the bit count needs", kInfo, 1, 256, 256, {0, 1}, {entry(0), entry(1)}},
    };
    for (const Case &c : cases) {
        BmpFile f;
        f.headerSize = c.headerSize;
        f.width = static_cast<std::int32_t>(c.indices.size());
        f.bitCount = c.bitCount;
        f.coloursUsed = c.coloursUsed;
        for (std::uint32_t i = 0; i < c.entries; ++i)
            f.colours.push_back(entry(i));
        f.pixels = packRows({c.indices}, c.bitCount);
        EXPECT_EQ(decodeDifferences(f.bytes(), {c.want}), "") << c.name;
    }
}

TEST(BmpReader, ReadsTopDownRows)
{
    const Values indices = {{0, 1, 2}, {3, 3, 0}, {1, 1, 2}};
    const Rows want = {{R, G, B}, {Y, Y, R}, {G, G, B}};
    for (std::uint16_t bits : {std::uint16_t(1), std::uint16_t(4), std::uint16_t(8)}) {
        BmpFile f;
        f.width = 3;
        f.height = -3;
        f.bitCount = bits;
        f.colours = {R, G, B, Y};
        // Fits the table to what the bit count can address: cut to red and green at 1 bit, filled
        // up with black to 16 or 256 entries otherwise.
        f.colours.resize(std::size_t(1) << bits, K);
        // One bit can hold only the lowest bit of each index, so {0, 1, 2} becomes {0, 1, 0} and
        // reads as R, G, R. The expected rows for 1 bit below follow from this.
        Values clipped = indices;
        if (bits == 1)
            for (auto &row : clipped)
                for (auto &v : row)
                    v &= 1;
        // The true must go with the negative height; with only one of them the picture would come
        // out upside down.
        f.pixels = packRows(clipped, bits, true);
        Rows expected = want;
        if (bits == 1)
            expected = {{R, G, R}, {G, G, R}, {G, G, R}};
        EXPECT_EQ(decodeDifferences(f.bytes(), expected), "") << bits << " bits";
    }
    BmpFile f = bgrFile();
    f.height = -2;
    f.pixels = packRows(kBgrValues, 24, true);
    EXPECT_EQ(decodeDifferences(f.bytes(), kBgrPicture), "") << "24 bits";
    f.bitCount = 32;
    f.pixels = packRows(kBgrValues, 32, true);
    EXPECT_EQ(decodeDifferences(f.bytes(), kBgrPicture), "") << "32 bits";
}

TEST(BmpReader, DecodesEveryRleCode)
{
    // Palette: 0 red, 1 green, 2 blue, 3 grey; index 9 is past the table.
    struct Case {
        const char *name;
        std::uint16_t bitCount;
        int width;
        std::string stream;
        Rows want; // top row first; the stream starts at the bottom row
    };
    // In the first stream, 3 1 paints three green pixels in the bottom row, 0 0 moves up a line, 4
    // 2 paints four blue ones and 0 1 ends the picture; the untouched fourth pixel stays white.
    // Absolute runs are padded to an even number of bytes, so five rle4 pixels take three bytes
    // and one pad byte, which must be skipped for the next code to be read correctly.
    const Case cases[] = {
        {"run and end of line", 8, 4, bytesOf({3, 1, 0, 0, 4, 2, 0, 1}), {{B, B, B, B}, {G, G, G, W}}},
        {"odd absolute run with its pad byte", 8, 4, bytesOf({0, 3, 1, 2, 3, 0, 1, 0, 0, 1}),
         {{W, W, W, W}, {G, B, Y, R}}},
        {"even absolute run", 8, 4, bytesOf({0, 4, 3, 2, 1, 0, 0, 1}), {{W, W, W, W}, {Y, B, G, R}}},
        {"delta right and up", 8, 4, bytesOf({0, 2, 2, 1, 1, 3, 0, 1}), {{W, W, Y, W}, {W, W, W, W}}},
        {"end of bitmap", 8, 4, bytesOf({1, 1, 0, 1, 4, 2}), {{W, W, W, W}, {G, W, W, W}}},
        {"stream ending early", 8, 4, bytesOf({2, 3}), {{W, W, W, W}, {Y, Y, W, W}}},
        {"run past the row end is cut, not wrapped", 8, 4, bytesOf({6, 1, 1, 2, 0, 1}),
         {{W, W, W, W}, {G, G, G, G}}},
        {"delta past the top", 8, 4, bytesOf({0, 2, 0, 5, 1, 1}), {{W, W, W, W}, {W, W, W, W}}},
        {"end of line past the top", 8, 4, bytesOf({0, 0, 0, 0, 1, 1}), {{W, W, W, W}, {W, W, W, W}}},
        {"absolute run cut by the end", 8, 4, bytesOf({0, 5, 1, 2}), {{W, W, W, W}, {G, B, W, W}}},
        {"index past the table", 8, 4, bytesOf({1, 9, 0, 3, 9, 0, 9, 0}), {{W, W, W, W}, {K, K, R, K}}},
        {"rle4 run alternates nibbles", 4, 5, bytesOf({5, 0x12, 0, 1}), {{W, W, W, W, W}, {G, B, G, B, G}}},
        {"rle4 absolute run with its pad byte", 4, 5,
         bytesOf({0, 5, 0x12, 0x30, 0x10, 0, 0, 0, 2, 0x23, 0, 1}), {{B, Y, W, W, W}, {G, B, Y, R, G}}},
        {"rle4 delta", 4, 5, bytesOf({0, 2, 1, 0, 2, 0x31, 0, 1}), {{W, W, W, W, W}, {W, Y, G, W, W}}},
        {"rle4 absolute run cut by the end", 4, 5, bytesOf({0, 4, 0x12}), {{W, W, W, W, W}, {G, B, W, W, W}}},
    };
    for (const Case &c : cases) {
        BmpFile f;
        f.width = c.width;
        f.height = 2;
        f.bitCount = c.bitCount;
        // The compression has to match the bit count, since RLE8 at 4 bits and RLE4 at 8 bits are
        // refused.
        f.compression = c.bitCount == 8 ? kRle8 : kRle4;
        // The count must be stated: with 0 the reader would expect all 256 entries at 8 bits, and
        // index 9 would no longer lie past the table.
        f.coloursUsed = 4;
        f.colours = {R, G, B, Y};
        f.pixels = c.stream;
        EXPECT_EQ(decodeDifferences(f.bytes(), c.want), "") << c.name;
    }
}

TEST(BmpReader, HonoursThePixelOffset)
{
    // The gap makes the reader go by the header's offset, not by where the headers end.
    BmpFile gap = bgrFile();
    gap.gap = 37;
    EXPECT_EQ(decodeDifferences(gap.bytes(), kBgrPicture), "") << "gap before the pixels";

    BmpFile zero = bgrFile();
    zero.pixelOffset = 0;
    EXPECT_EQ(decodeDifferences(zero.bytes(), kBgrPicture), "") << "offset 0: pixels follow the headers";

    // The headers take 14 + 40 = 54 bytes, so 20 lies inside them; such an offset is treated like
    // 0.
    BmpFile intoHeader = bgrFile();
    intoHeader.pixelOffset = 20;
    EXPECT_EQ(decodeDifferences(intoHeader.bytes(), kBgrPicture), "") << "offset into the header";

    // Pixels starting inside the colour table read its bytes: the byte at
    // the table's 5th byte is entry 1's blue, 2, which picks entry 2.
    BmpFile overlap;
    overlap.bitCount = 8;
    overlap.colours = {R, 0xff000002, G, B};
    overlap.coloursUsed = 4;
    // The one-pixel row with its padding takes bytes 58 to 61, inside the table at 54 to 69, so
    // the file needs no pixel data of its own.
    overlap.pixelOffset = 14 + 40 + 4;
    EXPECT_EQ(decodeDifferences(overlap.bytes(), {{G}}), "") << "offset inside the colour table";

    BmpFile past = bgrFile();
    // The two rows take 24 bytes. Added to this offset in 32 bits they would wrap round to 8,
    // which looks like a place inside the file.
    past.pixelOffset = 0xfffffff0;
    EXPECT_EQ(errorOf(past.bytes()), kReadError) << "offset past the end, uncompressed";

    BmpFile rlePast;
    rlePast.width = 2;
    rlePast.bitCount = 8;
    rlePast.compression = kRle8;
    rlePast.colours = {R};
    rlePast.coloursUsed = 1;
    rlePast.pixels = bytesOf({2, 0, 0, 1});
    // For RLE a start past the end counts as an empty stream, not an error, so the pixels stay
    // white as they do when a stream ends early.
    rlePast.pixelOffset = 0xffffffff;
    EXPECT_EQ(decodeDifferences(rlePast.bytes(), {{W, W}}), "") << "offset past the end, RLE";
}

// No bytes at all and a height of 0 are both accepted as an empty picture. Their neighbours are
// not: a file of 1 byte is a read error and a width of 0 is invalid.
TEST(BmpReader, EmptyInputsGiveAnEmptyPicture)
{
    EXPECT_TRUE(platform::decodeBmp(std::string_view()).isNull()) << "0 bytes";
    BmpFile f = bgrFile();
    f.height = 0;
    f.pixels.clear();
    platform::Picture image;
    EXPECT_NO_THROW(image = platform::decodeBmp(f.bytes()));
    EXPECT_TRUE(image.isNull()) << "have " << image.width() << "x" << image.height()
                                << ", want an empty picture for height 0";
}

TEST(BmpReader, IgnoresColourCountsOfDirectColourFiles)
{
    BmpFile f = bgrFile();
    // At 8 bits a count above 256 makes the file invalid. At 24 bits there is no palette to index,
    // so the count must neither refuse the file nor move the pixels.
    f.coloursUsed = 0x7fffffff;
    EXPECT_EQ(decodeDifferences(f.bytes(), kBgrPicture), "");
}

TEST(BmpReader, RefusesBadFilesWithTheirTexts)
{
    // Changes the description before the bytes are made. The pixel rows stay those of the 24-bit
    // picture, which does not matter where the header alone decides the refusal.
    const auto edit = [](std::function<void(BmpFile &)> change) {
        BmpFile f = bgrFile();
        change(f);
        return f.bytes();
    };
    const auto cut = [](const std::string &bytes, std::size_t size) { return bytes.substr(0, size); };
    const std::string good = bgrFile().bytes();
    std::string badSignature = good;
    badSignature[1] = 'A';

    // Its table is 4 * 4 = 16 bytes, so the cut at 14 + 40 + 15 lacks one byte. The three masks of
    // the next file take 12 bytes, and its cut at 10 lacks two.
    BmpFile palette;
    palette.bitCount = 8;
    palette.colours = {R, G, B, Y};
    palette.coloursUsed = 4;
    palette.pixels = packRows({{0}}, 8);
    const std::string paletteBytes = palette.bytes();

    BmpFile masks;
    masks.bitCount = 16;
    masks.compression = kBitFields;
    masks.masks = {0xf800, 0x07e0, 0x001f};
    const std::string maskBytes = masks.bytes();

    struct Case {
        const char *name;
        std::string bytes;
        const char *want;
    };
    // The cases also fix the order of checks: 13 bytes without a signature are a read error, so
    // the length is looked at before the signature. The size limit is 2^28 pixels: 16384 x 16384
    // meets it exactly and goes on to fail for its missing pixels, while one more row is refused
    // for its size. INT_MIN as height has no positive counterpart in an int.
    const Case cases[] = {
        {"1 byte", "B", kReadError},
        {"13 bytes", cut(good, 13), kReadError},
        {"13 bytes without a signature", std::string(13, 'x'), kReadError},
        {"14 bytes", cut(good, 14), kReadError},
        {"no BM signature", badSignature, kInvalid},
        {"2 planes", edit([](BmpFile &f) { f.planes = 2; }), kInvalid},
        {"0 planes", edit([](BmpFile &f) { f.planes = 0; }), kInvalid},
        {"header of 0 bytes", edit([](BmpFile &f) { f.headerSize = 0; }), kInvalid},
        {"header of 11 bytes", edit([](BmpFile &f) { f.headerSize = 11; }), kInvalid},
        {"header of 15 bytes", edit([](BmpFile &f) { f.headerSize = 15; }), kInvalid},
        {"header longer than the file", withU32(good, 14, 0xffffffff), kReadError},
        {"header cut short", cut(edit([](BmpFile &f) { f.headerSize = kV5; }), 100), kReadError},
        {"257 colours", edit([](BmpFile &f) { f.bitCount = 8; f.coloursUsed = 257; }), kInvalid},
        {"2^30 colours", edit([](BmpFile &f) { f.bitCount = 8; f.coloursUsed = 1u << 30; }), kInvalid},
        {"colour table cut short", cut(paletteBytes, 14 + 40 + 15), kReadError},
        {"masks cut short", cut(maskBytes, 14 + 40 + 10), kReadError},
        {"3 bits", edit([](BmpFile &f) { f.bitCount = 3; }), kInvalid},
        {"0 bits", edit([](BmpFile &f) { f.bitCount = 0; }), kInvalid},
        {"64 bits", edit([](BmpFile &f) { f.bitCount = 64; }), kInvalid},
        {"JPEG inside", edit([](BmpFile &f) { f.compression = 4; }), kInvalid},
        {"PNG inside", edit([](BmpFile &f) { f.compression = 5; }), kInvalid},
        {"unknown compression", edit([](BmpFile &f) { f.compression = 0x7fffffff; }), kInvalid},
        {"OS/2 Huffman", edit([](BmpFile &f) { f.headerSize = kOs2; f.bitCount = 1; f.compression = 3; }), kInvalid},
        {"OS/2 RLE24", edit([](BmpFile &f) { f.headerSize = kOs2; f.compression = 4; }), kInvalid},
        {"RLE8 at 4 bits", edit([](BmpFile &f) { f.bitCount = 4; f.compression = kRle8; }), kInvalid},
        {"RLE4 at 8 bits", edit([](BmpFile &f) { f.bitCount = 8; f.compression = kRle4; }), kInvalid},
        {"bit fields at 24 bits", edit([](BmpFile &f) { f.compression = kBitFields; f.masks = {1, 2, 4}; }), kInvalid},
        {"bit fields at 8 bits", edit([](BmpFile &f) { f.bitCount = 8; f.compression = kBitFields; }), kInvalid},
        {"zero width", edit([](BmpFile &f) { f.width = 0; }), kInvalid},
        {"negative width", edit([](BmpFile &f) { f.width = -3; }), kInvalid},
        {"most negative width", edit([](BmpFile &f) { f.width = INT_MIN; }), kInvalid},
        {"zero width in a core header", edit([](BmpFile &f) { f.headerSize = kCore; f.width = 0; }), kInvalid},
        {"RLE top-down", edit([](BmpFile &f) { f.bitCount = 8; f.compression = kRle8; f.height = -2; }), kInvalid},
        {"pixels cut short", cut(good, good.size() - 5), kReadError},
        {"no pixels at all", cut(good, 54), kReadError},
        {"3,000,000 x 2,000,000", edit([](BmpFile &f) { f.width = 3000000; f.height = 2000000; }), kNoResources},
        {"16384 x 16385", edit([](BmpFile &f) { f.width = 16384; f.height = 16385; }), kNoResources},
        {"largest width and height", edit([](BmpFile &f) { f.width = INT_MAX; f.height = INT_MAX; }), kNoResources},
        {"most negative height", edit([](BmpFile &f) { f.height = INT_MIN; }), kNoResources},
        {"2^28 + 1 pixels in one row", edit([](BmpFile &f) { f.width = (1 << 28) + 1; }), kNoResources},
        // At the limit the size is accepted and the missing pixels found
        // before anything is allocated.
        {"16384 x 16384 without pixels", edit([](BmpFile &f) { f.width = 16384; f.height = -16384; }), kReadError},
    };
    for (const Case &c : cases)
        EXPECT_EQ(errorOf(c.bytes), c.want) << c.name;
}

TEST(BmpReader, EveryPrefixDecodesOrFailsCleanly)
{
    for (const auto &[name, bytes] : sampleFiles()) {
        ASSERT_EQ(errorOf(bytes), "") << name << ": the whole file";
        // Starts at 1 because an empty input gives an empty picture. A prefix may decode, as a
        // shortened RLE stream does, but a resource error is not allowed: a cut file must not seem
        // to ask for a huge picture.
        for (std::size_t size = 1; size < bytes.size(); ++size) {
            try {
                platform::decodeBmp(std::string_view(bytes).substr(0, size));
            } catch (const platform::Error &e) {
                const std::string text = e.what();
                EXPECT_TRUE(text == kReadError || text == kInvalid)
                    << name << " cut to " << size << " bytes: have \"" << text
                    << "\", want a picture or a read or validity error";
            }
        }
    }
}

// Pictures wider than a row whose size in bits fits an int are refused with
// the resource error, and what was set aside for them is given back: a
// handful of refusals must not grow the address space by the pictures'
// sizes (256 MiB to 1 GiB each).
TEST(BmpReader, RefusesPicturesTooWideWithoutKeepingMemory)
{
    // RLE lets a few bytes state an enormous picture, since missing codes are no error. An
    // uncompressed file this short would be refused for its missing pixels and never reach the
    // check on width.
    const auto rleFile = [](std::int32_t width, std::int32_t height) {
        BmpFile f;
        f.width = width;
        f.height = height;
        f.bitCount = 8;
        f.compression = kRle8;
        f.colours = {R};
        f.coloursUsed = 1;
        f.pixels = bytesOf({1, 0, 0, 1});
        return f.bytes();
    };
    // Signed, so that the difference below stays meaningful if the address space has shrunk in the
    // meantime.
    const std::int64_t before = std::int64_t(mappedBytes());
    // None of these exceeds 2^28 pixels, so it is the width that refuses them: 2^26 pixels of 32
    // bits make 2^31 bits, one more than an int can hold.
    for (const auto &[width, height] : {std::pair{1 << 26, 1}, std::pair{1 << 26, 4},
                                        std::pair{(1 << 28) / 3, 3}}) {
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(errorOf(rleFile(width, height)), kNoResources) << width << " x " << height;
    }
    // The smallest of these pictures takes 256 MiB, so keeping even one breaks the 64 MiB bound,
    // which still leaves room for ordinary growth of the heap.
    EXPECT_LT(std::int64_t(mappedBytes()) - before, std::int64_t(64) << 20) << "address space kept by refused pictures";
}

// Qt's own BMP reader as a witness: on formats where both readers must agree
// (palettes and 8-bit channels), it sees the same pixels in our fixtures.
TEST(BmpReader, AgreesWithQtsReader)
{
    QRandomGenerator random(20240607);
    for (int bitCount : {1, 4, 8, 24, 32}) {
        const auto bits = static_cast<std::uint16_t>(bitCount);
        for (bool topDown : {false, true}) {
            BmpFile f;
            // With 13 pixels a row needs padding at each bit count here but 32: 2 bytes at 1 bit,
            // 7 at 4, 13 at 8 and 39 at 24.
            f.width = 13;
            f.height = topDown ? -7 : 7;
            f.bitCount = bits;
            // The table is filled completely, so every random index has a colour and the rule for
            // indices past the table does not come into play.
            if (bits <= 8)
                for (int i = 0; i < (1 << bits); ++i)
                    f.colours.push_back(0xff000000 | random.bounded(0x1000000u));
            Values values(7, std::vector<std::uint32_t>(13));
            for (auto &row : values)
                for (auto &v : row)
                    v = bits <= 8 ? random.bounded(1u << bits) : 0xff000000 | random.bounded(0x1000000u);
            // topDown sets both the sign of the height and the order of the rows, keeping the file
            // consistent.
            f.pixels = packRows(values, bits, topDown);
            const std::string bytes = f.bytes();

            const platform::Picture qt = qtRead(bytes);
            ASSERT_FALSE(qt.isNull()) << bits << " bits";
            const platform::Picture ours = platform::decodeBmp(bytes);
            EXPECT_EQ(differences(ours, pixelsOf(qt)), "")
                << bits << " bits, top-down " << topDown;
        }
    }
}

// Each test gets its own temporary folder, so file names may repeat between tests.
class BmpFileReader : public testing::Test {
protected:
    // Joins plain bytes without going through a QString, which would alter names that are not
    // UTF-8.
    std::string path(const std::string &name) const { return dir_.path().toStdString() + "/" + name; }

    // The stream is closed as the function returns, so its buffered bytes are written out before
    // the caller opens the file.
    std::string write(const std::string &name, const std::string &bytes)
    {
        const std::string file = path(name);
        std::ofstream out(file, std::ios::binary);
        out << bytes;
        EXPECT_TRUE(out.good()) << file;
        return file;
    }

    // The counterpart of errorOf for files: "" means that reading did not throw.
    std::string errorOfFile(const std::string &file)
    {
        try {
            platform::readBmpFile(file);
        } catch (const platform::Error &e) {
            return e.what();
        }
        return {};
    }

    // Removes the folder and its files when the fixture is destroyed, after each test.
    QTemporaryDir dir_;
};

TEST_F(BmpFileReader, ReadsTheFileAsDecodeDoes)
{
    const std::string file = write("头像 face.bmp", bgrFile().bytes());
    EXPECT_EQ(differences(platform::readBmpFile(file), kBgrPicture), "");
    EXPECT_TRUE(platform::readBmpFile(write("empty.bmp", {})).isNull()) << "a 0-byte file";
    // Two bytes with a valid signature are still too short, unlike the empty file above, which is
    // no error.
    EXPECT_EQ(errorOfFile(write("short.bmp", "BM")), kReadError);
    // A name that is not UTF-8 reaches the file system as it is.
    const std::string latin1 = write("caf\xE9.bmp", bgrFile().bytes());
    EXPECT_EQ(differences(platform::readBmpFile(latin1), kBgrPicture), "");
}

TEST_F(BmpFileReader, ReadsOnlyWhatLargeFilesUse)
{
    // Past the first read: a long gap before the pixels, and trailing bytes.
    BmpFile gap = bgrFile();
    gap.gap = 200000;
    EXPECT_EQ(differences(platform::readBmpFile(write("gap.bmp", gap.bytes())), kBgrPicture), "");

    std::string trailing = bgrFile().bytes();
    trailing.append(300000, 'z');
    EXPECT_EQ(differences(platform::readBmpFile(write("trailing.bmp", trailing)), kBgrPicture), "");

    std::string cut = gap.bytes();
    // A row is 9 bytes of colour and 3 of padding, so taking 4 also removes one byte of the last
    // pixel.
    cut.resize(cut.size() - 4); // more than the last row's padding
    EXPECT_EQ(errorOfFile(write("cut.bmp", cut)), kReadError);
    // Long enough for a file header, so here the missing signature decides; a short text would be
    // a read error.
    EXPECT_EQ(errorOfFile(write("large.txt", std::string(200000, 'x'))), kInvalid);

    BmpFile rle;
    rle.width = 2;
    rle.bitCount = 8;
    rle.compression = kRle8;
    rle.colours = {R};
    rle.coloursUsed = 1;
    rle.gap = 100000;
    // One red pixel, then the end of the picture: the second pixel stays white. Its stream lies
    // beyond the gap of 100000 bytes.
    rle.pixels = bytesOf({1, 0, 0, 1});
    EXPECT_EQ(differences(platform::readBmpFile(write("rle.bmp", rle.bytes())), {{R, W}}), "");
}

TEST_F(BmpFileReader, ReportsFilesThatCannotBeOpened)
{
    const std::string missing = path("不存在.bmp");
    // The text names the path as given, followed by the system's reason in English.
    EXPECT_EQ(errorOfFile(missing), "Cannot open file \"" + missing + "\". No such file or directory");
    const std::string folder = dir_.path().toStdString();
    // POSIX systems let a folder be opened for reading and fail only when it is read, yet the
    // message must be the one for a failed opening.
    EXPECT_EQ(errorOfFile(folder), "Cannot open file \"" + folder + "\". Is a directory");
    const std::string file = write("plain.bmp", bgrFile().bytes());
    EXPECT_EQ(errorOfFile(file + "/x"), "Cannot open file \"" + file + "/x\". Not a directory");
    // A name that is not UTF-8 is shown with its odd bytes escaped.
    EXPECT_EQ(errorOfFile(path("caf\xE9.bmp")),
              "Cannot open file \"" + path("caf\\xE9.bmp") + "\". No such file or directory");
}

} // namespace
