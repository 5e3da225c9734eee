// WebP through libwebp. The file's chunks (its profile, EXIF, the frames of
// an animation) through the demuxer; the picture decoded by libwebp at the
// tile's size, where it is larger, with its own area-averaging scaler, so
// that what is held is the tile, never the picture.

#include "picture_decode.h"
#include "picture_format.h"
#include "picture_library.h"

#include "codec/errors.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <memory>
#include <string>

namespace platform::picture {

namespace {

// libwebp and libwebpdemux, opened on the first WebP picture
// (picture_library.h), so that a card whose avatar is of another format
// maps neither. The headers' inline wrappers call the functions that take
// the ABI version the program was built with; those are looked up.
#define VELLORA_WEBP_FUNCTIONS(X)                                                                   \
    X(WebPInitDecoderConfigInternal) X(WebPGetFeaturesInternal) X(WebPDecode) X(WebPFreeDecBuffer)
#define VELLORA_WEBP_DEMUX_FUNCTIONS(X)                                                             \
    X(WebPDemuxInternal) X(WebPDemuxDelete) X(WebPDemuxGetI) X(WebPDemuxGetFrame)                 \
    X(WebPDemuxReleaseIterator) X(WebPDemuxGetChunk) X(WebPDemuxReleaseChunkIterator)
VELLORA_LIBRARY(Webp, "libwebp.so.7", VELLORA_WEBP_FUNCTIONS)
VELLORA_LIBRARY(WebpDemux, "libwebpdemux.so.2", VELLORA_WEBP_DEMUX_FUNCTIONS)

const Webp &webp() { return Webp::get(); }
const WebpDemux &webpDemux() { return WebpDemux::get(); }

} // namespace

namespace {

struct DemuxDeleter {
    void operator()(WebPDemuxer *d) const { webpDemux().WebPDemuxDelete(d); }
};

std::string chunk(WebPDemuxer *demux, const char *fourcc)
{
    WebPChunkIterator it;
    std::string data;
    if (webpDemux().WebPDemuxGetChunk(demux, fourcc, 1, &it))
        data.assign(reinterpret_cast<const char *>(it.chunk.bytes), it.chunk.size);
    webpDemux().WebPDemuxReleaseChunkIterator(&it);
    return data;
}

struct OutputGuard {
    WebPDecBuffer *buffer;
    ~OutputGuard() { webp().WebPFreeDecBuffer(buffer); }
};

} // namespace

static void decodeWebp(const Bytes &bytes, Tile &tile)
{
    const std::string_view file = bytes.whole();
    WebPData data{reinterpret_cast<const uint8_t *>(file.data()), std::size_t(file.size())};
    const std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(
        webpDemux().WebPDemuxInternal(&data, 0, nullptr, WEBP_DEMUX_ABI_VERSION));
    if (demux == nullptr)
        throw invalidBitmap();
    const int canvasWidth = int(webpDemux().WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    const int canvasHeight = int(webpDemux().WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
    if (canvasWidth <= 0 || canvasHeight <= 0)
        throw invalidBitmap();
    if (std::int64_t(canvasWidth) * canvasHeight > tile.maxPixels())
        throw outOfResources();

    WebPIterator frame;
    if (!webpDemux().WebPDemuxGetFrame(demux.get(), 1, &frame))
        throw invalidBitmap();
    const WebPData fragment = frame.fragment;
    const int frameX = frame.x_offset, frameY = frame.y_offset;
    const int frameWidth = frame.width, frameHeight = frame.height;
    webpDemux().WebPDemuxReleaseIterator(&frame);

    WebPDecoderConfig config;
    if (!webp().WebPInitDecoderConfigInternal(&config, WEBP_DECODER_ABI_VERSION))
        throw outOfResources();
    if (webp().WebPGetFeaturesInternal(fragment.bytes, fragment.size, &config.input, WEBP_DECODER_ABI_VERSION) !=
        VP8_STATUS_OK)
        throw invalidBitmap();
    if (config.input.width != frameWidth || config.input.height != frameHeight ||
        std::int64_t(frameX) + frameWidth > canvasWidth || std::int64_t(frameY) + frameHeight > canvasHeight)
        throw invalidBitmap();

    Layout layout;
    layout.orientation = exifOrientation(chunk(demux.get(), "EXIF"));
    layout.icc = chunk(demux.get(), "ICCP");
    const bool alpha = config.input.has_alpha != 0 || frameWidth != canvasWidth || frameHeight != canvasHeight;
    layout.samples = alpha ? Samples::Rgba : Samples::Rgb;

    // A frame that fills the canvas is scaled by libwebp to the tile, each
    // way it is larger; the first frame of an animation that does not is
    // decoded as it is and laid where it stands.
    const Size target = tile.storedSize(layout.orientation);
    int width = frameWidth, height = frameHeight;
    if (frameWidth == canvasWidth && frameHeight == canvasHeight &&
        (frameWidth > target.width || frameHeight > target.height)) {
        width = std::min(frameWidth, target.width);
        height = std::min(frameHeight, target.height);
        config.options.use_scaling = 1;
        config.options.scaled_width = width;
        config.options.scaled_height = height;
    }
    layout.width = width == frameWidth ? canvasWidth : width;
    layout.height = height == frameHeight ? canvasHeight : height;
    tile.begin(layout);

    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    OutputGuard guard{&config.output};
    const VP8StatusCode status = webp().WebPDecode(fragment.bytes, fragment.size, &config);
    if (status == VP8_STATUS_OUT_OF_MEMORY)
        throw outOfResources();
    if (status != VP8_STATUS_OK)
        throw invalidBitmap();
    const WebPRGBABuffer &rgba = config.output.u.RGBA;
    const int ox = config.options.use_scaling ? 0 : frameX, oy = config.options.use_scaling ? 0 : frameY;
    for (int y = 0; y < config.output.height; ++y)
        tile.addRow(oy + y, rgba.rgba + std::ptrdiff_t(y) * rgba.stride, ox, 1, config.output.width);
}

// --- The record ---

extern const Format kWebpFormat{
    "WebP", "*.WEBP",
    [](std::string_view head) { return startsWith(head, "RIFF", 4) && startsWith(head, "WEBP", 4, 8); }, decodeWebp};

} // namespace platform::picture
