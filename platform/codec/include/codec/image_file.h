#pragma once

// Pictures as image files: the formats a card is saved in, each encoded row
// by row into a sink as it is written, and written with the safe write (see
// safe_write.h).

#include "codec/picture.h"
#include "codec/safe_write.h"

#include <string>

namespace platform {

enum class ImageFileFormat { Bmp, Png };

// The content of `image` as a file of `format`: our 32-bit BMP (see
// encodeBmp in bmp.h), or PNG: 8-bit RGB, its rows unfiltered and deflated
// at zlib's level 1, in IDAT chunks of at most 64 KiB, after a pHYs chunk of
// 3780 dots per metre (96 dots per inch) both ways. Both are encoded row by row as they are
// written, so encoding needs little memory beside the picture. Throws
// "Bitmap image is not valid" for a null or empty picture and "Out of
// system resources" for a BMP over 4 GiB, before anything is written, and
// for a PNG encoder that cannot have its memory.
// The content holds a copy of `image`, so it may be written after the
// picture is gone; the second form takes the picture over instead, without
// a copy.
FileContent imageFileContent(const Picture &image, ImageFileFormat format);
FileContent imageFileContent(Picture &&image, ImageFileFormat format);

// writeFileSafely(path, imageFileContent(image, format)), the picture
// written as it stands, uncopied.
void writeImageFile(const std::string &path, const Picture &image, ImageFileFormat format);

} // namespace platform
