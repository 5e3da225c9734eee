#pragma once

// Hands the window toolkit's palette and screen density to graphics (see
// graphics/system_colors.h), so that cards drawn in the window paint with
// the desktop's colours and size their fonts for its screen.

namespace platform {

// Takes the running QGuiApplication's palette (disabled WindowText, disabled
// Text and active PlaceholderText as the grey texts, active Button as the
// button face) and its primary screen's logical vertical density now, and
// again whenever the palette changes. Does nothing without a
// QGuiApplication. Called by Application's constructor.
void adoptDesktopSettings();

} // namespace platform
