#include "desktop/clipboard.h"

#include "codec/bmp.h"
#include "desktop/clipboard_keeper.h"
#include "codec/errors.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <qguiapplication_platform.h>

#include <chrono>

namespace platform {

namespace {

const QString kPng = QStringLiteral("image/png");
const QString kBmp = QStringLiteral("image/bmp");
const QString kQtImage = QStringLiteral("application/x-qt-image");

// A picture on the clipboard. Its encodings are made on first request and
// kept, since a paste asks for the same format several times (TARGETS, then
// the data, often twice).
class PictureMimeData : public QMimeData {
public:
    explicit PictureMimeData(const QImage &picture) : picture_(picture) {}

    QStringList formats() const override { return {kPng, kBmp}; }
    bool hasFormat(const QString &mimeType) const override
    {
        return mimeType == kPng || mimeType == kBmp;
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        // Qt's own readers within this process (QClipboard::image) ask for
        // the picture itself.
        if (mimeType == kQtImage && type.id() == QMetaType::QImage)
            return picture_;
        if (mimeType == kPng) {
            if (png_.isEmpty()) {
                QBuffer buffer(&png_);
                buffer.open(QIODevice::WriteOnly);
                picture_.save(&buffer, "PNG");
            }
            return png_;
        }
        if (mimeType == kBmp) {
            // Asked for from inside the toolkit's clipboard code, where no
            // exception may pass: a picture too big to encode is not given.
            if (bmp_.isEmpty()) {
                try {
                    bmp_ = encodeBmp(picture_);
                } catch (...) {
                    return QByteArray();
                }
            }
            return bmp_;
        }
        return {};
    }

private:
    QImage picture_;
    mutable QByteArray png_;
    mutable QByteArray bmp_;
};

// The picture this program last put on the clipboard; null once the
// clipboard has let go of it (Qt deletes replaced data).
QPointer<QMimeData> &lastCopy()
{
    static QPointer<QMimeData> copy;
    return copy;
}

// Only the X11 and Wayland clipboards answer whether the program owns the
// clipboard; elsewhere (the offscreen platform's in-process clipboard) the
// answer is always "no" and means nothing.
bool platformReportsOwnership()
{
    const QString name = QGuiApplication::platformName();
    return name == QLatin1String("xcb") || name.startsWith(QLatin1String("wayland"));
}

constexpr std::chrono::seconds kKeeperTimeout{3};

} // namespace

void copyImageToClipboard(const QImage &image)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    auto *data = new PictureMimeData(image);
    clipboard->setMimeData(data, QClipboard::Clipboard);
    if (platformReportsOwnership() && !clipboard->ownsClipboard())
        throw Error(Error::Kind::Other, "Cannot open clipboard");
    lastCopy() = data;
}

void keepClipboardAfterExit(const QString &keeperPath) noexcept
{
    try {
        QMimeData *copy = lastCopy();
        if (!copy || !platformReportsOwnership())
            return;
        KeeperTarget target;
        target.display = qgetenv("DISPLAY");
        if (target.display.isEmpty())
            return;
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 && x11->connection()) {
            // Asked of the server, not of Qt's record, which may not have
            // seen yet that another program took the clipboard.
            target.x11Owner = x11ClipboardOwner(x11->connection());
            if (!x11WindowIsOurs(x11->connection(), target.x11Owner))
                return;
        }
        // Whatever Qt had queued, a loss of the clipboard included.
        QCoreApplication::processEvents();
        QClipboard *clipboard = QGuiApplication::clipboard();
        // The copy must still exist (a text copied since replaces it) and be
        // what the clipboard offers.
        if (lastCopy() != copy || !clipboard->ownsClipboard() ||
            clipboard->mimeData(QClipboard::Clipboard) != copy)
            return;
        std::vector<ClipboardFormat> formats;
        for (const QString &type : copy->formats()) {
            // An encoding that failed (no memory for it) is not offered.
            QByteArray bytes = copy->data(type);
            if (!bytes.isEmpty())
                formats.push_back({type.toLatin1(), std::move(bytes)});
        }
        if (!formats.empty())
            startClipboardKeeper(keeperPath, target, formats, kKeeperTimeout);
    } catch (...) {
        // Out of memory for the encodings: the copy ends with the program.
    }
}

} // namespace platform
