#pragma once

// Builders for BMP file bytes of every header kind, bit count, mask set,
// colour table and RLE stream, so that each test states the file it reads
// in its own code. Also used by the fuzz target's seed writer.

#include "codec/picture.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bmpfix {

// Information header sizes of the kinds readers meet.
inline constexpr std::uint32_t kCore = 12;    // OS/2 1.x
inline constexpr std::uint32_t kOs2Short = 16; // OS/2 2.x, shortest form
inline constexpr std::uint32_t kInfo = 40;
inline constexpr std::uint32_t kV2 = 52;      // with RGB masks inside
inline constexpr std::uint32_t kV3 = 56;      // with RGBA masks inside
inline constexpr std::uint32_t kOs2 = 64;     // OS/2 2.x, full form
inline constexpr std::uint32_t kV4 = 108;
inline constexpr std::uint32_t kV5 = 124;

// Compression codes.
inline constexpr std::uint32_t kRgb = 0;
inline constexpr std::uint32_t kRle8 = 1;
inline constexpr std::uint32_t kRle4 = 2;
inline constexpr std::uint32_t kBitFields = 3;
inline constexpr std::uint32_t kAlphaBitFields = 6;

// One BMP file. Fields left alone give a valid 1 x 1 24-bit file header; the
// pixel bytes are the test's to give (see packRows).
struct BmpFile {
    std::uint32_t headerSize = kInfo;
    std::int32_t width = 1;
    std::int32_t height = 1; // negative: rows stored top-down
    std::uint16_t planes = 1;
    std::uint16_t bitCount = 24;
    std::uint32_t compression = kRgb;
    std::uint32_t coloursUsed = 0;
    // Red, green, blue (and alpha) masks: written inside the header where it
    // has room for them (52 bytes and up), right after it otherwise.
    std::vector<std::uint32_t> masks;
    // The colour table: 3-byte entries after a core header, 4-byte otherwise.
    std::vector<platform::Rgb> colours;
    // Bytes between the colour table and the pixels.
    int gap = 0;
    // The file header's pixel offset; by default where the pixels are put.
    std::optional<std::uint32_t> pixelOffset;
    std::string pixels;

    std::string bytes() const;
};

// Packs a picture given as rows of pixel values, top row first, into stored
// rows padded to 4 bytes, bottom row first unless `topDown`. Values are
// palette indices up to 8 bits, 16-bit words, 0xRRGGBB for 24 bits and
// 32-bit words.
std::string packRows(const std::vector<std::vector<std::uint32_t>> &rows, int bitCount,
                    bool topDown = false);

// Bytes from a list of small integers, for RLE streams and hand-made files.
std::string bytesOf(std::initializer_list<int> values);

// Compares a decoded picture with the expected colours, top row first, and
// says where and how it differs ("have X, want Y"); empty when equal.
std::string differences(const platform::Picture &have, const std::vector<std::vector<platform::Rgb>> &want);

// A picture's pixels as rows of colours, top row first.
std::vector<std::vector<platform::Rgb>> pixelsOf(const platform::Picture &image);

// A few small valid files of different kinds, named, for truncation tests
// and fuzz seeds.
std::vector<std::pair<std::string, std::string>> sampleFiles();

} // namespace bmpfix
