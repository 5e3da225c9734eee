// libFuzzer target for the BMP reader. Any input must either decode to an
// RGB32 picture within the size limit or fail with a platform::Error; the
// sanitizers catch every read or write outside a buffer.
#include "bmp.h"
#include "errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Pictures up to 1 megapixel (4 MiB) keep each run fast and the memory of
// a run small; the size checks are the same code at any limit.
constexpr qint64 kFuzzMaxPixels = qint64(1) << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        const QImage image = platform::decodeBmp(
            QByteArrayView(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)),
            kFuzzMaxPixels);
        if (!image.isNull() &&
            (image.format() != QImage::Format_RGB32 ||
             qint64(image.width()) * image.height() > kFuzzMaxPixels))
            std::abort();
    } catch (const platform::Error &) {
    }
    return 0;
}
