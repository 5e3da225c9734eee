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

// Decodes BMP file bytes into a QImage::Format_RGB32 picture, rows top-down.
// Zero bytes give a null (empty) image and no error.
// Throws platform::Error: "Stream read error" for 1 to 13 bytes, a cut
// colour table or cut uncompressed pixel data; "Bitmap image is not valid"
// for a bad signature, plane count, header or setting; "Out of system
// resources" for more than kMaxBmpPixels pixels.
QImage decodeBmp(QByteArrayView bytes);

// Reads and decodes the file at `path` (UTF-8 on disk). A file that cannot
// be opened throws "Cannot open file "<path>". <reason>"; otherwise as
// decodeBmp.
QImage readBmpFile(const QString &path);

// Encodes a non-empty picture as a 32-bit uncompressed bottom-up BMP file:
// 54 + 4 x W x H bytes, the fourth byte of each pixel 255.
QByteArray encodeBmp(const QImage &image);

// Writes encodeBmp(image) to `path` atomically: a temporary file in the same
// folder is renamed over the target only once every byte is written. On
// failure the target is untouched and the temporary file removed; throws
// "Cannot create file "<path>". <reason>" or "Stream write error".
void writeBmpFile(const QString &path, const QImage &image);

} // namespace platform
