#pragma once

// The two system colours the card paints with, the button face (clBtnFace)
// and the grey of disabled text (clGrayText), and the screen's density, as
// the desktop tells them (desktop/desktop_settings.h hands over the
// window toolkit's palette and screen); a program without a desktop paints
// with the fallbacks at 96 dots per inch.

#include "codec/picture.h"

#include <vector>

namespace platform {

// Used where there is no desktop, or its palette has no fitting colour. The
// button face is the standard light palette's, which cards drawn without a
// desktop (the command line, batches, the server) have always had.
inline constexpr Rgb kFallbackBtnFace = 0xffefefefu;   // RGB(239, 239, 239)
inline constexpr Rgb kFallbackGrayText = 0xff6d6d6du;  // RGB(109, 109, 109)

// The contrast grey text must reach against the colour it is drawn on.
inline constexpr double kMinGrayTextContrast = 4.5;

// WCAG 2 relative luminance of an sRGB colour, 0 (black) to 1 (white); the
// alpha channel is ignored.
double relativeLuminance(Rgb color);

// WCAG 2 contrast ratio of two colours, 1 to 21, in either order.
double contrastRatio(Rgb a, Rgb b);

// A desktop's colours as painting needs them.
struct SystemPalette {
    // The button face (the toolkit's active Button colour).
    Rgb btnFace = kFallbackBtnFace;
    // The greys text may be drawn in as grey text, best first, with their
    // alpha (a translucent one is never taken: its contrast cannot be known).
    std::vector<Rgb> grayTexts;
};

// The grey text of `palette`: the first of its grayTexts that is opaque and
// reaches kMinGrayTextContrast on `background` (its alpha ignored), else
// kFallbackGrayText.
Rgb grayTextFrom(const SystemPalette &palette, Rgb background);

// Replaces the colours painting uses from now on; safe while other threads
// paint. Until it is called, the fallbacks.
void setSystemPalette(SystemPalette palette);

// Sets the screen's logical vertical density in dots per inch for
// pointsToPixels (graphics.h); a density not above 0 means 96.
void setScreenDpi(int dotsPerInch);

// The colours as painting sees them now; the grey text as it is readable on
// `background`. Returned as 0xffRRGGBB.
Rgb systemBtnFace();
Rgb systemGrayText(Rgb background);

} // namespace platform
