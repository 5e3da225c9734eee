#include "desktop/picture_image.h"

#include <utility>

namespace platform {

namespace {

using Held = std::shared_ptr<const Picture>;

void release(void *held) { delete static_cast<Held *>(held); }

} // namespace

QImage imageOf(std::shared_ptr<const Picture> picture)
{
    if (!picture || picture->isNull())
        return QImage();
    const Picture &pixels = *picture;
    auto *held = new Held(std::move(picture));
    // The const-buffer constructor: the image never writes into the picture.
    QImage image(reinterpret_cast<const uchar *>(pixels.data()), pixels.width(), pixels.height(),
                 qsizetype(pixels.stride()) * qsizetype(sizeof(Rgb)), QImage::Format_RGB32, release,
                 held);
    // The toolkit calls the cleanup function only for an image it made.
    if (image.isNull())
        release(held);
    return image;
}

} // namespace platform
