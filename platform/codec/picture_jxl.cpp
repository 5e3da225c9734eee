// JPEG XL through libjxl: the first frame, its pixels handed over in runs
// as the decoder makes them (8 bits a sample where the picture has no
// more), straight into the tile, in the stored orientation (the tile turns
// it); nothing of the frame is held here. libjxl 0.7 holds the frame
// itself, as floats: about 14 bytes a pixel, however its output is taken.
// It decodes on a few threads of its own, each feeding a part of the tile,
// the parts added up at the end.

#include "picture_decode.h"
#include "picture_format.h"

#include "codec/errors.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include "picture_library.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace platform::picture {

namespace {

#define JXL_FUNCTIONS(X) \
    X(JxlDecoderCreate) \
    X(JxlDecoderDestroy) \
    X(JxlDecoderGetBasicInfo) \
    X(JxlDecoderGetColorAsEncodedProfile) \
    X(JxlDecoderGetColorAsICCProfile) \
    X(JxlDecoderGetICCProfileSize) \
    X(JxlDecoderProcessInput) \
    X(JxlDecoderSetMultithreadedImageOutCallback) \
    X(JxlDecoderSetInput) \
    X(JxlDecoderSetKeepOrientation) \
    X(JxlDecoderSetParallelRunner) \
    X(JxlDecoderSubscribeEvents)

#define JXL_THREAD_FUNCTIONS(X) \
    X(JxlThreadParallelRunner) \
    X(JxlThreadParallelRunnerCreate) \
    X(JxlThreadParallelRunnerDestroy)

VELLORA_LIBRARY(Jxl, "libjxl.so.0.7", JXL_FUNCTIONS)
VELLORA_LIBRARY(JxlThreads, "libjxl_threads.so.0.7", JXL_THREAD_FUNCTIONS)

const Jxl &api() { return Jxl::get(); }

// The most threads one picture is decoded on: a 24-megapixel frame then
// takes a quarter of the time; more add memory and little speed, and
// cards read in batches already run one per core.
constexpr std::size_t kMostThreads = 4;


// unique_ptr calls this only for a decoder that was created, so the library is already loaded by
// then and api() cannot throw here.
struct DecoderDeleter {
    void operator()(JxlDecoder *d) const { api().JxlDecoderDestroy(d); }
};

struct RunnerDeleter {
    void operator()(void *runner) const { JxlThreads::get().JxlThreadParallelRunnerDestroy(runner); }
};

// The tile's parts, one for each of libjxl's threads.
struct Output {
    Tile *tile;
    std::vector<std::unique_ptr<Tile>> parts;
    std::atomic<bool> failed = false;
};

void *onStart(void *opaque, size_t threads, size_t)
{
    auto *out = static_cast<Output *>(opaque);
    try {
        out->parts.clear();
        for (size_t i = 0; i < threads; ++i)
            out->parts.push_back(out->tile->part());
    } catch (...) {
        out->parts.clear();
        out->failed = true;
    }
    return out;
}

void onPixels(void *opaque, size_t thread, size_t x, size_t y, size_t count, const void *pixels)
{
    auto *out = static_cast<Output *>(opaque);
    if (out->failed || thread >= out->parts.size())
        return;
    try {
        out->parts[thread]->addRow(int(y), pixels, int(x), 1, int(count));
    } catch (...) {
        out->failed = true;
    }
}

void onEnd(void *) {}

// Whether libjxl gives the samples in sRGB (or grey on sRGB's curve), which
// the tile takes as they are.
bool isSrgb(JxlDecoder *dec, const JxlPixelFormat &format)
{
    JxlColorEncoding encoding;
    if (api().JxlDecoderGetColorAsEncodedProfile(dec, &format, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) !=
        JXL_DEC_SUCCESS)
        return false;
    const bool srgbCurve = encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
                           encoding.white_point == JXL_WHITE_POINT_D65;
    if (encoding.color_space == JXL_COLOR_SPACE_GRAY)
        return srgbCurve;
    return encoding.color_space == JXL_COLOR_SPACE_RGB && srgbCurve && encoding.primaries == JXL_PRIMARIES_SRGB;
}

} // namespace

static void decodeJxl(const Bytes &bytes, Tile &tile)
{
    const std::string_view file = bytes.whole();
    // The threads outlive the decoder that uses them.
    const JxlThreads &threads = JxlThreads::get();
    const std::unique_ptr<void, RunnerDeleter> runner(threads.JxlThreadParallelRunnerCreate(
        nullptr, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads)));
    if (runner == nullptr)
        throw outOfResources();
    const std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(api().JxlDecoderCreate(nullptr));
    if (decoder == nullptr)
        throw outOfResources();
    JxlDecoder *dec = decoder.get();
    if (api().JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) !=
            JXL_DEC_SUCCESS ||
        api().JxlDecoderSetKeepOrientation(dec, JXL_TRUE) != JXL_DEC_SUCCESS ||
        api().JxlDecoderSetInput(dec, reinterpret_cast<const uint8_t *>(file.data()), std::size_t(file.size())) !=
            JXL_DEC_SUCCESS)
        throw invalidBitmap();
    if (api().JxlDecoderSetParallelRunner(dec, threads.JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS)
        throw outOfResources();
    // The input is not closed: a cut file then asks for more, which is
    // refused here, where a closed input makes libjxl complain on standard
    // error first.

    Layout layout;
    JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    Output output;
    output.tile = &tile;
    for (;;) {
        const JxlDecoderStatus status = api().JxlDecoderProcessInput(dec);
        switch (status) {
        case JXL_DEC_BASIC_INFO: {
            JxlBasicInfo info;
            if (api().JxlDecoderGetBasicInfo(dec, &info) != JXL_DEC_SUCCESS || info.xsize == 0 || info.ysize == 0)
                throw invalidBitmap();
            if (std::int64_t(info.xsize) * std::int64_t(info.ysize) > tile.maxPixels() ||
                u64(info.xsize) * u64(info.ysize) * 16 > kMostLibraryBytes)
                throw outOfResources();
            layout.width = int(info.xsize);
            layout.height = int(info.ysize);
            layout.orientation = int(info.orientation);
            const bool alpha = info.alpha_bits > 0;
            const bool grey = info.num_color_channels == 1;
            layout.samples = grey ? (alpha ? Samples::GreyAlpha : Samples::Grey) : (alpha ? Samples::Rgba : Samples::Rgb);
            layout.bits = info.bits_per_sample > 8 ? 16 : 8;
            format.num_channels = std::uint32_t(channelsOf(layout.samples));
            format.data_type = layout.bits == 16 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
            break;
        }
        case JXL_DEC_COLOR_ENCODING: {
            std::size_t size = 0;
            if (!isSrgb(dec, format) && api().JxlDecoderGetICCProfileSize(dec, &format, JXL_COLOR_PROFILE_TARGET_DATA, &size) == JXL_DEC_SUCCESS &&
                size > 0) {
                std::string icc(size, '\0');
                if (api().JxlDecoderGetColorAsICCProfile(dec, &format, JXL_COLOR_PROFILE_TARGET_DATA,
                                                   reinterpret_cast<uint8_t *>(icc.data()), size) == JXL_DEC_SUCCESS)
                    layout.icc = icc;
            }
            tile.begin(layout);
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
            if (api().JxlDecoderSetMultithreadedImageOutCallback(dec, &format, onStart, onPixels, onEnd,
                                                                  &output) != JXL_DEC_SUCCESS)
                throw invalidBitmap();
            break;
        case JXL_DEC_FULL_IMAGE:
            if (output.failed)
                throw invalidBitmap();
            for (const std::unique_ptr<Tile> &part : output.parts)
                tile.absorb(*part);
            return; // the first frame is the picture
        default: // an error, or input that ends first
            throw invalidBitmap();
        }
    }
}

// --- The record ---

// A bare codestream, or the container's signature box.
extern const Format kJxlFormat{"JPEG XL", "*.JXL",
                               [](std::string_view head) {
                                   return startsWith(head, "\xff\x0a", 2) ||
                                          startsWith(head, "\0\0\0\x0cJXL \r\n\x87\n", 12);
                               },
                               decodeJxl, "jxl"};

} // namespace platform::picture
