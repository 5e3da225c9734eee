#include "desktop/clipboard.h"

#include "codec/errors.h"
#include "codec/image_file.h"
#include "desktop/clipboard_keeper.h"
#include "desktop/picture_image.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <qguiapplication_platform.h>

#include <QElapsedTimer>
#include <QFile>

#include <chrono>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

const QString kPng = QStringLiteral("image/png");
const QString kBmp = QStringLiteral("image/bmp");
const QString kQtImage = QStringLiteral("application/x-qt-image");

// The bytes of `picture` as a file of `format`, made by the codec's encoder
// straight into the buffer the clipboard hands out. Throws the encoder's
// errors.
QByteArray encoded(const Picture &picture, ImageFileFormat format)
{
    class Buffer final : public ByteSink {
    public:
        explicit Buffer(QByteArray &bytes) : bytes_(bytes) {}
        void write(const char *data, std::size_t size) override { bytes_.append(data, qsizetype(size)); }

    private:
        QByteArray &bytes_;
    };
    const FileContent content = imageFileContent(picture, format);
    QByteArray bytes;
    if (content.size)
        bytes.reserve(qsizetype(*content.size));
    Buffer buffer(bytes);
    content.produce(buffer);
    return bytes;
}

// A picture on the clipboard. Its encodings are made on first request and
// kept, since a paste asks for the same format several times (TARGETS, then
// the data, often twice).
class PictureMimeData : public QMimeData {
public:
    explicit PictureMimeData(std::shared_ptr<const Picture> picture)
        : picture_(picture ? std::move(picture) : std::make_shared<const Picture>())
    {
    }

    QStringList formats() const override { return {kPng, kBmp}; }
    bool hasFormat(const QString &mimeType) const override
    {
        return mimeType == kPng || mimeType == kBmp;
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        // Qt's own readers within this process (QClipboard::image) ask for
        // the picture itself: an image over its pixels.
        if (mimeType == kQtImage && type.id() == QMetaType::QImage)
            return imageOf(picture_);
        if (mimeType == kPng)
            return encodedOnce(png_, ImageFileFormat::Png);
        if (mimeType == kBmp)
            return encodedOnce(bmp_, ImageFileFormat::Bmp);
        return {};
    }

private:
    // Asked for from inside the toolkit's clipboard code, where no exception
    // may pass: a picture that cannot be encoded (too big for a BMP, no
    // memory for the encoder) gives no bytes.
    const QByteArray &encodedOnce(QByteArray &bytes, ImageFileFormat format) const
    {
        if (bytes.isEmpty()) {
            try {
                bytes = encoded(*picture_, format);
            } catch (...) {
                bytes.clear();
            }
        }
        return bytes;
    }

    std::shared_ptr<const Picture> picture_;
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

// The name of the Wayland compositor's process (as /proc/PID/comm gives it),
// asked of the compositor's socket itself: the peer of a connection to it.
// Empty when there is no Wayland display or it cannot be told.
QByteArray waylandCompositorName()
{
    QByteArray socketName = qgetenv("WAYLAND_DISPLAY");
    if (socketName.isEmpty()) {
        if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            return {};
        socketName = "wayland-0";  // the toolkit's default
    }
    if (!socketName.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty())
            return {};
        socketName = runtime + '/' + socketName;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::size_t(socketName.size()) >= sizeof address.sun_path)
        return {};
    std::memcpy(address.sun_path, socketName.constData(), std::size_t(socketName.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0;
    ::close(fd);
    if (!known)
        return {};
    QFile comm(QStringLiteral("/proc/%1/comm").arg(peer.pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return comm.readAll().trimmed();
}

// Whether the compositor keeps the card on its clipboard by itself once the
// program has gone, so that no keeper is needed (one would only take the
// clipboard from the compositor's copy through XWayland). From their
// sources:
// - weston (libweston/clipboard.c) reads the first type every new selection
//   offers (here image/png) and offers that copy when the selection's owner
//   goes; its XWayland bridge carries text alone, so only a card copied by a
//   Wayland client is kept.
// - mutter, and so GNOME Shell and GNOME Kiosk
//   (src/core/meta-clipboard-manager.c), keep the preferred of the image and
//   text types of the selection, up to 200 MiB for a picture, whether its
//   owner was a Wayland or an X client.
// - kwin (src/wayland/seat.cpp) and the wlroots compositors such as sway
//   (types/data_device/wlr_data_device.c) clear the selection when its owner
//   goes: the keeper is needed there (on Plasma, Klipper may keep a copy
//   too, but it need not run).
bool compositorKeepsTheCopy()
{
    const QByteArray compositor = waylandCompositorName();
    if (compositor == "weston")
        return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    return compositor == "gnome-shell" || compositor == "mutter" || compositor == "gnome-kiosk";
}

// Lets the compositor finish reading the copy it makes of the selection,
// which it asks for as the selection is set: the program answers such
// requests from its event loop, which ends with the window.
void letTheCompositorReadTheCopy()
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

} // namespace

void copyImageToClipboard(std::shared_ptr<const Picture> picture)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    auto *data = new PictureMimeData(std::move(picture));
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
        if (compositorKeepsTheCopy()) {
            letTheCompositorReadTheCopy();
            return;
        }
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
