// JPEG XL through libjxl: the first frame, its pixels handed over in runs
// as the decoder makes them, straight into the tile, in the stored
// orientation (the tile turns it). libjxl holds the frame itself.

#include "picture_decode.h"
#include "picture_format.h"

#include "codec/errors.h"

#include <jxl/decode.h>

#include "picture_library.h"
#include <memory>
#include <vector>

namespace platform::picture {

namespace {

#define JXL_FUNCTIONS(X) \
    X(JxlDecoderCreate) \
    X(JxlDecoderDestroy) \
    X(JxlDecoderGetBasicInfo) \
    X(JxlDecoderGetColorAsICCProfile) \
    X(JxlDecoderGetICCProfileSize) \
    X(JxlDecoderProcessInput) \
    X(JxlDecoderSetImageOutCallback) \
    X(JxlDecoderSetInput) \
    X(JxlDecoderSetKeepOrientation) \
    X(JxlDecoderSubscribeEvents)

VELLORA_LIBRARY(Jxl, "libjxl.so.0.7", JXL_FUNCTIONS)

const Jxl &api() { return Jxl::get(); }


struct DecoderDeleter {
    void operator()(JxlDecoder *d) const { api().JxlDecoderDestroy(d); }
};

struct Output {
    Tile *tile;
    bool failed = false;
};

void onPixels(void *opaque, size_t x, size_t y, size_t count, const void *pixels)
{
    auto *out = static_cast<Output *>(opaque);
    if (out->failed)
        return;
    try {
        out->tile->addRow(int(y), pixels, int(x), 1, int(count));
    } catch (...) {
        out->failed = true;
    }
}

} // namespace

static void decodeJxl(const Bytes &bytes, Tile &tile)
{
    const QByteArrayView file = bytes.whole();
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
    // The input is not closed: a cut file then asks for more, which is
    // refused here, where a closed input makes libjxl complain on standard
    // error first.

    Layout layout;
    JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    Output output{&tile};
    for (;;) {
        const JxlDecoderStatus status = api().JxlDecoderProcessInput(dec);
        switch (status) {
        case JXL_DEC_BASIC_INFO: {
            JxlBasicInfo info;
            if (api().JxlDecoderGetBasicInfo(dec, &info) != JXL_DEC_SUCCESS || info.xsize == 0 || info.ysize == 0)
                throw invalidBitmap();
            if (qint64(info.xsize) * qint64(info.ysize) > tile.maxPixels() ||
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
            if (api().JxlDecoderGetICCProfileSize(dec, &format, JXL_COLOR_PROFILE_TARGET_DATA, &size) == JXL_DEC_SUCCESS &&
                size > 0) {
                QByteArray icc(qsizetype(size), '\0');
                if (api().JxlDecoderGetColorAsICCProfile(dec, &format, JXL_COLOR_PROFILE_TARGET_DATA,
                                                   reinterpret_cast<uint8_t *>(icc.data()), size) == JXL_DEC_SUCCESS)
                    layout.icc = icc;
            }
            tile.begin(layout);
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
            if (api().JxlDecoderSetImageOutCallback(dec, &format, onPixels, &output) != JXL_DEC_SUCCESS)
                throw invalidBitmap();
            break;
        case JXL_DEC_FULL_IMAGE:
            if (output.failed)
                throw invalidBitmap();
            return; // the first frame is the picture
        default: // an error, or input that ends first
            throw invalidBitmap();
        }
    }
}

// --- The record ---

// A bare codestream, or the container's signature box.
extern const Format kJxlFormat{"JPEG XL", "*.JXL",
                               [](QByteArrayView head) {
                                   return startsWith(head, "\xff\x0a", 2) ||
                                          startsWith(head, "\0\0\0\x0cJXL \r\n\x87\n", 12);
                               },
                               decodeJxl};

} // namespace platform::picture
