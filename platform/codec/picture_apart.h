#pragma once

// Pictures decoded in a process of their own. The libraries of HEIF (with
// its AV1 and HEVC codecs) and JPEG XL are large, and a library once
// opened stays mapped until the process ends: in a batch or the server it
// would keep that room from every card after the first such avatar, and
// under a memory limit those cards would fail. So those formats are read
// by the picture decoder program (vellora-picture-decoder, beside the
// program or in the folder it was installed to), which takes the file's
// bytes on descriptor 3, decodes them into the tile with the very decoder
// the program would use, answers with the tile's pixels or the error on
// its standard output, and ends; its memory goes with it, and its address
// space is its own (under the same limits).

#include "picture_decode.h"
#include "picture_format.h"

#include <cstdint>

namespace platform::picture {

// The picture decoder program's file name.
inline constexpr char kDecoderProgram[] = "vellora-picture-decoder";

// The longest the decoder may take for one picture; then it is stopped.
inline constexpr int kDecoderSeconds = 60;

// Decodes `bytes` of `format` (one with `apart` set) into a tile of
// `size` on `background`, no picture of more than `maxPixels` pixels, by
// the picture decoder program: the picture, or the platform::Error,
// decoding here gives. Besides, throws "Out of system resources" when the
// program cannot be found or started, takes longer than kDecoderSeconds,
// or ends without an answer (killed, or short of memory to start), and
// "Bitmap image is not valid" when it crashes on the picture.
Picture decodeApart(const Bytes &bytes, const Format &format, Size size, Rgb background, std::int64_t maxPixels);

// The picture decoder program itself: its arguments as decodeApart()
// gives them, the bytes on descriptor 3, the answer on descriptor 1.
// Returns the exit status: 0 once answered, 2 for arguments it does not
// take.
int decoderMain(int argc, char **argv);

} // namespace platform::picture
