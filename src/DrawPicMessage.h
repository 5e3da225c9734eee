#pragma once

// Card rendering: turns a card description into a card picture. Other code
// uses only TPicMSG and BuildPicMessage.

#include "graphics.h"

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>

// A card description. Strings are UTF-8.
struct TPicMSG {
    std::string HeadFile;          // path of the avatar BMP file
    std::int32_t ImageHeight = 0;  // card height in pixels, without auto-fit
    std::int32_t ImageWidth = 0;   // card width in pixels, without auto-fit
    std::string NickName;          // first header line
    std::string Signature;         // second header line
    std::string Content;           // body text, lines separated by CR LF
    std::string FontName;          // face of every text on the card
};

// Draws a new card. With `autoFit` the card is as wide as its widest header
// line ends and as high as its wrapped body text; otherwise it has exactly
// ImageWidth x ImageHeight pixels. The date line shows `shownTime`, or the
// current local time when none is given.
// Throws platform::Error for an unreadable avatar file or a size that cannot
// be made; no card is returned then.
platform::Bitmap BuildPicMessage(TPicMSG msg, bool autoFit,
                                 std::optional<QDateTime> shownTime = std::nullopt);
