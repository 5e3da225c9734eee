#include "graphics/system_colors.h"

#include "graphics/graphics.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

namespace {

double linearChannel(int value)
{
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

constexpr Rgb opaque(Rgb color) { return color | 0xff000000u; }

// The palette the desktop last handed over. Cards are drawn on several
// threads at once while the desktop may change it: each reader takes the
// palette whole, under a lock held only for the copy of a pointer.
struct SharedPalette {
    std::mutex mutex;
    std::shared_ptr<const SystemPalette> palette = std::make_shared<const SystemPalette>();
};

SharedPalette &shared()
{
    static SharedPalette palette;
    return palette;
}

std::shared_ptr<const SystemPalette> currentPalette()
{
    SharedPalette &s = shared();
    std::lock_guard lock(s.mutex);
    return s.palette;
}

// The screen's vertical density in dots per inch.
std::atomic<int> screenDpiY{96};

} // namespace

double relativeLuminance(Rgb color)
{
    return 0.2126 * linearChannel(redOf(color)) + 0.7152 * linearChannel(greenOf(color)) +
           0.0722 * linearChannel(blueOf(color));
}

double contrastRatio(Rgb a, Rgb b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb grayTextFrom(const SystemPalette &palette, Rgb background)
{
    for (const Rgb candidate : palette.grayTexts) {
        // A translucent colour would be mixed with whatever lies under it,
        // so its contrast cannot be known here.
        if (alphaOf(candidate) != 255)
            continue;
        if (contrastRatio(candidate, background) >= kMinGrayTextContrast)
            return opaque(candidate);
    }
    return kFallbackGrayText;
}

void setSystemPalette(SystemPalette palette)
{
    auto made = std::make_shared<const SystemPalette>(std::move(palette));
    SharedPalette &s = shared();
    std::lock_guard lock(s.mutex);
    s.palette = std::move(made);
}

void setScreenDpi(int dotsPerInch)
{
    screenDpiY.store(dotsPerInch > 0 ? dotsPerInch : 96, std::memory_order_relaxed);
}

int pointsToPixels(int points)
{
    // MulDiv: the product in 64 bits, the quotient rounded half away from 0.
    const std::int64_t product =
        std::int64_t(points) * screenDpiY.load(std::memory_order_relaxed);
    const std::int64_t half = product >= 0 ? 36 : -36;
    const std::int64_t pixels = (product + half) / 72;
    return int(std::clamp<std::int64_t>(pixels, INT_MIN, INT_MAX));
}

Rgb systemBtnFace() { return opaque(currentPalette()->btnFace); }

Rgb systemGrayText(Rgb background) { return grayTextFrom(*currentPalette(), background); }

Rgb Color::resolve() const
{
    switch (system_) {
    case System::BtnFace:
        return systemBtnFace();
    case System::GrayText:
        return systemGrayText(rgb_);
    case System::None:
        break;
    }
    return rgb_;
}

} // namespace platform
