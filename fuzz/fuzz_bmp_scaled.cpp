// Differential libFuzzer target for the BMP reader's sampled decode: on every
// input, decoding straight into a tile must give exactly the whole decode
// stretched into that tile by the canvas (nearest-neighbour at pixel
// centres), pixel for pixel, or fail with the very same error text.
#include "codec/bmp.h"
#include "codec/errors.h"
#include "outcome.h"
#include "graphics/graphics.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// As in fuzz_bmp: pictures up to 1 megapixel keep each run fast.
constexpr std::int64_t kFuzzMaxPixels = std::int64_t(1) << 20;

// The avatar tile at scales 1 and 3, and shapes that enlarge or squeeze.
constexpr platform::Size kTiles[] = {{47, 47}, {141, 141}, {5, 3}, {3, 200}};

using fuzz::Outcome;
using fuzz::outcomeOf;

// The whole decode stretched into a white tile of `size`.
platform::Picture stretched(const platform::Picture &whole, platform::Size size)
{
    const platform::Bitmap source = platform::Bitmap::fromPicture(whole);
    platform::Bitmap tile;
    tile.setWidth(size.width);
    tile.setHeight(size.height);
    tile.canvas().stretchDraw(platform::Rect{0, 0, size.width, size.height}, source);
    return tile.takePicture();
}

// The sampled tile as the card shows it: white where there is no picture.
platform::Picture shown(const platform::Picture &sampled, platform::Size size)
{
    if (!sampled.isNull())
        return sampled;
    return platform::Picture(size.width, size.height, 0xffffffffu);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const Outcome whole = outcomeOf([&] { return platform::decodeBmp(bytes, kFuzzMaxPixels); });
    for (const platform::Size tile : kTiles) {
        const Outcome sampled =
            outcomeOf([&] { return platform::decodeBmpScaled(bytes, tile, kFuzzMaxPixels); });
        if (sampled.error != whole.error)
            std::abort();
        if (whole.error)
            continue;
        const platform::Picture want = stretched(whole.image, tile);
        const platform::Picture have = shown(sampled.image, tile);
        if (have.size() != tile || have != want)
            std::abort();
        for (int y = 0; y < have.height(); ++y)
            for (int x = 0; x < have.width(); ++x)
                if (platform::alphaOf(have.pixel(x, y)) != 0xff)
                    std::abort();
    }
    return 0;
}
