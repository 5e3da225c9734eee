#pragma once

// Picture files of every format the avatar reader takes, made the way the
// world makes them: by Debian's encoders (cjpeg, cwebp, tiffcp, heif-enc,
// avifenc, cjxl, ImageMagick) run on a picture drawn here, or written
// chunk by chunk here where no encoder makes the variant. Each comes with
// the picture it must show (upright, as the encoder was given it or as the
// format's own reference decoder gives it back), and damaged files with
// the damage they carry. Used by the tests and by the fuzzing corpus.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace picfix {

struct Fixture {
    std::string name;
    QByteArray bytes;     // empty when it could not be made
    QImage truth;         // ARGB32, upright; null for a damaged file
    // Where the library decodes smaller for the tile (JPEG's scales,
    // WebP's scaler), the picture its reference decoder gives at the same
    // reduction for a tile of the size given; empty when `truth` holds.
    std::function<QImage(QSize)> truthFor;
    int tolerance = 1;    // levels the tile may be off its area average
    std::string missing;  // the encoder that was missing, when not made
};

// Valid files of every variant: formats, bit depths, transparency, colour
// profiles, orientations, interlacing, tiles, thumbnails. `work` is a
// folder for the encoders' files.
std::vector<Fixture> validFixtures(const QString &work);

// Damaged files of every kind, each a name and its bytes (truth is null):
// cut, bad checksums, frames without data, data shorter than the frame
// its header declares.
std::vector<Fixture> damagedFixtures(const QString &work);

// A PNG file from its header fields and its chunks before the data, the
// rows (filter bytes included) compressed whole.
QByteArray pngOf(int width, int height, int bitDepth, int colourType, const QByteArray &rows,
                 const std::vector<std::pair<QByteArray, QByteArray>> &chunks = {});

// An EXIF block (TIFF header on, big-endian) holding one orientation.
QByteArray exifWithOrientation(int orientation);

// The picture a viewer shows for `stored` with EXIF `orientation`.
QImage oriented(const QImage &stored, int orientation);

// The exact area average of `image` (ARGB32, not premultiplied) over a
// picture of `size`, laid on `background`, to nearest.
QImage areaAverageOf(const QImage &image, QSize size, QRgb background);

} // namespace picfix
