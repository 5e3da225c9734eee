// Bitmaps, fills, copies, stretching, rounded rectangles, point sizes and the
// system colours.

#include "codec/errors.h"
#include "graphics/graphics.h"
#include "graphics/system_colors.h"

#include "desktop/desktop_settings.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Bitmap;
using platform::Canvas;
using platform::Rect;

// Colours are 0xAARRGGBB with the alpha byte at ff. The checks below compare the whole 32-bit
// value, so a pixel of the right colour but another alpha counts as wrong.
constexpr platform::Rgb kWhite = 0xffffffffu;
constexpr platform::Rgb kRed = 0xffff0000u;
constexpr platform::Rgb kGreen = 0xff00ff00u;
constexpr platform::Rgb kBlue = 0xff0000ffu;
constexpr platform::Rgb kBlack = 0xff000000u;
constexpr platform::Rgb kGrey = 0xff808080u;

// Prints no 0x and pads nothing: kBlue gives ff0000ff, while a pixel whose alpha is 0 comes out
// with fewer than eight digits.
std::string hex(platform::Rgb color)
{
    std::ostringstream out;
    out << std::hex << color;
    return out.str();
}

// The first size set leaves the bitmap without pixels; they appear with the second, once both are
// non-zero, and start out white.
Bitmap makeBitmap(int width, int height, platform::Rgb fill = kWhite)
{
    Bitmap bitmap;
    bitmap.setHeight(height);
    bitmap.setWidth(width);
    // White needs no fill because fresh pixels are white already. The isEmpty() test has to come
    // before the fill, since canvas().pixels() is null for an empty bitmap.
    if (fill != kWhite && !bitmap.isEmpty())
        bitmap.canvas().pixels()->fill(fill);
    return bitmap;
}

// A bitmap whose pixel (x, y) is 0xff000000 | (x << 8) | y, so that every
// copied or sampled pixel tells where it came from.
Bitmap coordinateBitmap(int width, int height)
{
    // Keep both sizes at 256 or less: x has bits 8 to 15 and y bits 0 to 7, so a y of 256 would
    // read as x 1. Pixel (2, 1) is 0xff000201. Red stays 0 within that range, so a coordinate
    // pixel can't be taken for kWhite, kRed or kGrey, though (0, 0) equals kBlack.
    Bitmap bitmap = makeBitmap(width, height);
    platform::Picture *image = bitmap.canvas().pixels();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image->setPixel(x, y, 0xff000000u | platform::Rgb(x) << 8 | platform::Rgb(y));
    return bitmap;
}

// Names a parameterised test after its case.
constexpr auto caseName = [](const auto &param) { return std::string(param.param.name); };

// Reads through image(), the const view, whereas drawing and setPixel go through
// canvas().pixels(). Callers keep x and y inside the bitmap.
platform::Rgb pixel(const Bitmap &bitmap, int x, int y) { return bitmap.image().pixel(x, y); }

// Checks every pixel of `bitmap` against `want(x, y)` and reports the first
// few that differ.
::testing::AssertionResult pixelsAre(const Bitmap &bitmap,
                                     const std::function<platform::Rgb(int, int)> &want)
{
    // The loops take their bounds from the bitmap itself, so an empty bitmap passes with nothing
    // compared. Where the size matters, the caller has to check it as well.
    std::ostringstream out;
    int wrong = 0;
    for (int y = 0; y < bitmap.height(); ++y)
        for (int x = 0; x < bitmap.width(); ++x) {
            const platform::Rgb have = pixel(bitmap, x, y);
            const platform::Rgb expected = want(x, y);
            // The order of the two conditions matters: the counter goes up on a mismatch alone,
            // and on each of them, so the total stays right although just the first five are
            // printed.
            if (have != expected && ++wrong <= 5)
                out << " (" << x << "," << y << "): have " << hex(have) << ", want "
                    << hex(expected) << ";";
        }
    if (wrong == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong << " pixels differ:" << out.str();
}

// --- Bitmap sizes ------------------------------------------------------------

struct SizeCase {
    const char *name;
    std::vector<std::pair<char, int>> steps;  // 'h' or 'w' and the size set
    bool throws;                              // whether the last step throws
    // Width comes first here although most steps set the height first: {'h', 3}, {'w', 4} ends as
    // 4, 3. A stored size may be negative.
    int width, height;                        // the size afterwards
};

class BitmapSize : public ::testing::TestWithParam<SizeCase> {};

// Plays the steps in order and then looks at the final state. After a refused step the bitmap must
// hold what it held before: {'h', 10}, {'w', -1} ends at width 0, height 10.
TEST_P(BitmapSize, StoresSizesAndMakesPixelsOnlyWhenBothAreNonZero)
{
    const SizeCase &c = GetParam();
    Bitmap bitmap;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const char which = c.steps[i].first;
        const int size = c.steps[i].second;
        const auto set = [&] { which == 'h' ? bitmap.setHeight(size) : bitmap.setWidth(size); };
        // The last step alone may throw. An error from an earlier one leaves the test body
        // uncaught and fails the test.
        if (i + 1 == c.steps.size() && c.throws) {
            try {
                set();
                // ADD_FAILURE lets the test go on, so the size checks below still run; FAIL would
                // return here.
                ADD_FAILURE() << "have no error, want \"Out of system resources\"";
            } catch (const platform::Error &e) {
                EXPECT_STREQ(e.what(), "Out of system resources");
                EXPECT_EQ(e.kind(), platform::Error::Kind::OutOfResources);
            }
        } else {
            set();
        }
    }
    EXPECT_EQ(bitmap.width(), c.width) << "width";
    EXPECT_EQ(bitmap.height(), c.height) << "height";
    // Empty means that one size is exactly 0, not that it is 0 or less: height -5 with width 0 is
    // empty and allowed, and its height still reads -5.
    const bool empty = c.width == 0 || c.height == 0;
    EXPECT_EQ(bitmap.isEmpty(), empty);
    EXPECT_EQ(bitmap.image().isNull(), empty) << "pixels only when both sizes are non-zero";
    // This also covers a refused resize: after NegativeWidthAfterPixels the old 2 x 2 pixels must
    // still be there and still be white.
    if (!empty) {
        EXPECT_EQ(bitmap.image().size(), (platform::Size{c.width, c.height}));
        EXPECT_TRUE(pixelsAre(bitmap, [](int, int) { return kWhite; })) << "fresh bitmaps are white";
    }
}

// A bad size is refused when pixels would have to be made, not when it is stored: -5 alone is
// kept, and the error comes once the other size turns non-zero. In Largest and MostNegative the
// product of the sizes is far beyond an int, so a limit check done in int arithmetic would
// overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitmapSize,
    ::testing::Values(
        SizeCase{"Fresh", {}, false, 0, 0},
        SizeCase{"HeightOnly", {{'h', 30}}, false, 0, 30},
        SizeCase{"HeightThenWidth", {{'h', 3}, {'w', 4}}, false, 4, 3},
        SizeCase{"BothZero", {{'h', 0}, {'w', 0}}, false, 0, 0},
        SizeCase{"ZeroWidthAfterPixels", {{'h', 3}, {'w', 4}, {'w', 0}}, false, 0, 3},
        SizeCase{"NegativeHeightAloneIsStored", {{'h', -5}}, false, 0, -5},
        SizeCase{"NegativeWithZeroIsEmpty", {{'h', -5}, {'w', 0}}, false, 0, -5},
        SizeCase{"NegativeHeightThenWidth", {{'h', -5}, {'w', 10}}, true, 0, -5},
        SizeCase{"NegativeWidth", {{'h', 10}, {'w', -1}}, true, 0, 10},
        SizeCase{"NegativeWidthAfterPixels", {{'h', 2}, {'w', 2}, {'w', -1}}, true, 2, 2},
        SizeCase{"OneOverTheLimit", {{'h', 16384}, {'w', 16385}}, true, 0, 16384},
        SizeCase{"Largest", {{'h', INT_MAX}, {'w', INT_MAX}}, true, 0, INT_MAX},
        SizeCase{"MostNegative", {{'h', INT_MIN}, {'w', INT_MIN}}, true, 0, INT_MIN}),
    caseName);

TEST(Bitmap, NewSizeKeepsTheDrawnPixelsAtTheTopLeftAndWhitensTheRest)
{
    // The picture grows in two steps, 3 x 2 to 5 x 2 to 5 x 4, so the drawn pixels have to survive
    // two reallocations, one for each direction.
    Bitmap bitmap = coordinateBitmap(3, 2);
    bitmap.setWidth(5);
    bitmap.setHeight(4);
    EXPECT_TRUE(pixelsAre(bitmap, [](int x, int y) {
        return x < 3 && y < 2 ? 0xff000000u | platform::Rgb(x) << 8 | platform::Rgb(y) : kWhite;
    }));
    // Shrinking cuts columns off at the right and keeps the rest: columns 0 and 1 still show their
    // coordinates in rows 0 and 1, and rows 2 and 3 stay white from the growth before.
    bitmap.setWidth(2);
    EXPECT_TRUE(pixelsAre(bitmap, [](int x, int y) {
        return y < 2 ? 0xff000000u | platform::Rgb(x) << 8 | platform::Rgb(y) : kWhite;
    }));
}

TEST(Bitmap, FromPictureTakesThePixelsAndANullPictureIsEmpty)
{
    platform::Picture source(2, 1, kRed);
    source.setPixel(1, 0, kGreen);
    // The address is noted before the move, because source no longer owns the pixels afterwards.
    // Finding the same address in the bitmap, and later in the taken picture, shows that one
    // buffer was handed along.
    const platform::Rgb *pixels = source.data();
    Bitmap bitmap = Bitmap::fromPicture(std::move(source));
    // ASSERT rather than EXPECT, because the pixel reads below need a 2 x 1 picture.
    ASSERT_EQ(bitmap.width(), 2);
    ASSERT_EQ(bitmap.height(), 1);
    EXPECT_EQ(bitmap.image().data(), pixels) << "moved in, not copied";
    EXPECT_EQ(pixel(bitmap, 0, 0), kRed);
    EXPECT_EQ(pixel(bitmap, 1, 0), kGreen);

    // Taking the picture resets the bitmap altogether: both sizes go to 0 and its canvas has no
    // pixels, so sizes and pixels can't disagree.
    const platform::Picture taken = bitmap.takePicture();
    EXPECT_EQ(taken.data(), pixels) << "handed over, not copied";
    EXPECT_TRUE(bitmap.isEmpty());
    EXPECT_EQ(bitmap.width(), 0);
    EXPECT_EQ(bitmap.height(), 0);
    EXPECT_EQ(bitmap.canvas().pixels(), nullptr);

    const Bitmap empty = Bitmap::fromPicture(platform::Picture());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.image().isNull());
}

TEST(Bitmap, MoveCarriesPixelsAndCanvasAndLeavesTheSourceEmpty)
{
    Bitmap from = makeBitmap(4, 4);
    // The brush is set before the move and not touched again, so the red pixel at the end shows
    // that the brush travelled with the canvas.
    from.canvas().brush().color = platform::RGB(255, 0, 0);
    Bitmap to = std::move(from);
    // Reading a moved-from object is intended here: Bitmap has to leave the source as a valid
    // empty bitmap, with no pointer to pixels that now belong to another.
    EXPECT_TRUE(from.isEmpty());
    EXPECT_EQ(from.canvas().pixels(), nullptr);
    // The moved canvas must draw on its new bitmap, not the old one.
    to.canvas().fillRect(Rect{0, 0, 4, 4});
    EXPECT_EQ(pixel(to, 3, 3), kRed);
}

TEST(Bitmap, DrawingOnAnEmptyBitmapDoesNothing)
{
    Bitmap empty;
    // A height without a width gives the bitmap a size of 0 x 10 but no pixels, so its canvas
    // exists and has nothing to draw on.
    empty.setHeight(10);
    const Bitmap source = makeBitmap(3, 3, kRed);
    Canvas &canvas = empty.canvas();
    canvas.fillRect(Rect{0, 0, 10, 10});
    canvas.draw(0, 0, source);
    canvas.stretchDraw(Rect{0, 0, 10, 10}, source);
    // RoundRect reports the missing pixels by returning false, while the canvas methods above
    // simply return. The null checks after it show that drawing didn't create pixels either.
    EXPECT_FALSE(platform::RoundRect(canvas, 0, 0, 10, 10, 8, 8));
    EXPECT_EQ(canvas.pixels(), nullptr);
    EXPECT_TRUE(empty.image().isNull());
}

// --- Fills and copies --------------------------------------------------------

TEST(Canvas, FillRectIsClippedAndAClearBrushFillsNothing)
{
    Bitmap bitmap = makeBitmap(6, 4);
    bitmap.canvas().brush().color = platform::RGB(0, 0, 255);
    // Rect holds left, top, right, bottom, with right and bottom exclusive. On this 6 x 4 bitmap
    // {-3, 2, 4, 99} is cut to columns 0 to 3 and rows 2 and 3.
    bitmap.canvas().fillRect(Rect{-3, 2, 4, 99});
    EXPECT_TRUE(pixelsAre(bitmap, [](int x, int y) { return x < 4 && y >= 2 ? kBlue : kWhite; }));

    bitmap.canvas().brush().color = platform::RGB(255, 0, 0);
    // The colour is changed to red along with the style, so a fill that ignored bsClear would show
    // at (5, 0), which the blue fill left white.
    bitmap.canvas().brush().style = platform::bsClear;
    bitmap.canvas().fillRect(Rect{0, 0, 6, 4});
    EXPECT_EQ(pixel(bitmap, 5, 0), kWhite) << "clear brush";
    bitmap.canvas().brush().style = platform::bsSolid;
    bitmap.canvas().fillRect(Rect{4, 3, 2, 1});
    EXPECT_EQ(pixel(bitmap, 5, 0), kWhite) << "inverted rectangle";
}

TEST(Canvas, PatternFillTakesEachPixelFromTheSamePlaceOfThePattern)
{
    // A 3 x 2 pattern on a 7 x 5 target: pixel (x, y) shows pattern pixel
    // (x mod 3, y mod 2), wherever the filled rectangle starts.
    const Bitmap pattern = coordinateBitmap(3, 2);
    Bitmap bitmap = makeBitmap(7, 5);
    bitmap.canvas().brush().setBitmap(pattern);
    // The rectangle starts at (1, 1) on purpose. Pixel (4, 3) must show pattern pixel (1, 1),
    // 0xff000101; counting from the rectangle's corner would give (0, 0) instead.
    bitmap.canvas().fillRect(Rect{1, 1, 7, 5});
    EXPECT_TRUE(pixelsAre(bitmap, [](int x, int y) {
        return x >= 1 && y >= 1 ? 0xff000000u | platform::Rgb(x % 3) << 8 | platform::Rgb(y % 2) : kWhite;
    }));
}

TEST(Canvas, PatternFromAnEmptyBitmapFallsBackToTheColour)
{
    Bitmap bitmap = makeBitmap(2, 2);
    // The colour is set before the bitmap, so setBitmap has to leave it in place for the fill to
    // fall back on.
    bitmap.canvas().brush().color = platform::RGB(0, 255, 0);
    bitmap.canvas().brush().setBitmap(Bitmap());
    bitmap.canvas().fillRect(Rect{0, 0, 2, 2});
    EXPECT_EQ(pixel(bitmap, 1, 1), kGreen);
}

struct DrawCase {
    const char *name;
    // Where the source's top left corner lands on the target; it may be negative or far outside.
    int x, y;
};

class CanvasDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(CanvasDraw, CopiesThePixelsAsTheyAreAndLosesWhatFallsOutside)
{
    const DrawCase &c = GetParam();
    const Bitmap source = coordinateBitmap(4, 3);
    Bitmap target = makeBitmap(6, 5);
    target.canvas().draw(c.x, c.y, source);
    EXPECT_TRUE(pixelsAre(target, [&](int x, int y) {
        // The subtraction is done in 64 bits for the FarAway case: 0 - INT_MIN is 2147483648, one
        // more than an int can hold.
        const std::int64_t sx = std::int64_t(x) - c.x;
        const std::int64_t sy = std::int64_t(y) - c.y;
        return sx >= 0 && sx < 4 && sy >= 0 && sy < 3 ? 0xff000000u | platform::Rgb(sx) << 8 | platform::Rgb(sy)
                                                       : kWhite;
    }));
}

// PastTheRight puts a 4 x 3 source at (4, 3) of a 6 x 5 target, which leaves its top left 2 x 2
// pixels in view. BeforeTheLeft cuts the other side: target pixel (0, 0) shows source pixel (2,
// 1).
INSTANTIATE_TEST_SUITE_P(Cases, CanvasDraw,
                         ::testing::Values(DrawCase{"Inside", 1, 1}, DrawCase{"PastTheRight", 4, 3},
                                           DrawCase{"BeforeTheLeft", -2, -1},
                                           DrawCase{"FarAway", INT_MAX, INT_MIN}),
                         caseName);

// A bitmap drawn onto itself, at any offset, is drawn from its pixels as
// they were before: each row and column read before it is overwritten.
TEST(Canvas, DrawingABitmapOntoItselfReadsItAsItWas)
{
    // The offsets go in different directions because no single copying order suits them all. With
    // Down, pixel (3, 4) comes from (2, 2); copying from the top row down would already have put
    // (1, 0) there, and (3, 4) would show that.
    for (const DrawCase &c : {DrawCase{"Down", 1, 2}, DrawCase{"Up", -1, -2},
                              DrawCase{"Right", 2, 0}, DrawCase{"Left", -2, 0},
                              DrawCase{"DownLeft", -1, 1}, DrawCase{"InPlace", 0, 0}}) {
        Bitmap bitmap = coordinateBitmap(6, 5);
        // Built a second time instead of copied, so the reference can't share pixels with the
        // bitmap being drawn on.
        const Bitmap before = coordinateBitmap(6, 5);
        bitmap.canvas().draw(c.x, c.y, bitmap);
        EXPECT_TRUE(pixelsAre(bitmap, [&](int x, int y) {
            const int sx = x - c.x;
            const int sy = y - c.y;
            // Pixels that the shifted copy doesn't reach keep their old value; they aren't
            // whitened.
            return sx >= 0 && sx < 6 && sy >= 0 && sy < 5 ? pixel(before, sx, sy)
                                                         : pixel(before, x, y);
        })) << c.name;
    }
    // The 8 x 8 box is twice the bitmap, so only its top left quarter is in view: pixel (3, 3)
    // takes (1, 1). Source pixels such as (1, 1) are themselves overwritten on the way, so the
    // call has to read them beforehand.
    Bitmap stretched = coordinateBitmap(4, 4);
    stretched.canvas().stretchDraw(Rect{0, 0, 8, 8}, stretched);
    EXPECT_TRUE(pixelsAre(stretched, [](int x, int y) {
        return 0xff000000u | platform::Rgb(x / 2) << 8 | platform::Rgb(y / 2);
    })) << "stretched onto itself";
}

TEST(Canvas, CopyOfAWholePictureStaysApartFromItsSource)
{
    Bitmap source = makeBitmap(4, 3, kRed);
    Bitmap target = makeBitmap(4, 3);
    // Same size and offset 0 is the one case where a copy could be had by sharing the source's
    // pixels. Both sides are then painted, source first, so sharing in either direction would show
    // up as a wrong colour.
    target.canvas().draw(0, 0, source);
    source.canvas().brush().color = platform::RGB(0, 0, 255);
    source.canvas().fillRect(Rect{0, 0, 4, 3});
    target.canvas().brush().color = platform::RGB(0, 255, 0);
    target.canvas().fillRect(Rect{0, 0, 1, 1});
    EXPECT_TRUE(pixelsAre(target, [](int x, int y) { return x == 0 && y == 0 ? kGreen : kRed; }));
    EXPECT_TRUE(pixelsAre(source, [](int, int) { return kBlue; }));
}

TEST(Canvas, DrawingAnEmptyBitmapCopiesNothing)
{
    Bitmap target = makeBitmap(3, 3, kGrey);
    Bitmap empty;
    // Width 3 and height 0: the source has a size but no pixels. The target is grey, not white, so
    // that even painting fresh white pixels would be noticed.
    empty.setWidth(3);
    target.canvas().draw(0, 0, empty);
    target.canvas().stretchDraw(Rect{0, 0, 3, 3}, empty);
    EXPECT_TRUE(pixelsAre(target, [](int, int) { return kGrey; }));
}

// --- Stretching ----------------------------------------------------------------

struct StretchCase {
    const char *name;
    int sourceWidth, sourceHeight;
    Rect rect;
    // Both lists cover the whole rectangle, parts outside the target included: entry 0 belongs to
    // rect.Left even where that is negative.
    std::vector<int> columns;  // source column of each target column in rect
    std::vector<int> rows;     // source row of each target row in rect
};

class StretchDraw : public ::testing::TestWithParam<StretchCase> {};

// Target column i takes source column floor((i + 0.5) * sourceWidth / rectWidth), and rows work
// alike. From 8 columns to 4, column 0 has its centre at 0.5 * 2 = 1 and takes column 1, hence 1,
// 3, 5, 7. From 2 to 5, column 2 lies at 2.5 * 0.4 = 1 and is the first to take column 1.
TEST_P(StretchDraw, EachTargetPixelTakesTheSourcePixelUnderItsCentre)
{
    const StretchCase &c = GetParam();
    const Bitmap source = coordinateBitmap(c.sourceWidth, c.sourceHeight);
    Bitmap target = makeBitmap(8, 8);
    target.canvas().stretchDraw(c.rect, source);
    EXPECT_TRUE(pixelsAre(target, [&](int x, int y) {
        const int i = x - c.rect.Left;
        const int j = y - c.rect.Top;
        // Outside the rectangle the target must still be white. Empty lists put each pixel
        // outside, which is how the inverted rectangle is expected to draw nothing.
        if (i < 0 || j < 0 || i >= int(c.columns.size()) || j >= int(c.rows.size()))
            return kWhite;
        return 0xff000000u | platform::Rgb(c.columns[std::size_t(i)]) << 8 | platform::Rgb(c.rows[std::size_t(j)]);
    }));
}

// In ClippedAtTheEdges the box starts at x -2, so target column 0 is entry 2 and shows source
// column 1: clipping must not restart the scale at the visible edge. Of its four rows, 6 to 9,
// only 6 and 7 exist on the 8 x 8 target.
INSTANTIATE_TEST_SUITE_P(
    Cases, StretchDraw,
    ::testing::Values(
        StretchCase{"Same", 3, 2, Rect{1, 1, 4, 3}, {0, 1, 2}, {0, 1}},
        StretchCase{"RepeatsColumnsAndRows", 2, 2, Rect{0, 0, 5, 3}, {0, 0, 1, 1, 1}, {0, 1, 1}},
        StretchCase{"DropsColumnsAndRows", 8, 6, Rect{0, 0, 4, 3}, {1, 3, 5, 7}, {1, 3, 5}},
        StretchCase{"SqueezesWidthKeepsHeight", 6, 2, Rect{0, 0, 3, 2}, {1, 3, 5}, {0, 1}},
        StretchCase{"ClippedAtTheEdges", 4, 4, Rect{-2, 6, 6, 10}, {0, 0, 1, 1, 2, 2, 3, 3},
                    {0, 1, 2, 3}},
        StretchCase{"InvertedRectDrawsNothing", 4, 4, Rect{6, 6, 2, 2}, {}, {}}),
    caseName);

TEST(StretchDraw, ATwoByTwoPictureFillsTheAvatarTileInFourBlocks)
{
    // 47 target pixels over 2 source pixels: the centre of pixel 23 lies at
    // 23.5, exactly the source's middle, and takes the second source pixel.
    const Bitmap source = coordinateBitmap(2, 2);
    Bitmap tile = makeBitmap(47, 47);
    tile.canvas().stretchDraw(Rect{0, 0, 47, 47}, source);
    // The odd width makes the blocks unequal: 23 pixels for the first source pixel and 24 for the
    // second, in both directions.
    EXPECT_TRUE(pixelsAre(tile, [](int x, int y) {
        return 0xff000000u | platform::Rgb(x >= 23 ? 1 : 0) << 8 | platform::Rgb(y >= 23 ? 1 : 0);
    }));
}

// --- Rounded rectangles ------------------------------------------------------

// Draws RoundRect with a black pen and a grey brush on a white bitmap and
// returns the bitmap.
Bitmap roundRect(int width, int height, Rect box, int cornerWidth, int cornerHeight,
                 int penWidth = 1)
{
    Bitmap bitmap = makeBitmap(width, height);
    Canvas &canvas = bitmap.canvas();
    // Pen and brush are exactly kBlack and kGrey, which picture() and the reference comparisons
    // rely on to tell outline from inside.
    canvas.pen().color = platform::RGB(0, 0, 0);
    canvas.pen().width = penWidth;
    canvas.brush().color = platform::RGB(128, 128, 128);
    // EXPECT, because the ASSERT macros return without a value and can't be used in a function
    // that returns a Bitmap.
    EXPECT_TRUE(platform::RoundRect(canvas, box.Left, box.Top, box.Right, box.Bottom,
                                    cornerWidth, cornerHeight));
    return bitmap;
}

// The picture as text, '#' outline, '.' inside, ' ' untouched.
std::vector<std::string> picture(const Bitmap &bitmap)
{
    std::vector<std::string> rows;
    for (int y = 0; y < bitmap.height(); ++y) {
        std::string line;
        for (int x = 0; x < bitmap.width(); ++x) {
            const platform::Rgb p = pixel(bitmap, x, y);
            // A colour other than the three gives '?', so a blended edge pixel makes the
            // comparison fail instead of being rounded to its neighbour.
            line += p == kBlack ? '#' : p == kGrey ? '.' : p == kWhite ? ' ' : '?';
        }
        rows.push_back(line);
    }
    return rows;
}

// The bars around each row make leading and trailing blanks visible, which here stand for
// untouched corner pixels.
std::string joinedRows(const std::vector<std::string> &rows)
{
    std::string text;
    for (const std::string &row : rows)
        text += "\n|" + row + "|";
    return text;
}

struct RoundRectCase {
    const char *name;
    int width, height, cornerWidth, cornerHeight;
    std::vector<std::string> want;
    // Last and with a default, so that the cases with a one-pixel pen can leave it out.
    int penWidth = 1;
};

class RoundRectShape : public ::testing::TestWithParam<RoundRectCase> {};

TEST_P(RoundRectShape, DrawsTheOutlineOnTheOutermostPixelsAndFillsTheInside)
{
    const RoundRectCase &c = GetParam();
    // The box is the whole bitmap. Its right and bottom edges are exclusive, so the outline has to
    // fall on column width - 1 and row height - 1 to be seen at all.
    const Bitmap bitmap = roundRect(c.width, c.height, Rect{0, 0, c.width, c.height},
                                    c.cornerWidth, c.cornerHeight, c.penWidth);
    const std::vector<std::string> have = picture(bitmap);
    EXPECT_EQ(have, c.want) << "have:" << joinedRows(have) << "\nwant:" << joinedRows(c.want);
}

// The corner sizes are the full width and height of the corner ellipse, not radii: 8 on an 8 x 8
// box is a whole ellipse. Larger values are cut to the box, so 100 gives the same picture. With
// PenAsWideAsHalfTheBox, a height of 4 less two pens of 2 leaves no rows inside, and the whole box
// becomes outline.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundRectShape,
    ::testing::Values(
        RoundRectCase{"SquareCorners", 4, 3, 0, 0, {"####", "#..#", "####"}},
        RoundRectCase{"OnePixel", 1, 1, 8, 8, {"#"}},
        RoundRectCase{"OneRow", 5, 1, 8, 8, {"#####"}},
        RoundRectCase{"TwoByTwo", 2, 2, 8, 8, {"##", "##"}},
        RoundRectCase{"SmallestRounding", 4, 4, 2, 2, {" ## ", "#..#", "#..#", " ## "}},
        RoundRectCase{"AvatarTileCorner", 9, 7, 5, 5,
                      {"  #####  ", " #.....# ", "#.......#", "#.......#", "#.......#",
                       " #.....# ", "  #####  "}},
        RoundRectCase{"CardCorner", 12, 10, 8, 8,
                      {"    ####    ", "  ##....##  ", " #........# ", " #........# ",
                       "#..........#", "#..........#", " #........# ", " #........# ",
                       "  ##....##  ", "    ####    "}},
        RoundRectCase{"WholeEllipse", 8, 8, 8, 8,
                      {"   ##   ", "  #..#  ", " #....# ", "#......#", "#......#", " #....# ",
                       "  #..#  ", "   ##   "}},
        RoundRectCase{"CornerLargerThanTheBox", 8, 8, 100, 100,
                      {"   ##   ", "  #..#  ", " #....# ", "#......#", "#......#", " #....# ",
                       "  #..#  ", "   ##   "}},
        // A flat corner ellipse meets the top row only at its middle.
        RoundRectCase{"FlatCorner", 10, 5, 10, 3,
                      {"    ##    ", "####..####", "#........#", "####..####", "    ##    "}},
        // A wider pen: the shape less the shape inset by the width.
        RoundRectCase{"TwoPixelPen", 8, 6, 0, 0,
                      {"########", "########", "##....##", "##....##", "########", "########"},
                      2},
        RoundRectCase{"PenAsWideAsHalfTheBox", 6, 4, 0, 0, {"######", "######", "######", "######"}, 2},
        // Twice the 8 x 8 whole ellipse: a ring two pixels thick at the
        // edges' middles, no thinner anywhere and without gaps.
        RoundRectCase{"WholeEllipseWithTwoPixelPen", 16, 16, 16, 16,
                      {"       ##       ", "    ########    ", "   ####..####   ",
                       "  ###......###  ", " ###........### ", " ##..........## ",
                       " ##..........## ", "##............##", "##............##",
                       " ##..........## ", " ##..........## ", " ###........### ",
                       "  ###......###  ", "   ####..####   ", "    ########    ",
                       "       ##       "},
                      2}),
    caseName);

// The corner probes are the top left of the CardCorner picture above, so a corner must look the
// same whatever the size of the box.
TEST(RoundRect, CardFrameHasItsOutlineAtTheMiddlesOfTheEdgesAndSymmetricCorners)
{
    const int w = 400;
    const int h = 300;
    const Bitmap card = roundRect(w, h, Rect{0, 0, w, h}, 8, 8);
    struct Probe {
        int x, y;
        platform::Rgb want;
        const char *why;
    } probes[] = {
        {0, 0, kWhite, "the corner outside the rounding keeps the background"},
        {3, 0, kWhite, "the top row's rounding begins at x 4"},
        {4, 0, kBlack, "first outline pixel of the top edge"},
        {w / 2, 0, kBlack, "middle of the top edge"},
        {0, h / 2, kBlack, "middle of the left edge"},
        {w - 1, h / 2, kBlack, "middle of the right edge"},
        {w / 2, h - 1, kBlack, "middle of the bottom edge"},
        {1, 1, kWhite, "just inside the corner, still outside the rounding"},
        {2, 1, kBlack, "the corner's outline steps down"},
        {1, 2, kBlack, "the corner's outline, mirrored"},
        {2, 2, kGrey, "inside next to the corner's outline"},
        {w / 2, h / 2, kGrey, "inside"},
        {1, h / 2, kGrey, "inside next to the left edge"},
    };
    for (const Probe &p : probes)
        EXPECT_EQ(pixel(card, p.x, p.y), p.want)
            << "(" << p.x << "," << p.y << ") " << p.why << ": have " << hex(pixel(card, p.x, p.y))
            << ", want " << hex(p.want);
    // The card is compared with its own mirror image, column 0 with column 399. A corner placed
    // one pixel off on one side only would break this even where the probes miss it.
    EXPECT_TRUE(pixelsAre(card, [&](int x, int y) { return pixel(card, w - 1 - x, y); }))
        << "mirror left to right";
    EXPECT_TRUE(pixelsAre(card, [&](int x, int y) { return pixel(card, x, h - 1 - y); }))
        << "mirror top to bottom";
}

TEST(RoundRect, CornerIsTheSameAcrossBothAxesForAnEqualEllipse)
{
    // Swapping x and y maps the shape onto itself only because box and ellipse are both square.
    // Odd and even corner sizes are tried, since their middles fall differently on the pixel grid.
    for (const int corner : {2, 3, 5, 8, 13, 40}) {
        const Bitmap bitmap = roundRect(60, 60, Rect{0, 0, 60, 60}, corner, corner);
        EXPECT_TRUE(pixelsAre(bitmap, [&](int x, int y) { return pixel(bitmap, y, x); }))
            << "transpose, corner " << corner;
    }
}

TEST(RoundRect, FillsFromAPatternAtTheSameCoordinatesAndLeavesTheCornersAlone)
{
    const Bitmap pattern = coordinateBitmap(12, 10);
    // The background is red because neither the pen nor a pattern pixel can have that colour, so
    // untouched corners are unmistakable.
    Bitmap bitmap = makeBitmap(12, 10, kRed);
    Canvas &canvas = bitmap.canvas();
    canvas.pen().color = platform::RGB(0, 0, 0);
    canvas.brush().setBitmap(pattern);
    platform::RoundRect(canvas, 0, 0, 12, 10, 8, 8);
    // The same shape in black and grey on white serves as a map: black marks the outline, grey the
    // inside and white the untouched corners. The next two tests use it in the same way.
    const Bitmap reference = roundRect(12, 10, Rect{0, 0, 12, 10}, 8, 8);
    EXPECT_TRUE(pixelsAre(bitmap, [&](int x, int y) {
        const platform::Rgb r = pixel(reference, x, y);
        return r == kBlack ? kBlack : r == kGrey ? pixel(pattern, x, y) : kRed;
    }));
}

// A pattern laid once: beyond its edges the brush's colour fills, in the
// middle of the shape and across its outline alike.
TEST(RoundRect, AnUntiledPatternEndsInTheBrushColour)
{
    // The pattern is smaller than the shape in both directions, so its right and bottom edges run
    // through the inside.
    const Bitmap pattern = coordinateBitmap(7, 4);
    Bitmap bitmap = makeBitmap(12, 10, kRed);
    Canvas &canvas = bitmap.canvas();
    canvas.pen().color = platform::RGB(0, 0, 0);
    canvas.brush().color = platform::RGB(128, 128, 128);
    canvas.brush().setBitmap(pattern);
    // Tiling has to be switched off explicitly; with setBitmap alone the pattern repeats, as the
    // pattern fill test above shows.
    canvas.brush().tiled = false;
    platform::RoundRect(canvas, 0, 0, 12, 10, 8, 8);
    const Bitmap reference = roundRect(12, 10, Rect{0, 0, 12, 10}, 8, 8);
    EXPECT_TRUE(pixelsAre(bitmap, [&](int x, int y) {
        const platform::Rgb r = pixel(reference, x, y);
        if (r != kGrey)
            return r == kBlack ? kBlack : kRed;
        // Inside the shape, (6, 3) is the last pixel that comes from the pattern; from column 7 or
        // row 4 on, the brush's grey fills.
        return x < 7 && y < 4 ? pixel(pattern, x, y) : kGrey;
    }));
}

TEST(RoundRect, AClearBrushDrawsOnlyTheOutline)
{
    Bitmap bitmap = makeBitmap(12, 10, kRed);
    // The pen keeps its defaults here, and the comparison counts on these being black and one
    // pixel wide, as in the reference.
    bitmap.canvas().brush().style = platform::bsClear;
    platform::RoundRect(bitmap.canvas(), 0, 0, 12, 10, 8, 8);
    const Bitmap reference = roundRect(12, 10, Rect{0, 0, 12, 10}, 8, 8);
    EXPECT_TRUE(pixelsAre(bitmap, [&](int x, int y) {
        // The grey inside and the white corners of the reference both stand for red here: neither
        // may be painted.
        return pixel(reference, x, y) == kBlack ? kBlack : kRed;
    }));
}

TEST(RoundRect, ABoxReachingPastTheBitmapIsClippedNotShifted)
{
    // The same box drawn on a larger bitmap and on a window of it must agree.
    const Bitmap whole = roundRect(30, 20, Rect{0, 0, 30, 20}, 8, 8);
    // This is the 30 x 20 box moved by (-20, -12), so the window shows its bottom right part:
    // window pixel (0, 0) is pixel (20, 12) of the whole.
    const Bitmap window = roundRect(10, 8, Rect{-20, -12, 10, 8}, 8, 8);
    EXPECT_TRUE(pixelsAre(window, [&](int x, int y) { return pixel(whole, x + 20, y + 12); }));

    const Bitmap swapped = roundRect(30, 20, Rect{30, 20, 0, 0}, 8, 8);
    EXPECT_TRUE(pixelsAre(swapped, [&](int x, int y) { return pixel(whole, x, y); }))
        << "edges in the other order";

    Bitmap far = makeBitmap(4, 4);
    // The box is 4294967295 wide, more than an int holds, so its width and the corner's position
    // have to be worked out in a wider type. The outline is far away from this bitmap, and no
    // black may show.
    EXPECT_TRUE(platform::RoundRect(far.canvas(), INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MAX,
                                    INT_MAX));
    EXPECT_EQ(pixel(far, 0, 0), kWhite) << "deep inside a huge box";
}

// --- Point sizes ---------------------------------------------------------------

TEST(PointsToPixels, RoundsToTheNearestPixelAt96Dpi)
{
    // The offscreen screen reports 96 dots per inch.
    struct {
        int points, pixels;
    } cases[] = {{9, 12}, {10, 13}, {11, 15}, {8, 11}, {0, 0}, {-9, -12}, {72, 96}};
    // Pixels are points * dpi / 72, rounded: 10 points give 13.33 and so 13, 11 give 14.67 and so
    // 15. The density is shared by the whole process, so tests that change it must put it back; a
    // leftover 120 would turn 9 points into 15 pixels.
    for (const auto &c : cases)
        EXPECT_EQ(platform::pointsToPixels(c.points), c.pixels) << c.points << " pt";
}

// --- System colours ------------------------------------------------------------

// The light grey of the card's header band, which grey text is drawn on.
constexpr platform::Rgb kBand = 0xfff7f7f7u;

TEST(SystemColors, ContrastFollowsTheWcagFormula)
{
    // White has luminance 1 and black 0, so the ratio is (1 + 0.05) / (0 + 0.05) = 21. The lighter
    // colour goes on top whichever argument it is, which the swapped call checks.
    EXPECT_NEAR(platform::contrastRatio(kBlack, kWhite), 21.0, 1e-9);
    EXPECT_NEAR(platform::contrastRatio(kWhite, kBlack), 21.0, 1e-9);
    EXPECT_NEAR(platform::contrastRatio(kGrey, kGrey), 1.0, 1e-9);
    // The fallback grey is readable on the card's header band; 120 grey is
    // not.
    EXPECT_GE(platform::contrastRatio(platform::kFallbackGrayText, kBand), 4.5);
    EXPECT_LT(platform::contrastRatio(0xff787878u, kBand), 4.5);
}

struct GrayCase {
    const char *name;
    // In order of preference; the first one that is readable wins, not the one with the most
    // contrast.
    std::vector<platform::Rgb> greys;
    platform::Rgb want;
};

class GrayText : public ::testing::TestWithParam<GrayCase> {};

TEST_P(GrayText, TakesTheFirstReadableGreyOfThePalette)
{
    const GrayCase &c = GetParam();
    // The first value is the button face, the second the list of greys. Readability is judged
    // against the background passed to grayTextFrom, here the band.
    const platform::SystemPalette palette{kWhite, c.greys};
    EXPECT_EQ(platform::grayTextFrom(palette, kBand), c.want)
        << "have " << hex(platform::grayTextFrom(palette, kBand)) << ", want " << hex(c.want);
}

// In First, the darker greys that follow don't matter. In TranslucentIsSkipped, 0x80000000 would
// have ample contrast if its alpha were ignored, and the white after it has almost none on the
// band, so only the fallback is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrayText,
    ::testing::Values(
        GrayCase{"First", {0xff5a5a5au, 0xff505050u, 0xff464646u}, 0xff5a5a5au},
        GrayCase{"TooLightThenTheNext", {0xffa0a0a0u, 0xff505050u, 0xff464646u}, 0xff505050u},
        GrayCase{"OnlyTheLast", {0xffc8c8c8u, 0xffbebebeu, 0xff64646eu}, 0xff64646eu},
        GrayCase{"NoneReadable", {0xffa0a0a0u, 0xffaaaaaau, 0xffb4b4b4u},
                 platform::kFallbackGrayText},
        GrayCase{"TranslucentIsSkipped", {0x80000000u, 0xffffffffu}, platform::kFallbackGrayText},
        GrayCase{"NoGreys", {}, platform::kFallbackGrayText}),
    caseName);

// The colours and the density are the desktop's once it has handed them
// over, every time they are used, and the fallbacks otherwise.
TEST(SystemColors, AreTheDesktopsAsItLastSetThem)
{
    platform::setSystemPalette({0xff0a141eu, {0xff28323cu}});
    EXPECT_EQ(platform::clBtnFace.resolve(), 0xff0a141eu);
    EXPECT_EQ(platform::clGrayText.resolve(), 0xff28323cu);
    // The fallbacks apply to each part on its own: a palette with a button face but no greys keeps
    // its face and takes the fallback grey.
    platform::setSystemPalette({0xffc8d2dcu, {}});
    EXPECT_EQ(platform::clBtnFace.resolve(), 0xffc8d2dcu) << "read again, not cached";
    EXPECT_EQ(platform::clGrayText.resolve(), platform::kFallbackGrayText);
    // An empty palette brings the fallbacks back. The palette is shared by the whole process, so
    // this also clears it for the tests that follow.
    platform::setSystemPalette({});
    EXPECT_EQ(platform::clBtnFace.resolve(), platform::kFallbackBtnFace);

    platform::setScreenDpi(120);
    // 9 * 120 / 72 = 15, so the density is read at each call.
    EXPECT_EQ(platform::pointsToPixels(9), 15);
    platform::setScreenDpi(0);
    EXPECT_EQ(platform::pointsToPixels(9), 12) << "no density is 96";

    EXPECT_EQ(platform::RGB(1, 2, 3).resolve(), 0xff010203u);
    EXPECT_EQ(platform::clBlack.resolve(), kBlack);
}

// While one thread hands over palettes, others resolve the colours: each
// sees one palette whole (its button face and its grey together).
TEST(SystemColors, AreSafeToResolveWhileTheDesktopChangesThem)
{
    // Both atomics are captured by reference and used by the readers at the same time, so the
    // threads must be joined before this scope ends. Nothing between start and join may return
    // early: destroying a running std::thread ends the process.
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const platform::Rgb face = platform::clBtnFace.resolve();
                // Only two button faces are in play, the fallback and 0xff101010. A reader may see
                // either at any moment, and another value would be a mix. This needs the palette
                // to be empty when the test starts, as the test before leaves it.
                if (face != platform::kFallbackBtnFace && face != 0xff101010u)
                    ++torn;
            }
        });
    // Even rounds set the grey palette and odd ones the empty one, so the readers run against a
    // change in each round.
    for (int i = 0; i < 20000; ++i)
        platform::setSystemPalette(i % 2 ? platform::SystemPalette{}
                                         : platform::SystemPalette{0xff101010u, {0xff202020u}});
    // Has to come before the joins, because the readers loop until they see it.
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    platform::setSystemPalette({});
    EXPECT_EQ(torn.load(), 0);
}

// The desktop's part: the toolkit's palette and screen handed over, and the
// palette again whenever the application's changes.
TEST(DesktopSettings, HandTheApplicationsPaletteAndScreenToGraphics)
{
    const QPalette saved = QGuiApplication::palette();
    QPalette palette = saved;
    palette.setColor(QPalette::Active, QPalette::Button, QColor(10, 20, 30));
    // Half transparent on purpose: this grey comes before the opaque one of QPalette::Text, so it
    // would win if its alpha weren't looked at.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0, 0, 0, 128));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(40, 50, 60));
    QGuiApplication::setPalette(palette);
    platform::adoptDesktopSettings();
    EXPECT_EQ(platform::clBtnFace.resolve(), 0xff0a141eu);
    EXPECT_EQ(platform::clGrayText.resolve(), 0xff28323cu) << "the translucent grey passed over";
    const QScreen *screen = QGuiApplication::primaryScreen();
    // The pointer is followed on the next line, so a missing screen must end the test here.
    ASSERT_NE(screen, nullptr);
    // At 72 points to the inch, 72 points are exactly one inch, so the result is the density
    // itself, rounded.
    EXPECT_EQ(platform::pointsToPixels(72), int(std::lround(screen->logicalDotsPerInchY())));

    palette.setColor(QPalette::Active, QPalette::Button, QColor(200, 210, 220));
    // adoptDesktopSettings isn't called again before the check: the first call must have set up
    // something that reacts to the application's palette changing.
    QGuiApplication::setPalette(palette);
    EXPECT_EQ(platform::clBtnFace.resolve(), 0xffc8d2dcu) << "a changed palette is followed";
    platform::adoptDesktopSettings();
    QGuiApplication::setPalette(saved);
    EXPECT_EQ(platform::clBtnFace.resolve(), saved.color(QPalette::Active, QPalette::Button).rgb())
        << "called twice, still followed";
    // Graphics keeps its own copy of the palette and density, so restoring the application's
    // palette isn't enough; these calls give later tests the fallbacks and 96 dots per inch again.
    platform::setSystemPalette({});
    platform::setScreenDpi(96);
}

} // namespace

// --- Text at a scale -------------------------------------------------------------

// A font at scale s lays its text out as at scale 1 and magnifies it, so that
// a wrapped paragraph takes the same lines and a cut line the same
// characters at every scale, and measures s times as large.
TEST(ScaledText, MeasuresScaleTimesAsLargeWithTheSameLines)
{
    // Mixes three kinds of line break: Chinese, which may break between characters, English, which
    // breaks between words, and a forced break at \r\n.
    const std::string text = "这是一段很长的正文，用来检查放大以后的文字是不是在同样的地方换行。"
                             "The quick brown fox jumps over the lazy dog.\r\n最后一行";
    // Measuring needs a canvas but no pixels, so the bitmap stays empty.
    Bitmap scratch;
    Canvas &canvas = scratch.canvas();
    canvas.font().setName("宋体");
    canvas.font().setSize(10);
    // Every width from narrow to wide, so that every place where a word is
    // just kept on a line or just pushed on to the next is passed.
    for (int width = 80; width <= 330; ++width) {
        // Needed in each round, because the inner loop leaves the font at scale 4.
        canvas.font().setScale(1);
        // DT_CALCRECT writes the measured size back into the rectangle, whose width was the
        // wrapping limit, so both rectangles are built afresh for each measurement. The bottom of
        // 0 is merely a start value.
        Rect one{10, 62, 10 + width, 0};
        const int oneHeight = platform::DrawTextA(canvas, text, one, platform::DT_CALCRECT | platform::DT_WORDBREAK);
        for (const double s : {1.25, 1.5, 1.75, 2.0, 3.0, 4.0}) {
            canvas.font().setScale(s);
            const int left = int(std::lround(10 * s));
            // Edges are rounded to whole pixels: at scale 1.25 a width of 81 is 101.25 and becomes
            // 101. The lines must stay the same although the box is slightly off the exact
            // multiple.
            Rect big{left, int(std::lround(62 * s)), left + int(std::lround(width * s)), 0};
            const int height = platform::DrawTextA(canvas, text, big, platform::DT_CALCRECT | platform::DT_WORDBREAK);
            // Rounded up so that the last line isn't cut: 33 pixels at scale 1.25 are 41.25 and
            // must measure 42. One extra or missing line would be off by far more.
            EXPECT_EQ(height, int(std::ceil(oneHeight * s))) << "width " << width << ", scale " << s;
            EXPECT_EQ(big.Bottom - big.Top, height);
            // Widths are whole pixels at scale 1, and one such pixel is s pixels at scale s, which
            // is the slack allowed.
            EXPECT_NEAR(big.Right - big.Left, (one.Right - one.Left) * s, s)
                << "width " << width << ", scale " << s;
        }
    }
}

// Drawn at scale 2, a line's ink lies where twice its scale-1 ink does and
// the second line starts twice as far down.
TEST(ScaledText, DrawsFromTheBoxsTopLeftMagnified)
{
    const auto inkOf = [](double s) {
        Bitmap bitmap = makeBitmap(int(400 * s), int(80 * s));
        Canvas &canvas = bitmap.canvas();
        canvas.font().setName("DejaVu Sans");
        canvas.font().setSize(10);
        canvas.font().setScale(s);
        // With a clear brush only the glyphs change pixels, so whatever isn't white can be counted
        // as ink.
        canvas.brush().style = platform::bsClear;
        Rect box{int(20 * s), int(10 * s), int(380 * s), int(80 * s)};
        platform::DrawTextA(canvas, "Hello\r\n    World", box, platform::DT_WORDBREAK);
        // Starts inside out, so the first ink pixel sets all four edges. Without any ink, Left
        // stays above Right, which the check below looks for. Right and Bottom are exclusive,
        // hence the x + 1 and y + 1.
        Rect ink{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
        for (int y = 0; y < bitmap.height(); ++y)
            for (int x = 0; x < bitmap.width(); ++x)
                if (pixel(bitmap, x, y) != kWhite)
                    ink = Rect{std::min(ink.Left, x), std::min(ink.Top, y),
                               std::max(ink.Right, x + 1), std::max(ink.Bottom, y + 1)};
        return ink;
    };
    const Rect one = inkOf(1);
    const Rect two = inkOf(2);
    // Must be an ASSERT: without ink the edges are still INT_MAX and INT_MIN, and doubling them
    // below would overflow.
    ASSERT_LT(one.Left, one.Right) << "no ink";
    // Hinting snaps the glyphs' edges to whole pixels at each size on its
    // own: a pixel of slack at either size.
    EXPECT_NEAR(two.Left, 2 * one.Left, 2);
    // The top edge comes from the first line and the bottom edge from the second, so the two
    // together also check the line spacing.
    EXPECT_NEAR(two.Top, 2 * one.Top, 2);
    EXPECT_NEAR(two.Right, 2 * one.Right, 2);
    EXPECT_NEAR(two.Bottom, 2 * one.Bottom, 2);
}

TEST(ScaledText, ABadScaleIsTakenAsOne)
{
    platform::Font font;
    // NaN compares false with everything, so a range check has to be written to accept good values
    // rather than reject bad ones. 1e9 shows that there is an upper limit too; the scale of 4 used
    // above lies below it.
    for (const double bad : {0.0, -2.0, std::nan(""), 1e9}) {
        font.setScale(bad);
        EXPECT_EQ(font.scale(), 1.0) << bad;
    }
    // A good value must still be taken after bad ones were turned down.
    font.setScale(1.5);
    EXPECT_EQ(font.scale(), 1.5);
}
