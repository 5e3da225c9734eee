#pragma once

// The pieces the picture reader is made of, shared by the decoders of each
// format (picture_*.cpp) and nowhere else: the bytes of a file or of memory,
// and the tile that a decoder feeds rows into as they come, which averages
// them down to the size shown, converts their colour to sRGB and turns the
// result by the picture's orientation.

#include "codec/picture.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class InputFile;

namespace picture {

using u64 = std::uint64_t;

// The most bytes a decoder library may allocate for one picture beyond our
// own rows (a JPEG's coefficients, a HEIF or JPEG XL frame, a TIFF strip):
// what the largest BMP's pixels take.
inline constexpr u64 kMostLibraryBytes = u64(1) << 30;

// The bytes of a picture: a regular file, read where asked, or bytes held in
// memory (another kind of file is read whole first).
class Bytes {
public:
    explicit Bytes(const InputFile &file);
    explicit Bytes(std::string_view memory) : view_(memory) {}

    u64 size() const { return file_ != nullptr ? fileSize_ : u64(view_.size()); }

    // Up to `count` bytes from `offset` into `into`; how many there were.
    u64 read(u64 offset, u64 count, unsigned char *into) const;

    // The regular file the bytes are read from; null for bytes in memory,
    // which memory() then holds.
    const InputFile *file() const { return file_; }
    std::string_view memory() const { return view_; }

    // The bytes from `offset` on, `count` of them at most, held in memory:
    // for libraries that take a whole file. Throws "Out of system resources"
    // past kMostLibraryBytes.
    std::string_view whole(u64 offset = 0, u64 count = ~u64(0)) const;

private:
    const InputFile *file_ = nullptr;
    u64 fileSize_ = 0;
    std::string held_;
    std::string_view view_;
    mutable std::string copy_;
};

// Reads forward through bytes in pieces, for walking a structure without
// holding the file.
class Scanner {
public:
    Scanner(const Bytes &bytes, u64 from) : bytes_(bytes), position_(from) {}

    u64 position() const { return position_; }
    void seek(u64 to) { position_ = to; }

    // The byte at the position, moving past it; -1 at the end.
    int next();
    // Moves past `count` bytes; false when the bytes end first.
    bool skip(u64 count);
    // Reads `count` (up to 8) bytes, most significant first; -1 at the end.
    std::int64_t bigEndian(int count);
    // Moves to the next 0xFF byte; false when there is none.
    bool findFF();

private:
    bool fill();

    const Bytes &bytes_;
    std::vector<unsigned char> piece_;
    u64 start_ = 0, end_ = 0;
    u64 position_;
};

// How the samples of a row are laid out.
enum class Samples {
    Grey,          // one sample
    GreyAlpha,     // grey, then alpha
    Rgb,           // red, green, blue
    Rgba,          // red, green, blue, alpha
    Cmyk,          // cyan, magenta, yellow, black (0 = no ink)
    CmykInverted,  // the same, stored inverted (255 = no ink), as Adobe's JPEG files are
};

int channelsOf(Samples samples);

// What a decoder tells the tile before its first row.
struct Layout {
    int width = 0;   // of the picture as decoded (stored, before turning)
    int height = 0;
    Samples samples = Samples::Rgb;
    int bits = 8;    // 8 or 16 (native byte order)
    int orientation = 1;  // EXIF's 1 to 8; 1 leaves it as stored
    std::string icc;      // an embedded colour profile; empty for sRGB
};

// The tile a picture is reduced into. Rows come in any order, whole or in
// pieces; each pixel is weighted by how much of each tile pixel it covers,
// so the result is the area average of the picture, laid on the
// background where it is transparent, whatever order the decoder keeps.
class Tile {
public:
    // `size` is the tile as shown; `maxPixels` the largest picture taken.
    Tile(Size size, Rgb background, std::int64_t maxPixels);
    ~Tile();
    Tile(const Tile &) = delete;
    Tile &operator=(const Tile &) = delete;

    Size size() const { return size_; }
    std::int64_t maxPixels() const { return maxPixels_; }

    // The tile's size in the stored picture's orientation, for decoders that
    // scale on their own.
    Size storedSize(int orientation) const;

    // Starts the picture. Throws "Out of system resources" for one of more
    // than maxPixels() pixels, "Bitmap image is not valid" for an empty one
    // or a colour profile that does not fit its samples.
    void begin(const Layout &layout);

    // Adds `count` pixels of stored row `y`, the first at column `x`, the
    // next each `step` columns further. Samples as begin() said.
    void addRow(int y, const void *samples, int x = 0, int step = 1, int count = -1);

    // A tile like this one (its size, background and limit), begun with the
    // same layout, for another thread to feed rows of the same picture into;
    // absorb() then adds what it was given to this one.
    std::unique_ptr<Tile> part() const;
    void absorb(const Tile &part);

    // The finished tile, turned upright.
    Picture finish() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Size size_;
    Rgb background_;
    std::int64_t maxPixels_;
};

// The orientation (1 to 8) an EXIF block gives, from its TIFF header on
// ("II*\0" or "MM\0*"), or after an "Exif\0\0" prefix; 1 when it says none.
int exifOrientation(std::string_view exif);

// The PNG decoder, which icons use too: it reads `bytes` from `offset`,
// `length` of them at most, feeds `tile` and throws platform::Error:
// "Bitmap image is not valid" for any damage, "Out of system resources"
// for a picture past the limits, as every format's decoder does (each is
// named in its record, picture_format.h).
void decodePng(const Bytes &bytes, Tile &tile, u64 offset = 0, u64 length = ~u64(0));

// The width and height a PNG's header at `offset` declares; {} when the
// bytes there are no PNG header.
Size pngSize(const Bytes &bytes, u64 offset);

} // namespace picture
} // namespace platform
