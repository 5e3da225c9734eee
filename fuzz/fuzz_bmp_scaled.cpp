// Differential libFuzzer target for the BMP reader's sampled decode: on every
// input, decoding straight into a tile must give exactly the whole decode
// stretched into that tile by the canvas (nearest-neighbour at pixel
// centres), pixel for pixel, or fail with the very same error text.
#include "codec/bmp.h"
#include "codec/errors.h"
#include "outcome.h"
#include "graphics/graphics.h"

#include <QSize>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// As in fuzz_bmp: pictures up to 1 megapixel keep each run fast.
constexpr qint64 kFuzzMaxPixels = qint64(1) << 20;

// The avatar tile at scales 1 and 3, and shapes that enlarge or squeeze.
constexpr QSize kTiles[] = {{47, 47}, {141, 141}, {5, 3}, {3, 200}};

using fuzz::Outcome;
using fuzz::outcomeOf;

// The whole decode stretched into a white tile of `size`.
QImage stretched(const QImage &whole, QSize size)
{
    const platform::Bitmap source = platform::Bitmap::fromImage(whole);
    platform::Bitmap tile;
    tile.setWidth(size.width());
    tile.setHeight(size.height());
    tile.canvas().stretchDraw(platform::Rect{0, 0, size.width(), size.height()}, source);
    return tile.image();
}

// The sampled tile as the card shows it: white where there is no picture.
QImage shown(const QImage &sampled, QSize size)
{
    if (!sampled.isNull())
        return sampled;
    QImage white(size, QImage::Format_RGB32);
    white.fill(0xffffffff);
    return white;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const Outcome whole = outcomeOf([&] { return platform::decodeBmp(bytes, kFuzzMaxPixels); });
    for (const QSize tile : kTiles) {
        const Outcome sampled =
            outcomeOf([&] { return platform::decodeBmpScaled(bytes, tile, kFuzzMaxPixels); });
        if (sampled.error != whole.error)
            std::abort();
        if (whole.error)
            continue;
        const QImage want = stretched(whole.image, tile);
        const QImage have = shown(sampled.image, tile);
        if (have.format() != QImage::Format_RGB32 || have.size() != tile || have != want)
            std::abort();
    }
    return 0;
}
