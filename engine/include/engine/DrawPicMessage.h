#pragma once

// Card rendering: turns a card description into a card picture. Other code
// uses only TPicMSG and BuildPicMessage.

#include "graphics/graphics.h"

#include "graphics/datetime.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A card description. Texts are UTF-8; the file name is bytes as the file
// system holds them.
struct TPicMSG {
    std::string HeadFile;          // path of the avatar picture file, as bytes
    std::int32_t ImageHeight = 0;  // card height in pixels, without auto-fit
    std::int32_t ImageWidth = 0;   // card width in pixels, without auto-fit
    std::string NickName;          // first header line
    std::string Signature;         // second header line
    std::string Content;           // body text, lines separated by CR LF
    std::string FontName;          // face of every text on the card
    // The avatar picture file's content, when the caller holds it in memory
    // (a request's body): read from these bytes in place of HeadFile, with
    // the picture reader's results and errors for the same file.
    std::shared_ptr<const std::string> HeadBytes;
};

// Draws a new card. With `autoFit` the card is as wide as its widest header
// line ends (57 pixels when nickname and signature are both empty) and as
// high as its body text wrapped between x 10 and that width less 10 (62
// pixels for an empty body); ImageWidth and ImageHeight are not used then.
// Otherwise the card has exactly ImageWidth x ImageHeight pixels, and texts
// that do not fit are cut at its edges. A width or height of 0 gives an
// empty card (no pixels) without error. The date line shows `shownTime`, or
// the current local time, read once, when none is given.
// `scale` draws the card for a screen of that many pixels a pixel: every
// length above (the frame and its corners, the band, the tile and its
// corners, the texts' places and margins, the outlines' widths) and every
// font is `scale` times as large, and the card is `scale` times its size at
// scale 1, each side rounded to the nearest pixel. Its texts are laid out
// exactly as at scale 1, so they break, wrap and end in "…" at the same
// characters. Integers 1 to 4 give sharp pictures at 2x or 4x; fractions
// in between (a screen's 1.25 or 1.5) are meant for previews.
// Throws platform::Error, and returns no card, for a size that cannot be
// made ("Out of system resources": both sizes non-zero and either negative,
// or more than 2^28 pixels once scaled), for a scale outside 1 to 4 or NaN
// ("The card's scale must lie between 1 and 4") and for an avatar file that
// cannot be read (the picture reader's errors, see picture_reader.h: BMP,
// PNG, JPEG, GIF, WebP, TIFF and ICO are read); a 0-byte avatar file is no
// error and shows a white tile.
// A card that fails for want of room (memory, descriptors, a size refused)
// gives back what it took before the error leaves: the faces its thread
// loaded and the allocator's free memory, so the next card is drawn as if it
// had not been tried. Every front end gets this without doing anything.
platform::Bitmap BuildPicMessage(TPicMSG msg, bool autoFit,
                                 std::optional<platform::LocalTime> shownTime = std::nullopt,
                                 double scale = 1);

// The width and height in pixels of the card BuildPicMessage(msg, autoFit,
// any time, scale) draws, found by laying out its texts without drawing or
// reading anything: a caller can refuse a card too large before it is made.
// Throws as BuildPicMessage for a scale outside 1 to 4.
platform::Size PicMessageSize(const TPicMSG &msg, bool autoFit, double scale = 1);
