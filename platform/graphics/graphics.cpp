#include "graphics/graphics.h"

#include "codec/errors.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr std::int64_t kMaxPixels = kMaxBitmapPixels;

constexpr Rgb kWhite = 0xffffffffu;

// Half-open interval [begin, end) of 64-bit coordinates.
struct Span {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    bool empty() const { return end <= begin; }
};

Span clipSpan(std::int64_t begin, std::int64_t end, std::int64_t limit)
{
    return Span{std::max<std::int64_t>(begin, 0), std::min<std::int64_t>(end, limit)};
}

Rgb *row(Picture &image, std::int64_t y) { return image.row(int(y)); }

const Rgb *row(const Picture &image, std::int64_t y) { return image.row(int(y)); }

std::int64_t floorMod(std::int64_t value, std::int64_t modulus)
{
    const std::int64_t r = value % modulus;
    return r < 0 ? r + modulus : r;
}

// Paints pixels [x0, x1) of row y of `target` with the brush: its colour,
// or its pattern at the same coordinates, repeated over the target from its
// origin. A clear brush paints nothing. The span lies within the target.
class BrushPainter {
public:
    BrushPainter(Picture &target, const Brush &brush)
        : target_(target), pattern_(brush.pattern), clear_(brush.style == bsClear),
          tiled_(brush.tiled), color_(brush.color.resolve())
    {
    }

    void fill(std::int64_t y, std::int64_t x0, std::int64_t x1) const
    {
        if (clear_ || x1 <= x0)
            return;
        Rgb *out = row(target_, y);
        if (pattern_.isNull()) {
            std::fill(out + x0, out + x1, color_);
            return;
        }
        const std::int64_t pw = pattern_.width();
        if (!tiled_) {
            // Laid once from the origin: the pattern where it reaches, the
            // colour beyond it.
            const std::int64_t end = y < pattern_.height() ? std::clamp(pw, x0, x1) : x0;
            if (x0 < end)
                std::memcpy(out + x0, row(pattern_, y) + x0, std::size_t(end - x0) * sizeof(Rgb));
            std::fill(out + end, out + x1, color_);
            return;
        }
        const Rgb *in = row(pattern_, floorMod(y, pattern_.height()));
        std::int64_t x = x0;
        while (x < x1) {
            const std::int64_t px = floorMod(x, pw);
            const std::int64_t n = std::min(x1 - x, pw - px);
            std::memcpy(out + x, in + px, std::size_t(n) * sizeof(Rgb));
            x += n;
        }
    }

private:
    Picture &target_;
    const Picture &pattern_;  // the brush's own copy, never the target
    bool clear_;
    bool tiled_;
    Rgb color_;
};

Picture whiteImage(std::int64_t width, std::int64_t height)
{
    if (width <= 0 || height <= 0 || width * height > kMaxPixels)
        throw BitmapSizeError(width, height);
    return Picture(int(width), int(height), kWhite);
}

} // namespace

// --- Brush -----------------------------------------------------------------

void Brush::setBitmap(const Bitmap &bitmap)
{
    pattern = bitmap.image();
    style = bsSolid;
}

// --- Canvas ----------------------------------------------------------------

Picture *Canvas::pixels()
{
    if (owner_->isEmpty())
        return nullptr;
    return &owner_->image_;
}

void Canvas::fillRect(const Rect &rect)
{
    Picture *image = pixels();
    if (!image)
        return;
    const Span xs = clipSpan(rect.Left, rect.Right, image->width());
    const Span ys = clipSpan(rect.Top, rect.Bottom, image->height());
    if (xs.empty() || ys.empty())
        return;
    const BrushPainter painter(*image, brush_);
    for (std::int64_t y = ys.begin; y < ys.end; ++y)
        painter.fill(y, xs.begin, xs.end);
}

void Canvas::draw(int x, int y, const Bitmap &source)
{
    Picture *image = pixels();
    if (!image || source.isEmpty())
        return;
    if (x == 0 && y == 0 && source.image().size() == image->size()) {
        // A copy of the whole picture: its pixels copied at once.
        *image = source.image();
        return;
    }
    const Span xs = clipSpan(x, std::int64_t(x) + source.width(), image->width());
    const Span ys = clipSpan(y, std::int64_t(y) + source.height(), image->height());
    if (xs.empty() || ys.empty())
        return;
    const Picture &from = source.image();
    // Onto itself at an offset: rows are copied in the order that reads
    // each one before it is overwritten (memmove settles the columns).
    const bool downwards = &from == image && y > 0;
    for (std::int64_t i = 0; i < ys.end - ys.begin; ++i) {
        const std::int64_t ty = downwards ? ys.end - 1 - i : ys.begin + i;
        const Rgb *in = row(from, ty - y) + (xs.begin - x);
        std::memmove(row(*image, ty) + xs.begin, in,
                     std::size_t(xs.end - xs.begin) * sizeof(Rgb));
    }
}

void Canvas::stretchDraw(const Rect &rect, const Bitmap &source)
{
    Picture *image = pixels();
    const std::int64_t dw = std::int64_t(rect.Right) - rect.Left;
    const std::int64_t dh = std::int64_t(rect.Bottom) - rect.Top;
    if (!image || source.isEmpty() || dw <= 0 || dh <= 0)
        return;
    const Span xs = clipSpan(rect.Left, rect.Right, image->width());
    const Span ys = clipSpan(rect.Top, rect.Bottom, image->height());
    if (xs.empty() || ys.empty())
        return;
    // Stretched onto itself, the source is read as it was before.
    const Picture copied = &source.image() == image ? source.image() : Picture();
    const Picture &from = copied.isNull() ? source.image() : copied;
    const std::int64_t sw = from.width();
    const std::int64_t sh = from.height();
    // Each target pixel takes the source pixel under its centre:
    // source = floor((target + 1/2) * sourceSize / targetSize).
    std::vector<std::int64_t> column(std::size_t(xs.end - xs.begin));
    for (std::int64_t x = xs.begin; x < xs.end; ++x)
        column[std::size_t(x - xs.begin)] = ((2 * (x - rect.Left) + 1) * sw) / (2 * dw);
    for (std::int64_t y = ys.begin; y < ys.end; ++y) {
        const std::int64_t sy = ((2 * (y - rect.Top) + 1) * sh) / (2 * dh);
        const Rgb *in = row(from, sy);
        Rgb *out = row(*image, y) + xs.begin;
        for (const std::int64_t sx : column)
            *out++ = in[sx];
    }
}

// --- Bitmap ----------------------------------------------------------------

Bitmap::Bitmap() = default;

Bitmap::Bitmap(Bitmap &&other) noexcept
    : width_(std::exchange(other.width_, 0)), height_(std::exchange(other.height_, 0)),
      image_(std::exchange(other.image_, Picture())), canvas_(std::move(other.canvas_))
{
    canvas_.owner_ = this;
    other.canvas_.owner_ = &other;
}

Bitmap &Bitmap::operator=(Bitmap &&other) noexcept
{
    if (this != &other) {
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        image_ = std::exchange(other.image_, Picture());
        canvas_ = std::move(other.canvas_);
        canvas_.owner_ = this;
        other.canvas_.owner_ = &other;
    }
    return *this;
}

Bitmap::~Bitmap() = default;

Bitmap Bitmap::fromPicture(Picture picture)
{
    Bitmap bitmap;
    if (picture.isNull())
        return bitmap;
    if (std::int64_t(picture.width()) * picture.height() > kMaxPixels)
        throw outOfResources();
    bitmap.height_ = picture.height();
    bitmap.width_ = picture.width();
    bitmap.image_ = std::move(picture);
    return bitmap;
}

Picture Bitmap::takePicture()
{
    width_ = 0;
    height_ = 0;
    return std::exchange(image_, Picture());
}

void Bitmap::setWidth(int width)
{
    if (width != width_)
        resize(width, height_);
}

void Bitmap::setHeight(int height)
{
    if (height != height_)
        resize(width_, height);
}

void Bitmap::resize(int width, int height)
{
    if (width == 0 || height == 0) {
        width_ = width;
        height_ = height;
        image_ = Picture();
        return;
    }
    Picture resized = whiteImage(width, height);
    if (!image_.isNull()) {
        // Like a picture that is cropped or extended: what was drawn stays
        // at the top left, new pixels are white.
        const std::int64_t w = std::min(width, image_.width());
        const std::int64_t h = std::min(height, image_.height());
        for (std::int64_t y = 0; y < h; ++y)
            std::memcpy(row(resized, y), row(std::as_const(image_), y),
                        std::size_t(w) * sizeof(Rgb));
    }
    image_ = std::move(resized);
    width_ = width;
    height_ = height;
}

// --- Free functions ----------------------------------------------------------

namespace {

__extension__ typedef __int128 Wide;

// The rounded rectangle's rows, relative to its box: in row y the shape
// covers [left(y), width - left(y)), never empty, symmetric in both axes.
// Each corner is a quarter of the ellipse of the corner's width x height
// whose extreme points are the centres of the box's outermost pixels; a
// corner pixel belongs to the shape when its centre lies on or inside that
// ellipse. Decided in doubled coordinates, so that exact integers settle
// every pixel.
class RoundedShape {
public:
    RoundedShape(std::int64_t width, std::int64_t height, std::int64_t cornerWidth, std::int64_t cornerHeight)
        : width_(width), height_(height),
          cw_(std::clamp<std::int64_t>(cornerWidth, 0, width)),
          ch_(std::clamp<std::int64_t>(cornerHeight, 0, height))
    {
        rounded_ = cw_ >= 2 && ch_ >= 2;
        rx_ = cw_ - 1;
        ry_ = ch_ - 1;
        // The straight edges begin where the corner ellipse's centre column
        // and row lie. A corner as wide (or high) as an even-sized box would
        // leave the box's outermost row (or column) empty, as its ellipse
        // meets it between two pixels; the two middle pixels are kept then.
        straightFrom_ = std::min(cw_ / 2, (width_ - 1) / 2);
        fullRowsFrom_ = std::min(ch_ / 2, (height_ - 1) / 2);
    }

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }

    // The first column of row y (0 <= y < height).
    std::int64_t left(std::int64_t y) const
    {
        if (!rounded_)
            return 0;
        const std::int64_t fromEdge = std::min(y, height_ - 1 - y);
        if (fromEdge >= fullRowsFrom_)
            return 0;
        const std::int64_t dy = ry_ - 2 * fromEdge;  // doubled distance from the centre, > 0
        // First guess from the real ellipse, then settle it exactly.
        const double reach = double(rx_) * std::sqrt(1.0 - (double(dy) / double(ry_)) *
                                                                (double(dy) / double(ry_)));
        std::int64_t x = std::clamp<std::int64_t>(std::int64_t(std::ceil((double(rx_) - reach) / 2.0)), 0,
                                      straightFrom_);
        while (x > 0 && inside(x - 1, dy))
            --x;
        while (x < straightFrom_ && !inside(x, dy))
            ++x;
        return x;
    }

    std::int64_t right(std::int64_t y) const { return width_ - left(y); }

private:
    // Whether column x of a corner row dy (doubled, from the corner's centre)
    // lies within the corner ellipse.
    bool inside(std::int64_t x, std::int64_t dy) const
    {
        const Wide dx = Wide(rx_ - 2 * x);
        const Wide rx = rx_;
        const Wide ry = ry_;
        return dx * dx * ry * ry + Wide(dy) * dy * rx * rx <= rx * rx * ry * ry;
    }

    std::int64_t width_;
    std::int64_t height_;
    std::int64_t cw_;
    std::int64_t ch_;
    std::int64_t rx_ = 0;
    std::int64_t ry_ = 0;
    std::int64_t straightFrom_ = 0;
    std::int64_t fullRowsFrom_ = 0;
    bool rounded_ = false;
};

} // namespace

bool RoundRect(Canvas &canvas, int left, int top, int right, int bottom, int width, int height)
{
    Picture *image = canvas.pixels();
    if (!image)
        return false;
    const std::int64_t x0 = std::min(left, right);
    const std::int64_t y0 = std::min(top, bottom);
    const RoundedShape shape(std::abs(std::int64_t(right) - left), std::abs(std::int64_t(bottom) - top),
                             width, height);
    if (shape.width() == 0 || shape.height() == 0)
        return true;

    const Span ys = clipSpan(y0, y0 + shape.height(), image->height());
    const Rgb pen = canvas.pen().color.resolve();
    const BrushPainter brush(*image, canvas.brush());
    const std::int64_t imageWidth = image->width();

    // Paints [from, to) of row y (both relative to the shape) with the pen
    // or the brush, clipped to the picture.
    const auto paint = [&](std::int64_t y, std::int64_t from, std::int64_t to, bool outline) {
        const Span xs = clipSpan(x0 + from, x0 + to, imageWidth);
        if (xs.empty())
            return;
        if (outline)
            std::fill(row(*image, y) + xs.begin, row(*image, y) + xs.end, pen);
        else
            brush.fill(y, xs.begin, xs.end);
    };

    const std::int64_t penWidth = canvas.pen().width;
    if (penWidth > 1) {
        // The outline is the ring between the shape and the shape inset by
        // the pen's width; with the corner ellipse 2w smaller the inner
        // corners share the outer ones' centres.
        const RoundedShape inner(std::max<std::int64_t>(shape.width() - 2 * penWidth, 0),
                                 std::max<std::int64_t>(shape.height() - 2 * penWidth, 0),
                                 std::int64_t(width) - 2 * penWidth, std::int64_t(height) - 2 * penWidth);
        for (std::int64_t ty = ys.begin; ty < ys.end; ++ty) {
            const std::int64_t y = ty - y0;
            const std::int64_t l = shape.left(y);
            const std::int64_t r = shape.right(y);
            const std::int64_t yi = y - penWidth;
            if (yi < 0 || yi >= inner.height() || inner.width() == 0) {
                paint(ty, l, r, true);
                continue;
            }
            const std::int64_t innerLeft = std::max(penWidth + inner.left(yi), l);
            const std::int64_t innerRight = std::max(std::min(penWidth + inner.right(yi), r), innerLeft);
            paint(ty, l, innerLeft, true);
            paint(ty, innerLeft, innerRight, false);
            paint(ty, innerRight, r, true);
        }
        return true;
    }

    for (std::int64_t ty = ys.begin; ty < ys.end; ++ty) {
        const std::int64_t y = ty - y0;
        const std::int64_t l = shape.left(y);
        const std::int64_t r = shape.right(y);
        if (y == 0 || y == shape.height() - 1) {
            paint(ty, l, r, true);
            continue;
        }
        // A pixel is on the outline when a neighbour to its left, right, top
        // or bottom lies outside the shape. Rows widen towards the middle, so
        // the row above or below that is narrower decides how far in the
        // outline runs.
        const std::int64_t inner = std::max({shape.left(y - 1), shape.left(y + 1), l + 1});
        const std::int64_t innerEnd = std::max(inner, shape.width() - inner);
        paint(ty, l, inner, true);
        paint(ty, inner, innerEnd, false);
        paint(ty, std::max(innerEnd, inner), r, true);
    }
    return true;
}

} // namespace platform
