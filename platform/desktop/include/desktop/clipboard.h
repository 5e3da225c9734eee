#pragma once

// The system clipboard.

#include "codec/picture.h"

#include <memory>

class QString;

namespace platform {

// Puts `picture` on the clipboard, offered as PNG ("image/png") and BMP
// ("image/bmp"), both written by the program's own encoders (see
// codec/image_file.h) from the picture's pixels when another program first
// asks for them; a reader inside this program gets a QImage over those
// pixels (see desktop/picture_image.h). The clipboard shares the picture,
// which must not change from then on, and holds it as long as it offers it.
// Throws platform::Error "Cannot open clipboard" where the platform reports
// that the program could not take the clipboard; the clipboard is then as
// another program left it. A null picture is not meant to be copied (the
// caller refuses it); were it copied, neither format would give any bytes.
void copyImageToClipboard(std::shared_ptr<const Picture> picture);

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
