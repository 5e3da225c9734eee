#pragma once

// One card from its options: drawn with the window's engine and written to
// its output. The single-card command and every line of a batch come here,
// so the same options give the same file.

#include "cli/card_options.h"

#include "codec/errors.h"
#include "codec/image_file.h"
#include "engine/CardFields.h"
#include "graphics/graphics.h"

#include <optional>
#include <string>
#include <string_view>

// The warning for a card whose face `face` (UTF-8) is no installed font:
// "warning: no font face "X" is installed; the card is drawn in "Y"", Y the
// face fontconfig matches for it, in which the card is drawn, as the window
// draws it. None for an installed face, and for the Windows names the
// program draws in faces of its own choosing (see fontFamiliesForFace).
std::optional<std::string> unknownFaceWarning(const std::string &face);

// The avatar used when none is given: "Face.bmp" in the program's folder,
// as bytes (the folder's name need not be UTF-8).
std::string defaultAvatarFile();

// `error`, about an avatar picture that cannot be read, with the avatar
// named (`shownAvatar`: its file name in quotes, or what it is, such as
// "from standard input"): "Avatar "faces/mei.png": Bitmap image is not
// valid". Cards drawn elsewhere name their avatar with it too, so that the
// words are the same wherever a card is asked for.
platform::Error avatarError(const platform::Error &error, std::string_view shownAvatar);

// Draws the card `options` describe, as renderCardFile does, without
// writing it; an empty card is no error here. A card that runs out of
// memory ("Out of system resources", or std::bad_alloc) leaves the calling
// thread to load its faces afresh for its next card (a face that could not
// be loaded is such an error, never a card drawn in boxes or another face).
// A card whose size cannot be drawn says so: "The card is empty (-5 x 300
// pixels): nothing was written" for a negative side, "The card would be W
// x H pixels, more than the N a card may have" beyond
// platform::kMaxBitmapPixels (sizes in pixels, scaled).
platform::Bitmap drawCard(const CardOptions &options);

// The reason above when the card `options` describe has a size that cannot
// be drawn; none when it can (or the size cannot be found).
std::optional<std::string> refusedCardSize(const CardOptions &options);

// The file the card `options` describe is written as: drawn and encoded in
// the format asked for or given by the output's name. Throws as
// renderCardFile does for a card that cannot be drawn.
platform::FileContent cardFileContent(const CardOptions &options);

// The card's fields from its options (describeCard() makes the card's
// description of them): the body read from its file when one is named;
// without an avatar, defaultAvatarFile(). Throws platform::Error for a text
// file that cannot be read.
CardFields cardFields(const CardOptions &options);

// Draws the card `options` describe and writes it to options.output (see
// writeCardFile). The texts are converted as the window converts its fields
// (the height before the width, both always); without an avatar,
// defaultAvatarFile() is read. Safe to call from several threads at once for
// different outputs once the options name an avatar.
// Throws platform::Error for a card that cannot be drawn (a bad size text,
// an avatar or text file that cannot be read, an empty card: "The card is
// empty (W x H pixels): nothing was written") or written; nothing is
// written then.
void renderCardFile(const CardOptions &options);
