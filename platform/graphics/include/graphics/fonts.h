#pragma once

// Fonts by face name, as the card and the window ask for them (the window's
// Qt fonts are made from these in desktop/qt_fonts.h). Face names
// are matched through the system's fonts (fontconfig), with a few faces that
// Chinese Windows programs name mapped to installed equivalents, and a chain
// of Chinese faces behind every font so that no character of the GB2312 set
// is drawn as an empty box.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Font;

// The default face, used where a face name is empty.
inline constexpr std::string_view kDefaultFace = "MS Sans Serif";

// The font families tried in order for UTF-8 face name `face`: the face
// itself (or what stands in for it here), then the Chinese fallback faces and
// the colour emoji face, those of them that are installed. Characters none of
// these has are drawn from any installed face that has them.
// - "宋体", "SimSun", "新宋体" and "NSimSun" become the installed Song/Ming
//   faces ("Noto Serif CJK SC", then "AR PL UMing CN").
// - "MS Sans Serif" (and an empty name) becomes "DejaVu Sans", or the
//   system's sans face where that is not installed.
// - A face that is not installed becomes the face fontconfig chooses for it.
// ASCII names are matched without regard to case.
std::vector<std::string> fontFamiliesForFace(std::string_view face);

// The installed colour emoji face, or an empty name when there is none.
// Emoji runs (emoji presentation sequences, keycaps, flags and the like) are
// drawn in it whatever the chosen face.
std::string colourEmojiFace();

// Whether `family` has one-bit bitmaps of its own (an embedded strike) for
// a character height of `pixelHeight` pixels, as read from the face itself.
// The Song face "AR PL UMing CN" has them from 11 to 16 pixels, drawn in
// whole pixels of their colour where its thin outlines, smoothed, would stay
// faint; text at those sizes is laid out and drawn from them.
bool hasBitmapsAt(const std::string &family, int pixelHeight);

// Whether `family`, a face with bitmaps of its own (hasBitmapsAt), has the
// character `c`.
bool bitmapFaceHas(const std::string &family, char32_t c);

// A face name (for Font::setName and the card's font name) that stands for
// the face of a font file: `given` is FILE, or FILE#N for the N-th face
// (from 0) of a collection. The file is opened and its face read now; text
// in that name is drawn in it, and what it lacks in the default face's
// fallbacks. Throws platform::Error when the file cannot be opened, is not
// a font or has no face N ("Out of system resources" for want of memory or
// descriptors).
std::string fontFileFace(const std::string &given);

// The longest start of UTF-8 `face` whose code page 936 (GBK) encoding takes
// at most `maxBytes` bytes, never cutting a character in two. Characters
// outside GBK count as their 4-byte GB18030 form; invalid UTF-8 is taken as
// U+FFFD. Font::setName keeps 31 bytes.
std::string cutToCodePage936(std::string_view face, std::size_t maxBytes);

} // namespace platform
