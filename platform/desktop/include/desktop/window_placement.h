#pragma once

// Where a top-level window first appears.

class QWidget;

namespace platform {

// Centres `window` on its screen's available area, decorations included:
// the client area at once (where no window manager frames the window, that
// is all there is); on X11 with a window manager that tells a frame's
// extents before mapping (_NET_REQUEST_FRAME_EXTENTS), the whole frame just
// before the window first appears; and in any case, once the window manager
// has framed the window, the frame is checked and, if need be, centred.
// Once only, so that a later move by the user stays. Call before the window
// is first shown; creates its native window.
void centreOnScreen(QWidget *window);

} // namespace platform
