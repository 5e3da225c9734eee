#include "clipboard.h"

#include "errors.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

namespace platform {

namespace {

// Only the X11 and Wayland clipboards answer whether the program owns the
// clipboard; elsewhere (the offscreen platform's in-process clipboard) the
// answer is always "no" and means nothing.
bool platformReportsOwnership()
{
    const QString name = QGuiApplication::platformName();
    return name == QLatin1String("xcb") || name.startsWith(QLatin1String("wayland"));
}

} // namespace

void copyImageToClipboard(const QImage &image)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setImage(image, QClipboard::Clipboard);
    if (platformReportsOwnership() && !clipboard->ownsClipboard())
        throw Error(Error::Kind::Other, "Cannot open clipboard");
}

} // namespace platform
