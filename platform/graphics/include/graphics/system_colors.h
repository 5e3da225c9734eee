#pragma once

// The two system colours the card paints with, taken from the application's
// palette: the button face (clBtnFace) and the grey of disabled text
// (clGrayText).

#include <QPalette>
#include <QRgb>

namespace platform {

// Used where there is no application, or its palette has no fitting colour.
inline constexpr QRgb kFallbackBtnFace = 0xfff0f0f0u;   // RGB(240, 240, 240)
inline constexpr QRgb kFallbackGrayText = 0xff6d6d6du;  // RGB(109, 109, 109)

// The contrast grey text must reach against the colour it is drawn on.
inline constexpr double kMinGrayTextContrast = 4.5;

// WCAG 2 relative luminance of an sRGB colour, 0 (black) to 1 (white); the
// alpha channel is ignored.
double relativeLuminance(QRgb color);

// WCAG 2 contrast ratio of two colours, 1 to 21, in either order.
double contrastRatio(QRgb a, QRgb b);

// The button face of `palette`: its active Button colour.
QRgb btnFaceFrom(const QPalette &palette);

// The grey text of `palette`: the first of its disabled WindowText, disabled
// Text and active PlaceholderText colours that is opaque and reaches
// kMinGrayTextContrast on `background` (its alpha ignored), else
// kFallbackGrayText.
QRgb grayTextFrom(const QPalette &palette, QRgb background);

// The colours as painting sees them now: from QGuiApplication::palette()
// while a QGuiApplication exists, else the fallbacks; the grey text as it
// is readable on `background`. Returned as 0xffRRGGBB.
QRgb systemBtnFace();
QRgb systemGrayText(QRgb background);

} // namespace platform
