#pragma once

// Bitmaps and canvases: the drawing services the card engine paints with.
// A Bitmap is a 32-bit picture (see codec/picture.h) with a Canvas that
// carries a font, a pen and a brush. The free functions DrawTextA and
// RoundRect are the text and shape calls the card engine makes.

#include "codec/errors.h"
#include "codec/picture.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The most pixels a bitmap holds (16384 x 16384, 1 GiB at 32 bits); a
// larger one is "Out of system resources".
inline constexpr std::int64_t kMaxBitmapPixels = std::int64_t{1} << 28;

// What a bitmap throws for a size it cannot have: a negative side, or more
// than kMaxBitmapPixels. Its message is "Out of system resources", as for
// any want of room; it keeps the size asked for, so that a front end can
// say which size it was.
class BitmapSizeError : public Error {
public:
    BitmapSizeError(std::int64_t width, std::int64_t height)
        : Error(outOfResources()), width_(width), height_(height)
    {
    }
    std::int64_t width() const noexcept { return width_; }
    std::int64_t height() const noexcept { return height_; }

private:
    std::int64_t width_;
    std::int64_t height_;
};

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
// desktop's palette each time they are resolved (see system_colors.h).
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
    // The system's grey text as it is drawn on `background`, an RGB colour:
    // the palette's first grey that is readable there (see systemGrayText).
    static constexpr Color grayTextOn(Color background)
    {
        Color c;
        c.system_ = System::GrayText;
        c.rgb_ = background.rgb_;
        return c;
    }

    constexpr System systemColor() const { return system_; }

    // The colour as 0xffRRGGBB, system colours looked up now.
    Rgb resolve() const;

    friend constexpr bool operator==(const Color &, const Color &) = default;

private:
    // The colour; for the grey text, the background it is drawn on.
    std::uint32_t rgb_ = 0xff000000u;
    System system_ = System::None;
};

constexpr Color RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color::rgb(r, g, b); }

inline constexpr Color clBlack = Color::rgb(0, 0, 0);
inline constexpr Color clWhite = Color::rgb(255, 255, 255);
inline constexpr Color clBtnFace = Color::system(Color::System::BtnFace);
// Grey text on white; Color::grayTextOn gives it for another background.
inline constexpr Color clGrayText = Color::grayTextOn(clWhite);

enum BrushStyle { bsSolid, bsClear };

// DrawTextA format flags.
inline constexpr unsigned DT_WORDBREAK = 0x0010;
inline constexpr unsigned DT_CALCRECT = 0x0400;
inline constexpr unsigned DT_WORD_ELLIPSIS = 0x00040000;

// A canvas font: face name, size in points, colour and scale. Every text
// drawn on a canvas uses its font.
class Font {
public:
    const std::string &name() const { return name_; }
    // Takes the face as UTF-8 and keeps at most the first 31 bytes of its code
    // page 936 encoding, never cutting a character in two. An empty name
    // stays empty and means the default face "MS Sans Serif".
    void setName(std::string_view face);

    int size() const { return size_; }
    void setSize(int points) { size_ = points; }

    Color color() const { return color_; }
    void setColor(Color color) { color_ = color; }

    // How many times larger than its size the font is drawn, for pictures
    // made for screens of more than one pixel a point (see DrawTextA): 1 by
    // default. A scale not above 0 and below 10^6 (NaN included) is taken
    // as 1.
    double scale() const { return scale_; }
    void setScale(double scale) { scale_ = scale > 0 && scale < 1e6 ? scale : 1.0; }

private:
    std::string name_ = "MS Sans Serif";
    int size_ = 8;
    Color color_ = clBlack;
    double scale_ = 1.0;
};

// A solid pen; its colour is copied onto the pixels, never blended. Its
// width counts in RoundRect's outline only.
struct Pen {
    Color color = clBlack;
    int width = 1;
};

// A fill: a solid colour, nothing (bsClear), or a pattern taken from a
// bitmap. A pattern is laid over the target with its top left on the
// target's origin and repeated where the target is larger, so a pattern as
// large as the target fills each pixel from the same pixel of the pattern.
// With `tiled` false the pattern is laid once: beyond its right and bottom
// edges the colour fills. Text drawing uses bsClear for a transparent
// background; otherwise it fills each line's box first. bsClear wins over a
// pattern.
struct Brush {
    Color color = clWhite;
    BrushStyle style = bsSolid;
    Picture pattern;  // used instead of `color` when not null
    bool tiled = true;

    // Takes a copy of `bitmap`'s pixels as the pattern and sets the style to
    // bsSolid. An empty bitmap leaves no pattern: the colour fills again.
    void setBitmap(const Bitmap &bitmap);
};

// The drawing surface of a Bitmap. All drawing on an empty bitmap does
// nothing.
class Canvas {
public:
    Font &font() { return font_; }
    Pen &pen() { return pen_; }
    Brush &brush() { return brush_; }
    const Font &font() const { return font_; }
    const Pen &pen() const { return pen_; }
    const Brush &brush() const { return brush_; }

    // Fills `rect`, clipped to the bitmap, with the brush; a clear brush
    // fills nothing. An inverted rectangle fills nothing.
    void fillRect(const Rect &rect);
    // Copies all of `source`'s pixels as they are, its top left at (x, y);
    // what falls outside this bitmap is lost. An empty source copies
    // nothing. The source may be this canvas's own bitmap.
    void draw(int x, int y, const Bitmap &source);
    // Stretches all of `source` into `rect` by nearest-neighbour sampling:
    // each target pixel takes the source pixel under its centre, so rows and
    // columns are dropped or repeated, never blended. The aspect ratio is not
    // kept. An empty source, or a rect without positive width and height,
    // draws nothing; the part of `rect` outside this bitmap is lost.
    void stretchDraw(const Rect &rect, const Bitmap &source);

    // The pixels drawn on; null when the bitmap is empty.
    Picture *pixels();

private:
    friend class Bitmap;
    explicit Canvas(Bitmap *owner) : owner_(owner) {}

    Bitmap *owner_;
    Font font_;
    Pen pen_;
    Brush brush_;
};

// A 32-bit picture with a canvas. A bitmap with a width or a height of 0 is
// empty: it has no pixels. A freshly sized bitmap is white. A moved-from
// bitmap is empty.
class Bitmap {
public:
    Bitmap();
    Bitmap(Bitmap &&other) noexcept;
    Bitmap &operator=(Bitmap &&other) noexcept;
    Bitmap(const Bitmap &) = delete;
    Bitmap &operator=(const Bitmap &) = delete;
    ~Bitmap();

    // A bitmap holding `picture`'s pixels (moved in, not copied); a null
    // picture gives an empty bitmap. Throws "Out of system resources" for
    // more than 2^28 pixels.
    static Bitmap fromPicture(Picture picture);

    int width() const { return width_; }
    int height() const { return height_; }
    bool isEmpty() const { return width_ == 0 || height_ == 0; }

    // Set the size in pixels; pixels are made once both sizes are non-zero.
    // A new size keeps what was drawn at the top left and makes any new
    // pixels white; a size of 0 drops all pixels. Throws "Out of system
    // resources", leaving the bitmap as it was, when both sizes would be
    // non-zero and either is negative, when the picture would have more
    // than 2^28 pixels (those two as a BitmapSizeError), or when its memory
    // cannot be had.
    void setWidth(int width);
    void setHeight(int height);

    // The pixels; a null picture when empty.
    const Picture &image() const { return image_; }
    // Hands the pixels over, leaving the bitmap empty (0 x 0).
    Picture takePicture();

    Canvas &canvas() { return canvas_; }
    const Canvas &canvas() const { return canvas_; }

private:
    friend class Canvas;
    void resize(int width, int height);

    int width_ = 0;
    int height_ = 0;
    Picture image_;
    Canvas canvas_{this};
};

// Converts a size in points to a character height in pixels:
// points x density / 72, rounded half away from zero (so negative points
// give a negative height). The density is the primary screen's logical
// vertical dots per inch as the desktop last told it (setScreenDpi in
// system_colors.h); 96 until it does, and for a program without a desktop. 9, 10 and 11 points are
// 12, 13 and 15 pixels at 96 dots per inch.
int pointsToPixels(int points);

// Draws or measures UTF-8 `text` in `rect` with the canvas's font (see
// fonts.h for the faces). Invalid UTF-8 is drawn as U+FFFD; "&" is a plain
// character (it marks no mnemonic).
// CR LF (and a lone CR or LF) breaks lines; a break at the very end of the
// text starts no new line. Nothing else does: U+2028, U+2029, U+0085, VT and
// FF are drawn and measured as a blank, and a tab advances as a blank does
// (there are no tab stops). Each line is as tall as the tallest face it
// uses (its ascent plus descent rounded up, and the ink of a glyph that
// passes them), never less than the font's line height (see lineHeight() in
// text.h): a line in the font's own face is that high, and lines follow one
// another without gaps. Each paragraph (a text between two line breaks)
// takes its base direction from its first strong character, left to right
// when it has none; its runs are shown in their visual order, and the lines
// of a right-to-left paragraph end at rect.Right.
// - DT_WORDBREAK: lines wrap at Unicode line-break opportunities so that none
//   passes rect.Right (Chinese breaks between characters, never before
//   closing punctuation); a word wider than the box stays whole.
// - DT_WORD_ELLIPSIS (without DT_WORDBREAK): no wrapping; a line wider than
//   the box is cut at a character and ends in "…" within it: a start of the
//   line in its logical order (whatever the direction of its runs) that fits
//   with the ellipsis while one more character would not, without the
//   blanks it would end with; the ellipsis alone when nothing fits. The
//   ellipsis stands on the cut side: after right-to-left text, at its left. After
//   East Asian text the ellipsis is the line font's "…"; after other text it
//   is drawn in the face of the character it follows, as dots on the
//   baseline ("..." where that face centres its "…").
// - DT_CALCRECT: draws nothing; sets rect.Right to Left plus the widest line
//   (its advances, or its ink where that reaches further, rounded up; lines
//   wrap and are cut by the same width) and rect.Bottom to Top plus the
//   height of all lines (wrapped
//   as with DT_WORDBREAK when that is given too; a box narrower than 0 is
//   taken as 0 wide). An empty text leaves a box of zero size at (Left, Top).
// A font scale s other than 1 draws the text s times larger from the box's
// top left, laid out exactly as at scale 1 in a box round(width / s) wide:
// every line breaks and is cut where it would at scale 1, and each line's
// top is rect.Top + s x the heights of the lines above it. DT_CALCRECT then
// gives s times the widest line and s times the height of all lines, each
// rounded up, and so does the returned height.
// A face with one-bit bitmaps of its own at the font's size (the Song face
// at 11 to 16 pixels) is drawn from them, but for the glyphs whose bitmap
// does not show its character, drawn from the outline at the bitmap's
// advance; magnified, from its outlines, each in its bitmap's place.
// Colour emoji are drawn from their pictures, as high as the font's size.
// A face that cannot be opened (for want of memory or file descriptors, or
// a missing or damaged file) throws "Out of system resources" or the file's
// error: the text is never drawn in another face in its place.
// Drawn glyphs are in the font colour, anti-aliased; with brush style bsSolid
// each line's box is first filled with the brush colour, with bsClear nothing
// is. Drawn text is clipped to `rect` and the picture; an empty bitmap or box
// draws nothing. Returns the height of all lines in pixels (0 for an empty
// text), drawn or not.
int DrawTextA(Canvas &canvas, std::string_view text, Rect &rect, unsigned format);

// Draws a rectangle over the box (left, top, right, bottom), Right and
// Bottom exclusive, with corners rounded by an ellipse `width` x `height`
// pixels: the outline in the pen's colour on the box's outermost pixels,
// copied onto the pixels; the inside filled with the brush (nothing for
// bsClear); the corners outside the rounding left as they were. A pen width
// of 1 or less gives the shape's pixels next to one outside it (to the left,
// right, top or bottom); a width w above 1 gives the shape less the shape
// inset by w on every side, whose corner ellipse is 2w smaller, so that the
// outline is w pixels thick along the edges and evenly thick round circular
// corners. Each corner is a quarter of that ellipse, and
// the shape is symmetric in both axes. The box's edges may come in either
// order; the ellipse is taken as at most the box's size and below 2 pixels
// in either direction as no rounding. Parts outside the bitmap are lost.
// Returns false when the bitmap is empty, true otherwise.
bool RoundRect(Canvas &canvas, int left, int top, int right, int bottom, int width, int height);

} // namespace platform
