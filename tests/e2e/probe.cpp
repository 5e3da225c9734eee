// A small X client for the end-to-end tests: grabs a window's pixels and
// compares pictures. Exits 0 when a check holds, 1 with a "have X, want Y"
// line when it does not, 2 on bad use.
//
//   probe grab WINDOW_ID OUT.png
//       Writes the window's current pixels.
//   probe same-card HAVE WANT
//       Two cards are equal, the date line (rows 38 to 56 from x 57 on)
//       left out, since each card shows the time it was drawn.
//   probe placed SCREEN CARD X Y LEFT TOP RIGHT BOTTOM
//       SCREEN shows CARD with its top left at (X, Y), wherever it lies
//       within the clip box (LEFT, TOP)-(RIGHT, BOTTOM), right and bottom
//       exclusive; at least one pixel of it must be inside.
//   probe placed-undated SCREEN CARD X Y LEFT TOP RIGHT BOTTOM
//       The same, the date line left out as same-card does: for a card
//       drawn at another moment.
//   probe pixel IMAGE X Y
//       Prints the pixel's colour as #rrggbb.
//   probe close WINDOW_ID
//       Asks the window to close, as a window manager's close button does
//       (WM_DELETE_WINDOW), so that the program ends the ordinary way.

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

QImage load(const char *path)
{
    QImage image(QString::fromLocal8Bit(path));
    if (image.isNull()) {
        std::fprintf(stderr, "probe: cannot read %s\n", path);
        std::exit(2);
    }
    return image.convertToFormat(QImage::Format_RGB32);
}

std::string colour(QRgb c)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", qRed(c), qGreen(c), qBlue(c));
    return text;
}

int fail(const std::string &message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

int grab(const char *windowId, const char *out)
{
    const WId id = WId(std::stoull(windowId, nullptr, 0));
    const QPixmap pixels = QGuiApplication::primaryScreen()->grabWindow(id);
    if (pixels.isNull() || !pixels.save(QString::fromLocal8Bit(out)))
        return fail("cannot grab window " + std::string(windowId));
    return 0;
}

// Whether (x, y) of a card lies on its date line, which shows the moment the
// card was drawn.
bool onDateLine(int x, int y)
{
    return y >= 38 && y < 57 && x >= 57;
}

int sameCard(const char *havePath, const char *wantPath)
{
    const QImage have = load(havePath);
    const QImage want = load(wantPath);
    if (have.size() != want.size())
        return fail("card size: have " + std::to_string(have.width()) + "x" + std::to_string(have.height()) +
                    ", want " + std::to_string(want.width()) + "x" + std::to_string(want.height()));
    for (int y = 0; y < have.height(); ++y)
        for (int x = 0; x < have.width(); ++x) {
            if (onDateLine(x, y))
                continue;
            if (have.pixel(x, y) != want.pixel(x, y))
                return fail("card pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): have " +
                            colour(have.pixel(x, y)) + ", want " + colour(want.pixel(x, y)));
        }
    return 0;
}

int placed(char **argv, bool undated)
{
    const QImage screen = load(argv[0]);
    const QImage card = load(argv[1]);
    const int x0 = std::stoi(argv[2]), y0 = std::stoi(argv[3]);
    const QRect clip = QRect(QPoint(std::stoi(argv[4]), std::stoi(argv[5])),
                             QPoint(std::stoi(argv[6]) - 1, std::stoi(argv[7]) - 1))
                           .intersected(screen.rect());
    const QRect shown = QRect(QPoint(x0, y0), card.size()).intersected(clip);
    if (shown.isEmpty())
        return fail("the card at (" + std::to_string(x0) + ", " + std::to_string(y0) + ") lies outside the clip box");
    for (int y = shown.top(); y <= shown.bottom(); ++y)
        for (int x = shown.left(); x <= shown.right(); ++x) {
            if (undated && onDateLine(x - x0, y - y0))
                continue;
            const QRgb have = screen.pixel(x, y), want = card.pixel(x - x0, y - y0);
            if (have != want)
                return fail("screen pixel (" + std::to_string(x) + ", " + std::to_string(y) + "), card pixel (" +
                            std::to_string(x - x0) + ", " + std::to_string(y - y0) + "): have " + colour(have) +
                            ", want " + colour(want));
        }
    return 0;
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

int closeWindow(const char *windowId)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return fail("close needs an X display");
    xcb_connection_t *connection = x11->connection();
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(std::stoul(windowId, nullptr, 0));
    event.type = atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(connection);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    // Only grabbing needs the X display; comparing works anywhere.
    if (command != "grab" && command != "close")
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    try {
        if (command == "grab" && argc == 4)
            return grab(argv[2], argv[3]);
        if (command == "same-card" && argc == 4)
            return sameCard(argv[2], argv[3]);
        if (command == "close" && argc == 3)
            return closeWindow(argv[2]);
        if ((command == "placed" || command == "placed-undated") && argc == 10)
            return placed(argv + 2, command == "placed-undated");
        if (command == "pixel" && argc == 5) {
            const QImage image = load(argv[2]);
            std::printf("%s\n", colour(image.pixel(std::stoi(argv[3]), std::stoi(argv[4]))).c_str());
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "probe: %s\n", e.what());
        return 2;
    }
    std::fputs("usage: probe grab|same-card|placed|placed-undated|pixel|close ...\n", stderr);
    return 2;
}
