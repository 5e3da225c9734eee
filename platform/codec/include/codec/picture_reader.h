#pragma once

// Reads a picture file of any common format straight into a picture of the
// size it is shown at, at a cost that follows that size rather than the
// file's: BMP through the program's own reader (see bmp.h), PNG, JPEG, GIF,
// WebP, TIFF and ICO through Qt's image readers.

#include <QImage>
#include <QRgb>
#include <QSize>
#include <QString>
#include <QStringList>

#include <string>

namespace platform {

// File name patterns of every format readPictureScaled() takes, BMP first,
// for a file dialog's filter ("*.BMP", "*.PNG", ...).
QStringList readablePicturePatterns();

// Reads the picture file at `path` (bytes as the file system holds them)
// and returns it stretched
// to exactly `size` (the aspect ratio is not kept) as a
// QImage::Format_RGB32 picture. The format is told by the file's content,
// never by its name.
//
// - BMP (the file starts with "BM"): the pixels exactly as the full decode
//   stretched by nearest-neighbour sampling at pixel centres gives them
//   (target pixel x takes source column floor((2x + 1) * width / (2 *
//   size.width)), rows alike), alpha ignored; only the sampled rows are
//   read (see readBmpFileScaled).
// - PNG, JPEG, GIF (its first frame), WebP, TIFF and ICO (its largest
//   image): the EXIF orientation applied, an embedded colour profile
//   converted to sRGB, transparent pixels laid on `background`, and the
//   picture reduced (or enlarged) by area averaging. JPEG is decoded at the
//   smallest of 1/8, 1/4 or 1/2 of its size that still covers the target.
//
// A 0-byte file gives a null picture and no error. Throws platform::Error:
//  - "Cannot open file "<path>". <reason>" as readBmpFile;
//  - "Stream read error": 1 to 13 bytes, and the BMP reader's cases;
//  - "Bitmap image is not valid": content no reader here recognises, and a
//    damaged or truncated file of any format (never part of a picture);
//  - "Out of system resources": a picture of more than kMaxBmpPixels
//    pixels by its header, refused before decoding, or memory that runs out.
// A `size` without positive width and height gives a null picture after the
// same checks.
QImage readPictureScaled(const std::string &path, QSize size, QRgb background);
// The same for a path given as text, stored as UTF-8.
QImage readPictureScaled(const QString &path, QSize size, QRgb background);

} // namespace platform
