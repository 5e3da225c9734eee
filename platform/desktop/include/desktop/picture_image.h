#pragma once

// Pictures as the window toolkit shows them: a QImage laid over a picture's
// own pixels, so that the window shows, and hands to other programs, the
// very pixels the card engine drew.

#include "codec/picture.h"

#include <QImage>

#include <memory>

namespace platform {

// A QImage::Format_RGB32 image that reads `picture`'s pixels where they lie
// (its rows and stride as they are; nothing is copied or converted). The
// image, and every copy of it, hold `picture` alive; it is released when the
// last of them goes. The image is read-only over the picture: painting on it
// or changing its pixels gives it a copy of its own first, so the picture
// never changes. A null or missing picture gives a null image.
QImage imageOf(std::shared_ptr<const Picture> picture);

} // namespace platform
