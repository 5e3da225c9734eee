#pragma once

// The system clipboard.

class QImage;

namespace platform {

// Puts a copy of `image` on the clipboard, offered in the image formats
// other programs paste (PNG, BMP and the rest the platform supports). The
// copy belongs to the clipboard from then on.
// Throws platform::Error "Cannot open clipboard" where the platform reports
// that the program could not take the clipboard; the clipboard is then as
// another program left it. A null image is not copied: the caller refuses it.
void copyImageToClipboard(const QImage &image);

} // namespace platform
