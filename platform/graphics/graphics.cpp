#include "graphics/graphics.h"

#include "codec/errors.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr qint64 kMaxPixels = kMaxBitmapPixels;

constexpr QRgb kWhite = 0xffffffffu;

// Half-open interval [begin, end) of 64-bit coordinates.
struct Span {
    qint64 begin = 0;
    qint64 end = 0;
    bool empty() const { return end <= begin; }
};

Span clipSpan(qint64 begin, qint64 end, qint64 limit)
{
    return Span{std::max<qint64>(begin, 0), std::min<qint64>(end, limit)};
}

QRgb *row(QImage &image, qint64 y)
{
    return reinterpret_cast<QRgb *>(image.scanLine(int(y)));
}

const QRgb *row(const QImage &image, qint64 y)
{
    return reinterpret_cast<const QRgb *>(image.constScanLine(int(y)));
}

qint64 floorMod(qint64 value, qint64 modulus)
{
    const qint64 r = value % modulus;
    return r < 0 ? r + modulus : r;
}

// Paints pixels [x0, x1) of row y of `target` with the brush: its colour,
// or its pattern at the same coordinates, repeated over the target from its
// origin. A clear brush paints nothing. The span lies within the target.
class BrushPainter {
public:
    BrushPainter(QImage &target, const Brush &brush)
        : target_(target), pattern_(brush.pattern), clear_(brush.style == bsClear),
          tiled_(brush.tiled), color_(brush.color.resolve())
    {
    }

    void fill(qint64 y, qint64 x0, qint64 x1) const
    {
        if (clear_ || x1 <= x0)
            return;
        QRgb *out = row(target_, y);
        if (pattern_.isNull()) {
            std::fill(out + x0, out + x1, color_);
            return;
        }
        const qint64 pw = pattern_.width();
        if (!tiled_) {
            // Laid once from the origin: the pattern where it reaches, the
            // colour beyond it.
            const qint64 end = y < pattern_.height() ? std::clamp(pw, x0, x1) : x0;
            if (x0 < end)
                std::memcpy(out + x0, row(pattern_, y) + x0, std::size_t(end - x0) * sizeof(QRgb));
            std::fill(out + end, out + x1, color_);
            return;
        }
        const QRgb *in = row(pattern_, floorMod(y, pattern_.height()));
        qint64 x = x0;
        while (x < x1) {
            const qint64 px = floorMod(x, pw);
            const qint64 n = std::min(x1 - x, pw - px);
            std::memcpy(out + x, in + px, std::size_t(n) * sizeof(QRgb));
            x += n;
        }
    }

private:
    QImage &target_;
    QImage pattern_;
    bool clear_;
    bool tiled_;
    QRgb color_;
};

QImage whiteImage(qint64 width, qint64 height)
{
    if (width <= 0 || height <= 0 || width * height > kMaxPixels)
        throw BitmapSizeError(width, height);
    QImage image(int(width), int(height), QImage::Format_RGB32);
    if (image.isNull())
        throw outOfResources();
    image.fill(kWhite);
    return image;
}

// The screen's vertical density in dots per inch; 0 until a screen has been
// read.
std::atomic<int> screenDpiY{0};

int verticalDpi()
{
    if (const int dpi = screenDpiY.load(std::memory_order_relaxed))
        return dpi;
    // Without an application there is no screen to ask yet; answer 96 but
    // keep asking, so that the first screen seen decides.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return 96;
    const QScreen *screen = QGuiApplication::primaryScreen();
    int dpi = screen ? int(std::lround(screen->logicalDotsPerInchY())) : 96;
    if (dpi <= 0)
        dpi = 96;
    int expected = 0;
    screenDpiY.compare_exchange_strong(expected, dpi, std::memory_order_relaxed);
    return screenDpiY.load(std::memory_order_relaxed);
}

} // namespace

// --- Brush -----------------------------------------------------------------

void Brush::setBitmap(const Bitmap &bitmap)
{
    pattern = bitmap.image();
    style = bsSolid;
}

// --- Canvas ----------------------------------------------------------------

QImage *Canvas::pixels()
{
    if (owner_->isEmpty())
        return nullptr;
    QImage &image = owner_->image_;
    // Pixels shared with another picture are copied before they are drawn
    // on. The toolkit would do that by itself, but a copy it cannot make
    // leaves it no pixels at all, and its callers none to write to.
    if (!image.isDetached()) {
        QImage own = image.copy();
        if (own.isNull())
            throw outOfResources();
        image = std::move(own);
    }
    return &image;
}

void Canvas::fillRect(const Rect &rect)
{
    QImage *image = pixels();
    if (!image)
        return;
    const Span xs = clipSpan(rect.Left, rect.Right, image->width());
    const Span ys = clipSpan(rect.Top, rect.Bottom, image->height());
    if (xs.empty() || ys.empty())
        return;
    const BrushPainter painter(*image, brush_);
    for (qint64 y = ys.begin; y < ys.end; ++y)
        painter.fill(y, xs.begin, xs.end);
}

void Canvas::draw(int x, int y, const Bitmap &source)
{
    QImage *image = pixels();
    if (!image || source.isEmpty())
        return;
    if (x == 0 && y == 0 && source.image().size() == image->size()) {
        // A copy of the whole picture: share its pixels, which are copied
        // only if either side is drawn on later.
        *image = source.image();
        return;
    }
    const Span xs = clipSpan(x, qint64(x) + source.width(), image->width());
    const Span ys = clipSpan(y, qint64(y) + source.height(), image->height());
    if (xs.empty() || ys.empty())
        return;
    // Copying a bitmap onto itself at an offset must read each row before
    // it is overwritten, so take the source's pixels as they are now.
    const QImage from = source.image();
    for (qint64 ty = ys.begin; ty < ys.end; ++ty) {
        const QRgb *in = row(from, ty - y) + (xs.begin - x);
        std::memmove(row(*image, ty) + xs.begin, in,
                     std::size_t(xs.end - xs.begin) * sizeof(QRgb));
    }
}

void Canvas::stretchDraw(const Rect &rect, const Bitmap &source)
{
    QImage *image = pixels();
    const qint64 dw = qint64(rect.Right) - rect.Left;
    const qint64 dh = qint64(rect.Bottom) - rect.Top;
    if (!image || source.isEmpty() || dw <= 0 || dh <= 0)
        return;
    const Span xs = clipSpan(rect.Left, rect.Right, image->width());
    const Span ys = clipSpan(rect.Top, rect.Bottom, image->height());
    if (xs.empty() || ys.empty())
        return;
    const QImage from = source.image();
    const qint64 sw = from.width();
    const qint64 sh = from.height();
    // Each target pixel takes the source pixel under its centre:
    // source = floor((target + 1/2) * sourceSize / targetSize).
    std::vector<qint64> column(std::size_t(xs.end - xs.begin));
    for (qint64 x = xs.begin; x < xs.end; ++x)
        column[std::size_t(x - xs.begin)] = ((2 * (x - rect.Left) + 1) * sw) / (2 * dw);
    for (qint64 y = ys.begin; y < ys.end; ++y) {
        const qint64 sy = ((2 * (y - rect.Top) + 1) * sh) / (2 * dh);
        const QRgb *in = row(from, sy);
        QRgb *out = row(*image, y) + xs.begin;
        for (const qint64 sx : column)
            *out++ = in[sx];
    }
}

// --- Bitmap ----------------------------------------------------------------

Bitmap::Bitmap() = default;

Bitmap::Bitmap(Bitmap &&other) noexcept
    : width_(std::exchange(other.width_, 0)), height_(std::exchange(other.height_, 0)),
      image_(std::exchange(other.image_, QImage())), canvas_(std::move(other.canvas_))
{
    canvas_.owner_ = this;
    other.canvas_.owner_ = &other;
}

Bitmap &Bitmap::operator=(Bitmap &&other) noexcept
{
    if (this != &other) {
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        image_ = std::exchange(other.image_, QImage());
        canvas_ = std::move(other.canvas_);
        canvas_.owner_ = this;
        other.canvas_.owner_ = &other;
    }
    return *this;
}

Bitmap::~Bitmap() = default;

Bitmap Bitmap::fromImage(const QImage &image)
{
    Bitmap bitmap;
    if (image.isNull())
        return bitmap;
    if (qint64(image.width()) * image.height() > kMaxPixels)
        throw outOfResources();
    QImage converted = image.convertToFormat(QImage::Format_RGB32);
    if (converted.isNull())
        throw outOfResources();
    bitmap.height_ = converted.height();
    bitmap.width_ = converted.width();
    bitmap.image_ = std::move(converted);
    return bitmap;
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
        image_ = QImage();
        return;
    }
    QImage resized = whiteImage(width, height);
    if (!image_.isNull()) {
        // Like a picture that is cropped or extended: what was drawn stays
        // at the top left, new pixels are white.
        const qint64 w = std::min(width, image_.width());
        const qint64 h = std::min(height, image_.height());
        for (qint64 y = 0; y < h; ++y)
            std::memcpy(row(resized, y), row(std::as_const(image_), y),
                        std::size_t(w) * sizeof(QRgb));
    }
    image_ = std::move(resized);
    width_ = width;
    height_ = height;
}

// --- Free functions ----------------------------------------------------------

int pointsToPixels(int points)
{
    // MulDiv: the product in 64 bits, the quotient rounded half away from 0.
    const qint64 product = qint64(points) * verticalDpi();
    const qint64 half = product >= 0 ? 36 : -36;
    const qint64 pixels = (product + half) / 72;
    return int(std::clamp<qint64>(pixels, INT_MIN, INT_MAX));
}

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
    RoundedShape(qint64 width, qint64 height, qint64 cornerWidth, qint64 cornerHeight)
        : width_(width), height_(height),
          cw_(std::clamp<qint64>(cornerWidth, 0, width)),
          ch_(std::clamp<qint64>(cornerHeight, 0, height))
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

    qint64 width() const { return width_; }
    qint64 height() const { return height_; }

    // The first column of row y (0 <= y < height).
    qint64 left(qint64 y) const
    {
        if (!rounded_)
            return 0;
        const qint64 fromEdge = std::min(y, height_ - 1 - y);
        if (fromEdge >= fullRowsFrom_)
            return 0;
        const qint64 dy = ry_ - 2 * fromEdge;  // doubled distance from the centre, > 0
        // First guess from the real ellipse, then settle it exactly.
        const double reach = double(rx_) * std::sqrt(1.0 - (double(dy) / double(ry_)) *
                                                                (double(dy) / double(ry_)));
        qint64 x = std::clamp<qint64>(qint64(std::ceil((double(rx_) - reach) / 2.0)), 0,
                                      straightFrom_);
        while (x > 0 && inside(x - 1, dy))
            --x;
        while (x < straightFrom_ && !inside(x, dy))
            ++x;
        return x;
    }

    qint64 right(qint64 y) const { return width_ - left(y); }

private:
    // Whether column x of a corner row dy (doubled, from the corner's centre)
    // lies within the corner ellipse.
    bool inside(qint64 x, qint64 dy) const
    {
        const Wide dx = Wide(rx_ - 2 * x);
        const Wide rx = rx_;
        const Wide ry = ry_;
        return dx * dx * ry * ry + Wide(dy) * dy * rx * rx <= rx * rx * ry * ry;
    }

    qint64 width_;
    qint64 height_;
    qint64 cw_;
    qint64 ch_;
    qint64 rx_ = 0;
    qint64 ry_ = 0;
    qint64 straightFrom_ = 0;
    qint64 fullRowsFrom_ = 0;
    bool rounded_ = false;
};

} // namespace

bool RoundRect(Canvas &canvas, int left, int top, int right, int bottom, int width, int height)
{
    QImage *image = canvas.pixels();
    if (!image)
        return false;
    const qint64 x0 = std::min(left, right);
    const qint64 y0 = std::min(top, bottom);
    const RoundedShape shape(std::abs(qint64(right) - left), std::abs(qint64(bottom) - top),
                             width, height);
    if (shape.width() == 0 || shape.height() == 0)
        return true;

    const Span ys = clipSpan(y0, y0 + shape.height(), image->height());
    const QRgb pen = canvas.pen().color.resolve();
    const BrushPainter brush(*image, canvas.brush());
    const qint64 imageWidth = image->width();

    // Paints [from, to) of row y (both relative to the shape) with the pen
    // or the brush, clipped to the picture.
    const auto paint = [&](qint64 y, qint64 from, qint64 to, bool outline) {
        const Span xs = clipSpan(x0 + from, x0 + to, imageWidth);
        if (xs.empty())
            return;
        if (outline)
            std::fill(row(*image, y) + xs.begin, row(*image, y) + xs.end, pen);
        else
            brush.fill(y, xs.begin, xs.end);
    };

    const qint64 penWidth = canvas.pen().width;
    if (penWidth > 1) {
        // The outline is the ring between the shape and the shape inset by
        // the pen's width; with the corner ellipse 2w smaller the inner
        // corners share the outer ones' centres.
        const RoundedShape inner(std::max<qint64>(shape.width() - 2 * penWidth, 0),
                                 std::max<qint64>(shape.height() - 2 * penWidth, 0),
                                 qint64(width) - 2 * penWidth, qint64(height) - 2 * penWidth);
        for (qint64 ty = ys.begin; ty < ys.end; ++ty) {
            const qint64 y = ty - y0;
            const qint64 l = shape.left(y);
            const qint64 r = shape.right(y);
            const qint64 yi = y - penWidth;
            if (yi < 0 || yi >= inner.height() || inner.width() == 0) {
                paint(ty, l, r, true);
                continue;
            }
            const qint64 innerLeft = std::max(penWidth + inner.left(yi), l);
            const qint64 innerRight = std::max(std::min(penWidth + inner.right(yi), r), innerLeft);
            paint(ty, l, innerLeft, true);
            paint(ty, innerLeft, innerRight, false);
            paint(ty, innerRight, r, true);
        }
        return true;
    }

    for (qint64 ty = ys.begin; ty < ys.end; ++ty) {
        const qint64 y = ty - y0;
        const qint64 l = shape.left(y);
        const qint64 r = shape.right(y);
        if (y == 0 || y == shape.height() - 1) {
            paint(ty, l, r, true);
            continue;
        }
        // A pixel is on the outline when a neighbour to its left, right, top
        // or bottom lies outside the shape. Rows widen towards the middle, so
        // the row above or below that is narrower decides how far in the
        // outline runs.
        const qint64 inner = std::max({shape.left(y - 1), shape.left(y + 1), l + 1});
        const qint64 innerEnd = std::max(inner, shape.width() - inner);
        paint(ty, l, inner, true);
        paint(ty, inner, innerEnd, false);
        paint(ty, std::max(innerEnd, inner), r, true);
    }
    return true;
}

} // namespace platform
