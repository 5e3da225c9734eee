#include "codec/picture.h"

#include "codec/errors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/mman.h>

namespace platform {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kHugePagesFrom = std::size_t(8) << 20;

// Room for width x height pixels, rows packed, or "Out of system resources".
// Large pictures start on a huge-page boundary and ask the kernel to back
// them with huge pages: faulting in a 64 MiB picture 4 KiB at a time costs
// more than decoding it. Both kinds of block are given back with free().
Rgb *allocatePixels(int width, int height)
{
    const std::size_t count = std::size_t(width) * std::size_t(height);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(Rgb) - kHugePage)
        throw outOfResources();
    const std::size_t bytes = count * sizeof(Rgb);
    if (bytes < kHugePagesFrom) {
        auto *pixels = static_cast<Rgb *>(std::malloc(bytes));
        if (pixels == nullptr)
            throw outOfResources();
        return pixels;
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void *pixels = std::aligned_alloc(kHugePage, rounded);
    if (pixels == nullptr)
        throw outOfResources();
    ::madvise(pixels, rounded, MADV_HUGEPAGE); // only a hint; fine to fail
    return static_cast<Rgb *>(pixels);
}

} // namespace

void Picture::Free::operator()(Rgb *p) const noexcept { std::free(p); }

Picture Picture::uninitialized(int width, int height)
{
    Picture picture;
    if (width <= 0 || height <= 0)
        return picture;
    picture.pixels_.reset(allocatePixels(width, height));
    picture.width_ = width;
    picture.height_ = height;
    picture.stride_ = width;
    return picture;
}

Picture::Picture(int width, int height, Rgb fillWith) : Picture(uninitialized(width, height))
{
    fill(fillWith);
}

Picture::Picture(const Picture &other)
{
    if (other.isNull())
        return;
    Picture copy = uninitialized(other.width_, other.height_);
    for (int y = 0; y < other.height_; ++y)
        std::memcpy(copy.row(y), other.row(y), std::size_t(other.width_) * sizeof(Rgb));
    *this = std::move(copy);
}

Picture &Picture::operator=(const Picture &other)
{
    if (this != &other)
        *this = Picture(other);
    return *this;
}

Picture::Picture(Picture &&other) noexcept
    : width_(std::exchange(other.width_, 0)), height_(std::exchange(other.height_, 0)),
      stride_(std::exchange(other.stride_, 0)), pixels_(std::move(other.pixels_))
{
}

Picture &Picture::operator=(Picture &&other) noexcept
{
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    stride_ = std::exchange(other.stride_, 0);
    pixels_ = std::move(other.pixels_);
    return *this;
}

Picture::~Picture() = default;

void Picture::fill(Rgb value)
{
    for (int y = 0; y < height_; ++y)
        std::fill_n(row(y), width_, value);
}

bool operator==(const Picture &a, const Picture &b)
{
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), std::size_t(a.width()) * sizeof(Rgb)) != 0)
            return false;
    return true;
}

} // namespace platform
