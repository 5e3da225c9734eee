#pragma once

// The program's own BMP codec. The reader takes any Windows or OS/2 BMP file a
// user may pick and never trusts a size, count or offset in it; the writer
// produces the 32-bit file the save command writes.

#include "codec/picture.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class InputFile;

// Largest picture the reader accepts, in pixels (16384 x 16384).
inline constexpr std::int64_t kMaxBmpPixels = std::int64_t(1) << 28;

// Decodes BMP file bytes into a picture, rows top-down,
// every pixel opaque (alpha in the file is ignored).
//
// Takes the OS/2 core header (12 bytes) and information headers of 16 bytes
// and up; 1, 2, 4, 8, 16, 24 and 32 bits per pixel; uncompressed, bit-field
// (16 and 32 bits; masks of any width scaled to 8 bits, 5-5-5 and 8-8-8 when
// none are given), RLE8 and RLE4; bottom-up or top-down rows.
//
// Zero bytes, and a valid header with a height of 0, give a null (empty)
// picture and no error. A palette index past the colour table is black; pixels
// an RLE stream never sets (it ends early, or skips them) are white, and runs
// never reach outside the picture. A pixel offset pointing back into the
// headers is taken to mean the pixels follow the colour table. Colour-table
// sizes stated by 16-, 24- and 32-bit files are ignored, as the table is not
// used.
//
// Throws platform::Error:
//  - "Stream read error": 1 to 13 bytes, a header, mask set or colour table
//    cut short, or cut uncompressed pixel data;
//  - "Bitmap image is not valid": no "BM", a plane count other than 1, a
//    header shorter than 16 bytes (other than 12), more than 256 colours, an
//    unknown bit count or compression, a width below 1, RLE rows top-down;
//  - "Out of system resources": more than `maxPixels` pixels, refused
//    before anything is allocated. `maxPixels` is clamped to 0 to
//    kMaxBmpPixels; a smaller limit suits callers that must bound their
//    memory tighter, such as a fuzzer.
Picture decodeBmp(std::string_view bytes, std::int64_t maxPixels = kMaxBmpPixels);

// Decodes BMP file bytes straight into a picture of `size` pixels: exactly
// decodeBmp(bytes, maxPixels) stretched over it by nearest-neighbour
// sampling at pixel centres (target pixel x takes source column
// floor((2x + 1) * width / (2 * size.width())), rows alike, which is
// Canvas::stretchDraw's sampling), with the very same errors, yet only the
// sampled rows and pixels are decoded, and of a run-length stream only the
// sampled rows are kept. Gives a null picture where decodeBmp does, and for a
// `size` without positive width and height after the same checks.
Picture decodeBmpScaled(std::string_view bytes, Size size, std::int64_t maxPixels = kMaxBmpPixels);

// Reads and decodes the file at `path`, bytes as the file system holds them
// (a name need not be UTF-8). A file that cannot be opened, or a folder,
// throws "Cannot open file "<path>". <reason>" with the system's reason;
// otherwise as decodeBmp. Only the bytes the header says the picture can use
// are read, so neither a huge file nor an endless device is read in full;
// the pixels of a regular file are read a piece at a time into the picture,
// so reading costs little more memory than the picture.
Picture readBmpFile(const std::string &path);
Picture readBmpFile(const InputFile &file);

// Reads the file at `path` (bytes, as readBmpFile) as decodeBmpScaled reads
// bytes: after the same checks of headers and file size (so every error is
// readBmpFile's), only the sampled rows and pixels of an uncompressed file
// are read, and a run-length stream is read once in pieces.
Picture readBmpFileScaled(const std::string &path, Size size);
Picture readBmpFileScaled(const InputFile &file, Size size);

class ByteSink;

// Encodes a picture as a 32-bit uncompressed bottom-up BMP file: a 14-byte
// file header, a 40-byte information header, then 54 + 4 x W x H bytes in
// all, the fourth byte of each pixel 255. Throws "Bitmap image is not valid" for a null or empty
// picture (no 0-byte file is ever produced) and "Out of system resources"
// when the file would exceed 4 GiB or its bytes cannot be held.
std::string encodeBmp(const Picture &image);

// The size in bytes of encodeBmp(image), with its errors; nothing is
// encoded.
std::uint64_t bmpFileSize(const Picture &image);

// Writes encodeBmp(image) into `sink` a few rows at a time, so that beside
// the picture only a small buffer is needed. The errors of bmpFileSize are
// thrown before anything is written, then the sink's.
void writeBmp(const Picture &image, ByteSink &sink);

// Writes encodeBmp(image) to `path` (bytes) with writeFileSafely (see
// safe_write.h for what happens to an existing file, links and devices, and
// for the errors).
void writeBmpFile(const std::string &path, const Picture &image);

} // namespace platform
