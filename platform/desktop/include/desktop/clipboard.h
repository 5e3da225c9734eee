#pragma once

// The system clipboard.

class QImage;
class QString;

namespace platform {

// Puts a copy of `image` on the clipboard, offered as PNG ("image/png") and
// BMP ("image/bmp", written by the program's own BMP writer); both are made
// from the copy when another program first asks for them. The copy belongs
// to the clipboard from then on.
// Throws platform::Error "Cannot open clipboard" where the platform reports
// that the program could not take the clipboard; the clipboard is then as
// another program left it. A null image is not copied: the caller refuses it.
void copyImageToClipboard(const QImage &image);

// Lets the picture last copied by copyImageToClipboard be pasted after the
// program has exited: when the program still owns the clipboard with that
// picture, hands its formats to the clipboard keeper program at
// `keeperPath` (see clipboard_keeper.h) and waits, at most a few seconds,
// until the keeper owns the clipboard. Does nothing when nothing was copied,
// when another program (or the program itself, with a text) has taken the
// clipboard since, or on a platform without a clipboard shared with other
// programs; nor where the Wayland compositor keeps the clipboard's contents
// itself when their owner goes (weston for a Wayland client, mutter and
// GNOME Shell for any), which it is left to. Elsewhere on Wayland it hands
// over through XWayland's clipboard and does nothing without one (DISPLAY
// unset). Call once, as the program ends, with
// the application object still alive. Never throws: without a keeper the
// copy ends with the program, as it would have anyway.
void keepClipboardAfterExit(const QString &keeperPath) noexcept;

} // namespace platform
