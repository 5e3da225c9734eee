#pragma once

// The clipboard keeper: a small process of its own that goes on offering a
// copied picture after the program that copied it has exited, as X11 and
// Wayland clipboards are served by the program that owns them and die with
// it. The program hands the keeper the bytes of each offered format through
// a pipe (nothing is written to disk); the keeper takes the clipboard, serves
// those bytes to whoever pastes, and exits as soon as another program takes
// the clipboard or the display goes away. It holds nothing but the bytes.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <vector>

struct xcb_connection_t;

namespace platform {

// One format the clipboard offers: a MIME type ("image/png") and its bytes.
struct ClipboardFormat {
    QByteArray mimeType;
    QByteArray bytes;
};

// The keeper's input: a header line, then for each format a line
// "<mime type> <byte count>" followed by exactly that many bytes.
// A MIME type is 1 to 255 characters of printable ASCII without blanks;
// encodeKeeperInput throws platform::Error "Invalid clipboard format" for any
// other. decodeKeeperInput throws platform::Error "Invalid clipboard keeper
// input" for a wrong header, a malformed line, a count beyond the input's
// end, or no format at all.
QByteArray encodeKeeperInput(const std::vector<ClipboardFormat> &formats);
std::vector<ClipboardFormat> decodeKeeperInput(const QByteArray &input);

// Where the keeper is to take the clipboard. On X11 the keeper connects to
// the same display; `x11Owner` is the window that owns the clipboard at the
// hand-over, and the keeper takes the clipboard only while that window still
// owns it, so that it never takes it from a program that copied meanwhile
// (0: no such check). A program on Wayland hands over through the X11
// clipboard of XWayland, which the compositor shares with Wayland programs.
struct KeeperTarget {
    QByteArray display;   // the X11 display name, as DISPLAY holds it
    std::uint32_t x11Owner = 0;
};

// The window that owns the X11 clipboard on `connection`'s display, or 0
// for none. One round trip to the server.
std::uint32_t x11ClipboardOwner(xcb_connection_t *connection);

// Whether `window` was made through `connection`, that is by this program.
bool x11WindowIsOurs(xcb_connection_t *connection, std::uint32_t window);

// Starts the keeper program `keeperPath` detached from this process (a
// session of its own, working folder "/", no terminal, standard error
// discarded), writes `formats` to it and waits up to `timeout` until it
// reports that it owns the clipboard. Returns true when it does; false when
// the program is missing or fails, does not take the clipboard (someone else
// owns it now), or does not answer in time, in which case it is stopped.
// Never throws.
bool startClipboardKeeper(const QString &keeperPath, const KeeperTarget &target,
                          const std::vector<ClipboardFormat> &formats,
                          std::chrono::milliseconds timeout);

// The keeper program's main routine. Reads its input from standard input,
// takes the clipboard of the display named by DISPLAY, writes "ok" to
// standard output once it owns it and closes it, then serves the formats
// until it loses the clipboard. Arguments: "--owner WINDOW" (decimal), the
// window that must own the clipboard when the keeper takes it. Exit status 0
// after losing the clipboard or when the owner had changed, 1 on bad input
// or when the clipboard cannot be taken, 2 on bad arguments.
int runClipboardKeeper(int argc, char **argv);

} // namespace platform
