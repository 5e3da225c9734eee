#pragma once

// What the picture reader knows of one format, in one record defined
// beside the format's decoder (picture_*.cpp): its name as users know it,
// its file name patterns, how its first bytes announce it, and its decoder.
// picture_reader.cpp lists the records in the order their first bytes are
// tried; the open dialog's filter, vellora-card's --help and the manual
// pages are made from that list.

#include "picture_decode.h"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace platform::picture {

struct Format {
    const char *name;     // "PNG", or the names of the kinds it covers: "HEIC, AVIF"
    const char *patterns; // file name patterns, space-separated: "*.JPG *.JPEG"
    bool (*sniff)(std::string_view head); // whether the first bytes (up to 64) announce it
    // Reads the picture into the tile (see picture_decode.h); null for BMP,
    // which the program's own reader samples without a tile.
    void (*decode)(const Bytes &bytes, Tile &tile);
    // For a format whose library is too large to map into the program (it
    // would stay mapped, since a library cannot be closed safely), its name
    // for the picture decoder program that reads it instead, in a process
    // of its own (picture_apart.h); null where the program decodes it.
    const char *apart = nullptr;
};

// How many first bytes tell the format.
inline constexpr std::size_t kHeadBytes = 64;

// The format a file's first bytes announce, as the reader tells it (the
// records in their order); null for none.
const Format *formatOf(std::string_view head);

// Decodes `bytes` of `format` into a tile of `size` here, in this process,
// with the format's own decoder: what the reader does for every format but
// BMP and those decoded apart, and what the picture decoder program does
// for those.
Picture decodeHere(const Bytes &bytes, const Format &format, Size size, Rgb background, std::int64_t maxPixels);

// Whether `head` holds `magic` (`size` bytes) at `at`.
inline bool startsWith(std::string_view head, const char *magic, std::size_t size, std::size_t at = 0)
{
    return head.size() >= at + size && std::memcmp(head.data() + at, magic, std::size_t(size)) == 0;
}

extern const Format kBmpFormat;
extern const Format kPngFormat;
extern const Format kJpegFormat;
extern const Format kGifFormat;
extern const Format kWebpFormat;
extern const Format kTiffFormat;
extern const Format kIcoFormat;
extern const Format kHeifFormat;
extern const Format kJxlFormat;

} // namespace platform::picture
