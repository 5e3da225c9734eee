#include "graphics/system_colors.h"

#include "graphics/graphics.h"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace platform {

namespace {

double linearChannel(int value)
{
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

bool haveGuiApplication()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

constexpr QRgb opaque(QRgb color) { return color | 0xff000000u; }

// The application's palette. Qt makes it on first use without a lock, and
// cards may be drawn on several threads at once.
QPalette applicationPalette()
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return QGuiApplication::palette();
}

} // namespace

double relativeLuminance(QRgb color)
{
    return 0.2126 * linearChannel(qRed(color)) + 0.7152 * linearChannel(qGreen(color)) +
           0.0722 * linearChannel(qBlue(color));
}

double contrastRatio(QRgb a, QRgb b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QRgb btnFaceFrom(const QPalette &palette)
{
    return opaque(palette.color(QPalette::Active, QPalette::Button).rgb());
}

QRgb grayTextFrom(const QPalette &palette, QRgb background)
{
    // Grey text is what disabled text looks like; a placeholder is the
    // nearest other role that is meant to be read as quieter text.
    const QColor candidates[] = {
        palette.color(QPalette::Disabled, QPalette::WindowText),
        palette.color(QPalette::Disabled, QPalette::Text),
        palette.color(QPalette::Active, QPalette::PlaceholderText),
    };
    for (const QColor &candidate : candidates) {
        // A translucent colour would be mixed with whatever lies under it,
        // so its contrast cannot be known here.
        if (candidate.alpha() != 255)
            continue;
        if (contrastRatio(candidate.rgb(), background) >= kMinGrayTextContrast)
            return opaque(candidate.rgb());
    }
    return kFallbackGrayText;
}

QRgb systemBtnFace()
{
    return haveGuiApplication() ? btnFaceFrom(applicationPalette()) : kFallbackBtnFace;
}

QRgb systemGrayText(QRgb background)
{
    return haveGuiApplication() ? grayTextFrom(applicationPalette(), background)
                                : kFallbackGrayText;
}

QRgb Color::resolve() const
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
