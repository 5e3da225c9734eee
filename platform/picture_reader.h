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

namespace platform {

// File name patterns of every format readPictureScaled() takes, BMP first,
// for a file dialog's filter ("*.BMP", "*.PNG", ...).
QStringList readablePicturePatterns();

} // namespace platform
