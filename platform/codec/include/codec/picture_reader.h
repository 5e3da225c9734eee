#pragma once

// Reads a picture file of any common format straight into a picture of the
// size it is shown at, at a cost that follows that size rather than the
// file's: BMP through the program's own reader (see bmp.h), every other
// format through its own decoder library, a row at a time into the area
// average of the tile, so that memory never grows with the picture.

#include "codec/bmp.h"

#include "codec/picture.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A format readPictureScaled() takes: its name as users know it ("PNG",
// or its kinds "HEIC, AVIF") and its file name patterns ("*.JPG", "*.JPEG").
struct ReadableFormat {
    std::string name;
    std::vector<std::string> patterns;
};

// Every format readPictureScaled() takes, BMP first.
std::vector<ReadableFormat> readablePictureFormats();

// Their file name patterns, BMP's first, for a file dialog's filter
// ("*.BMP", "*.PNG", ...).
std::vector<std::string> readablePicturePatterns();

// Their names for a sentence: "BMP, PNG, JPEG, ... or JPEG XL".
std::string readablePictureNames();

// Reads the picture file at `path` (bytes as the file system holds them)
// and returns it stretched
// to exactly `size` (the aspect ratio is not kept). The format is told by the file's content,
// never by its name.
//
// - BMP (the file starts with "BM"): the pixels exactly as the full decode
//   stretched by nearest-neighbour sampling at pixel centres gives them
//   (target pixel x takes source column floor((2x + 1) * width / (2 *
//   size.width)), rows alike), alpha ignored; only the sampled rows are
//   read (see readBmpFileScaled).
// - PNG, JPEG, GIF (its first frame), WebP (its first frame), TIFF and
//   BigTIFF (the first picture), ICO and CUR (the largest picture by that
//   picture's own header),
//   HEIC, AVIF and JPEG XL: the orientation applied (EXIF in JPEG, PNG,
//   WebP and TIFF; HEIF's rotation and mirroring; JPEG XL's own), an
//   embedded colour profile (RGB, grey or CMYK) converted to sRGB, CMYK
//   without one through a standard press profile, transparent pixels laid
//   on `background`, and the picture reduced (or enlarged) by area
//   averaging, 16-bit samples reduced to 8 bits only after it. Where the
//   library decodes smaller, it does: JPEG at the smallest of 1/8, 1/4 or
//   1/2 of its size that still covers the target (a progressive JPEG at 1/8
//   from its DC scans alone), WebP straight to the tile, HEIF from its
//   smallest thumbnail that covers it.
//
// A 0-byte file gives a null picture and no error. Throws platform::Error:
//  - "Cannot open file "<path>". <reason>" as readBmpFile;
//  - "Stream read error": 1 to 13 bytes, and the BMP reader's cases;
//  - "Bitmap image is not valid": content no reader here recognises, and a
//    damaged file of any format: cut, a failing checksum, data that ends
//    before the picture its header declares, a frame without data, any
//    warning of corrupt data from the format's library (whose messages
//    never reach standard error);
//  - "Out of system resources": a picture (as decoded, after any
//    reduction the library makes) of more than kMaxBmpPixels pixels by its
//    own header, refused before its pixels are read; a decoder library
//    that would need more than 1 GiB; memory that runs out.
// A `size` without positive width and height gives a null picture after the
// same checks.
Picture readPictureScaled(const std::string &path, Size size, Rgb background);

// The same for a file's bytes held in memory (a request's body), with the
// same results and errors; pictures of more than `maxPixels` pixels
// (clamped to 0 to kMaxBmpPixels) are "Out of system resources", as a
// caller that bounds its memory tighter, such as a fuzzer, asks.
Picture decodePictureScaled(std::string_view bytes, Size size, Rgb background,
                            std::int64_t maxPixels = kMaxBmpPixels);

} // namespace platform
