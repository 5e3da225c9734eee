#pragma once

// Pictures: the pixels every layer of the program draws into, reads and
// writes. A Picture is width x height opaque 32-bit pixels, 0xffRRGGBB in
// one machine word each (so B, G, R, A bytes in memory on this little-endian
// machine, the layout toolkits call RGB32), rows `stride` pixels apart, the
// first row at the top. It owns its pixels; a copy copies them, a move moves
// them and leaves a null picture.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// One pixel: 0xAARRGGBB. Pictures keep alpha at 0xff.
using Rgb = std::uint32_t;

constexpr Rgb rgbOf(int r, int g, int b)
{
    return 0xff000000u | (Rgb(r & 0xff) << 16) | (Rgb(g & 0xff) << 8) | Rgb(b & 0xff);
}
constexpr int redOf(Rgb p) { return int((p >> 16) & 0xff); }
constexpr int greenOf(Rgb p) { return int((p >> 8) & 0xff); }
constexpr int blueOf(Rgb p) { return int(p & 0xff); }
constexpr int alphaOf(Rgb p) { return int(p >> 24); }

// A size in pixels. Empty when either side is not above 0.
struct Size {
    int width = 0;
    int height = 0;

    constexpr bool isEmpty() const { return width <= 0 || height <= 0; }
    friend constexpr bool operator==(const Size &, const Size &) = default;
};

class Picture {
public:
    // A null picture: no pixels, 0 x 0.
    Picture() = default;
    // A width x height picture, every pixel `fill`. A side not above 0 gives
    // a null picture. Throws "Out of system resources" (platform::Error) when
    // its memory cannot be had or its byte count does not fit in memory.
    Picture(int width, int height, Rgb fill = 0xffffffffu);
    // As above, but its pixels are left as the allocator gave them, for a
    // caller that writes every one of them at once.
    static Picture uninitialized(int width, int height);

    Picture(const Picture &other);
    Picture &operator=(const Picture &other);
    Picture(Picture &&other) noexcept;
    Picture &operator=(Picture &&other) noexcept;
    ~Picture();

    bool isNull() const { return pixels_ == nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    Size size() const { return {width_, height_}; }
    // Pixels from one row to the next.
    std::ptrdiff_t stride() const { return stride_; }
    // Bytes of pixels held (stride x height x 4).
    std::size_t byteCount() const { return std::size_t(stride_) * std::size_t(height_) * sizeof(Rgb); }

    Rgb *row(int y) { return pixels_.get() + std::ptrdiff_t(y) * stride_; }
    const Rgb *row(int y) const { return pixels_.get() + std::ptrdiff_t(y) * stride_; }
    Rgb pixel(int x, int y) const { return row(y)[x]; }
    void setPixel(int x, int y, Rgb value) { row(y)[x] = value; }

    Rgb *data() { return pixels_.get(); }
    const Rgb *data() const { return pixels_.get(); }

    // Sets every pixel to `value`.
    void fill(Rgb value);

    // Two pictures are equal when they have the same size and pixels (the
    // padding past a row's width, if any, is not compared).
    friend bool operator==(const Picture &a, const Picture &b);

private:
    struct Free {
        void operator()(Rgb *p) const noexcept;
    };

    int width_ = 0;
    int height_ = 0;
    std::ptrdiff_t stride_ = 0;
    std::unique_ptr<Rgb[], Free> pixels_;
};

} // namespace platform
