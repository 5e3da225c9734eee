#pragma once

// Where a top-level window first appears.

class QWidget;

namespace platform {

// Centres `window` on its screen's available area, decorations included:
// the client area at once (where no window manager frames the window, that
// is all there is), and the whole frame as soon as the window manager has
// framed the window and told its frame size, once only, so that a later
// move by the user stays. Call before the window is first shown.
void centreOnScreen(QWidget *window);

} // namespace platform
