#pragma once

// The window's Qt fonts for the faces the card names (see graphics/fonts.h
// for how a face name is matched): the window's own texts and the font
// dialog show the faces the card is drawn in.

#include <QFont>

#include <string_view>

namespace platform {

class Font;

// A Qt font for `face` with a character height of `pixelHeight` pixels
// (taken as 1 below 1): normal weight, no italics, underline or strike-out,
// fully hinted and with grey (never sub-pixel) anti-aliasing, whatever the
// desktop's font settings.
QFont qtFontForFace(std::string_view face, int pixelHeight);

// The font of a window's own texts: qtFontForFace(face, pixelHeight) drawn
// without anti-aliasing, so that a face with bitmaps made for that size (the
// Song faces have them from 11 to 16 pixels) shows them: crisp, as dark as
// their colour and quicker to draw than hinted outlines. Faces without such
// bitmaps are drawn from hinted outlines in whole pixels.
QFont qtScreenFontForFace(std::string_view face, int pixelHeight);

// `font` for characters shown as emoji: the colour emoji face alone, at the
// same size and with the same rendering settings. `font` itself when no
// colour emoji face is installed.
QFont emojiFontFor(const QFont &font);

// `font` for emoji characters shown as text (with U+FE0E, or by default, as
// © is): its families without the colour emoji face.
QFont textPresentationFontFor(const QFont &font);

// The Qt font for a canvas font: its face at pointsToPixels(size) pixels.
// The colour is not part of a QFont.
QFont makeQFont(const Font &font);

} // namespace platform
