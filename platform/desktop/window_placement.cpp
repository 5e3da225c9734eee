#include "desktop/window_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QObject>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace platform {

namespace {

QRect availableArea(const QWidget *window)
{
    const QScreen *screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// Moves `window` so that a frame of `frameSize` is centred. Before the
// native window exists, and once the frame is known, QWidget::move places
// the frame's top left corner.
void centreFrame(QWidget *window, QSize frameSize)
{
    const QRect area = availableArea(window);
    if (!area.isEmpty())
        window->move(area.left() + (area.width() - frameSize.width()) / 2,
                     area.top() + (area.height() - frameSize.height()) / 2);
}

// ---------------------------------------------------------------------------
// X11: the window manager tells the frame's extents before the window is
// mapped when asked (_NET_REQUEST_FRAME_EXTENTS), so the frame can be
// centred before it appears rather than moved once it is seen.

xcb_connection_t *x11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

xcb_window_t rootWindow(xcb_connection_t *connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

bool windowManagerSupports(xcb_connection_t *connection, xcb_atom_t feature)
{
    const xcb_atom_t supported = atom(connection, "_NET_SUPPORTED");
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, rootWindow(connection), supported, XCB_ATOM_ATOM, 0, 4096),
        nullptr);
    bool found = false;
    if (reply && reply->format == 32) {
        const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        for (int i = 0; i < count && !found; ++i)
            found = atoms[i] == feature;
    }
    std::free(reply);
    return found;
}

// Asks the window manager to set _NET_FRAME_EXTENTS on `window`; returns
// whether it takes such requests.
bool requestFrameExtents(xcb_connection_t *connection, xcb_window_t window)
{
    const xcb_atom_t request = atom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    if (request == XCB_ATOM_NONE || !windowManagerSupports(connection, request))
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = request;
    xcb_send_event(connection, 0, rootWindow(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(connection);
    return true;
}

std::optional<QMargins> frameExtents(xcb_connection_t *connection, xcb_window_t window)
{
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, atom(connection, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    std::optional<QMargins> extents;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
        // left, right, top, bottom
        const auto *v = static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
        if (v[0] < 1000 && v[1] < 1000 && v[2] < 1000 && v[3] < 1000)
            extents = QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
    }
    std::free(reply);
    return extents;
}

// The frame's top left corner that centres a frame of `frameSize`.
QPoint centredFramePosition(const QWidget *window, QSize frameSize)
{
    const QRect area = availableArea(window);
    return QPoint(area.left() + (area.width() - frameSize.width()) / 2,
                  area.top() + (area.height() - frameSize.height()) / 2);
}

// Centres the frame: just before the window is mapped where the window
// manager has told its extents by then, and checked (and if need be
// corrected) once the mapped window's frame is known. Once only, so that a
// later move by the user stays.
class FrameCentrer : public QObject {
public:
    FrameCentrer(QWidget *window, bool extentsRequested)
        : QObject(window), window_(window), extentsRequested_(extentsRequested)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != window_ || availableArea(window_).isEmpty())
            return false;
        if (event->type() == QEvent::Show && extentsRequested_) {
            extentsRequested_ = false;
            // Sent before the window is mapped. The native window exists, so
            // the position asked for is the client area's, and the window
            // manager puts the frame around it.
            xcb_connection_t *connection = x11Connection();
            if (const auto extents = connection ? frameExtents(connection, xcb_window_t(window_->winId()))
                                                : std::nullopt)
                window_->move(centredFramePosition(window_, window_->size().grownBy(*extents)) +
                              QPoint(extents->left(), extents->top()));
            return false;
        }
        if (event->type() == QEvent::Move || event->type() == QEvent::Show) {
            const QRect frame = window_->frameGeometry();
            if (frame != window_->geometry()) {
                const QPoint want = centredFramePosition(window_, frame.size());
                if ((frame.topLeft() - want).manhattanLength() > 1)
                    centreFrame(window_, frame.size());
                window_->removeEventFilter(this);
                deleteLater();
            }
        }
        return false;
    }

private:
    QWidget *window_;
    bool extentsRequested_;
};

} // namespace

void centreOnScreen(QWidget *window)
{
    centreFrame(window, window->size());
    bool requested = false;
    if (xcb_connection_t *connection = x11Connection())
        requested = requestFrameExtents(connection, xcb_window_t(window->winId()));
    window->installEventFilter(new FrameCentrer(window, requested));
}

} // namespace platform
