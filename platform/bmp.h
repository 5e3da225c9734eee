#pragma once

// The program's own BMP codec. The reader takes any Windows or OS/2 BMP file a
// user may pick and never trusts a size, count or offset in it; the writer
// produces the 32-bit file the save command writes.

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QString>

namespace platform {

// Largest picture the reader accepts, in pixels (16384 x 16384).
inline constexpr qint64 kMaxBmpPixels = qint64(1) << 28;

// Decodes BMP file bytes into a QImage::Format_RGB32 picture, rows top-down,
// every pixel opaque (alpha in the file is ignored).
//
// Takes the OS/2 core header (12 bytes) and information headers of 16 bytes
// and up; 1, 2, 4, 8, 16, 24 and 32 bits per pixel; uncompressed, bit-field
// (16 and 32 bits; masks of any width scaled to 8 bits, 5-5-5 and 8-8-8 when
// none are given), RLE8 and RLE4; bottom-up or top-down rows.
//
// Zero bytes, and a valid header with a height of 0, give a null (empty)
// image and no error. A palette index past the colour table is black; pixels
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
QImage decodeBmp(QByteArrayView bytes, qint64 maxPixels = kMaxBmpPixels);

// Reads and decodes the file at `path` (UTF-8 on disk). A file that cannot
// be opened, or a folder, throws "Cannot open file "<path>". <reason>" with
// the system's reason; otherwise as decodeBmp. Only the bytes the header says
// the picture can use are read, so neither a huge file nor an endless device
// is read in full.
QImage readBmpFile(const QString &path);

// Encodes a picture as a 32-bit uncompressed bottom-up BMP file: a 14-byte
// file header, a 40-byte information header, then 54 + 4 x W x H bytes in
// all, the fourth byte of each pixel 255. Other formats are converted to
// RGB32 first. Throws "Bitmap image is not valid" for a null or empty
// picture (no 0-byte file is ever produced) and "Out of system resources"
// when the file would exceed 4 GiB.
QByteArray encodeBmp(const QImage &image);

// Writes encodeBmp(image) to `path` atomically: a temporary file in the same
// folder is renamed over the target only once every byte is written and
// synced. On failure the target is untouched and the temporary file removed.
// A replaced file keeps its permission bits (and, where allowed, its owner);
// a new one gets 0666 less the umask; a symbolic link is followed, not
// replaced. Only an existing, writable file in a folder where no file may be
// created is written in place instead, as nothing else can save it.
// Throws "Cannot create file "<path>". <reason>" when the target cannot be
// created or is a folder or a file the user may not write, and "Stream write
// error" when a write fails part way; errors of encodeBmp before anything is
// touched.
void writeBmpFile(const QString &path, const QImage &image);

} // namespace platform
