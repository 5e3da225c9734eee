#pragma once

// Bitmaps and canvases: the drawing services the card engine paints with.
// A Bitmap is a 32-bit picture (QImage::Format_RGB32) with a Canvas that
// carries a font, a pen and a brush. The free functions DrawTextA and
// RoundRect are the text and shape calls the card engine makes.

#include <QImage>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Bitmap;

// (Left, Top, Right, Bottom) in pixels, origin top left, Right and Bottom
// exclusive.
struct Rect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;

    friend bool operator==(const Rect &, const Rect &) = default;
};

inline void SetRect(Rect &rect, int left, int top, int right, int bottom)
{
    rect = Rect{left, top, right, bottom};
}

// An RGB colour, or one of the system colours, which are looked up in the
// application's palette each time they are resolved.
class Color {
public:
    enum class System : std::uint8_t { None, BtnFace, GrayText };

    constexpr Color() = default;
    static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b)
    {
        Color c;
        c.rgb_ = 0xff000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
        return c;
    }
    static constexpr Color system(System which)
    {
        Color c;
        c.system_ = which;
        return c;
    }

    constexpr System systemColor() const { return system_; }

    // The colour as 0xffRRGGBB, system colours looked up now.
    QRgb resolve() const;

    friend constexpr bool operator==(const Color &, const Color &) = default;

private:
    std::uint32_t rgb_ = 0xff000000u;
    System system_ = System::None;
};

constexpr Color RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color::rgb(r, g, b); }

inline constexpr Color clBlack = Color::rgb(0, 0, 0);
inline constexpr Color clWhite = Color::rgb(255, 255, 255);
inline constexpr Color clBtnFace = Color::system(Color::System::BtnFace);
inline constexpr Color clGrayText = Color::system(Color::System::GrayText);

enum BrushStyle { bsSolid, bsClear };

// DrawTextA format flags.
inline constexpr unsigned DT_WORDBREAK = 0x0010;
inline constexpr unsigned DT_CALCRECT = 0x0400;
inline constexpr unsigned DT_WORD_ELLIPSIS = 0x00040000;

class Canvas;

// Converts a size in points to a character height in pixels at the screen's
// vertical density, read once (96 dots per inch where there is no screen).
int pointsToPixels(int points);

int DrawTextA(Canvas &canvas, std::string_view text, Rect &rect, unsigned format);
bool RoundRect(Canvas &canvas, int left, int top, int right, int bottom, int width, int height);

} // namespace platform
