// GIF through giflib: the first frame, a line at a time, laid where it
// stands on the logical screen; the rest of the screen, and the frame's
// transparent colour, show the background.

#include "picture_decode.h"
#include "picture_format.h"

#include "codec/errors.h"

#include <gif_lib.h>

#include <vector>

namespace platform::picture {

namespace {

struct GifInput {
    const Bytes *bytes;
    u64 position = 0;
};

int onRead(GifFileType *gif, GifByteType *into, int count)
{
    auto *input = static_cast<GifInput *>(gif->UserData);
    u64 got = 0;
    try {
        got = input->bytes->read(input->position, u64(count < 0 ? 0 : count), into);
    } catch (...) {
        return 0;
    }
    input->position += got;
    return int(got);
}

struct GifGuard {
    GifFileType *gif = nullptr;
    ~GifGuard()
    {
        int error = 0;
        if (gif != nullptr)
            DGifCloseFile(gif, &error);
    }
};

[[noreturn]] void fail(int error)
{
    throw error == D_GIF_ERR_NOT_ENOUGH_MEM ? outOfResources() : invalidBitmap();
}

} // namespace

static void decodeGif(const Bytes &bytes, Tile &tile)
{
    GifInput input{&bytes};
    int error = 0;
    GifGuard guard;
    guard.gif = DGifOpen(&input, onRead, &error);
    if (guard.gif == nullptr)
        fail(error);
    GifFileType *gif = guard.gif;
    if (qint64(gif->SWidth) * gif->SHeight > tile.maxPixels())
        throw outOfResources();

    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) != GIF_OK)
            fail(gif->Error);
        if (record == TERMINATE_RECORD_TYPE)
            throw invalidBitmap(); // no frame at all
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType *block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK)
                fail(gif->Error);
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4)
                transparent = (block[1] & 1) != 0 ? block[4] : -1;
            while (block != nullptr)
                if (DGifGetExtensionNext(gif, &block) != GIF_OK)
                    fail(gif->Error);
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE)
            break;
    }
    if (DGifGetImageDesc(gif) != GIF_OK)
        fail(gif->Error);

    const GifImageDesc &frame = gif->Image;
    // Without a colour table of its own or a global one, the table GIF's
    // definition recommends and browsers use: black, then white, then black.
    GifColorType defaultColours[256] = {};
    defaultColours[1] = {255, 255, 255};
    ColorMapObject defaultMap{256, 8, false, defaultColours};
    const ColorMapObject *map = frame.ColorMap != nullptr ? frame.ColorMap
                                : gif->SColorMap != nullptr ? gif->SColorMap : &defaultMap;
    if (frame.Width <= 0 || frame.Height <= 0)
        throw invalidBitmap();
    if (qint64(frame.Width) * frame.Height > tile.maxPixels())
        throw outOfResources();
    // A screen of no size is the frame's own.
    Layout layout;
    layout.width = gif->SWidth > 0 ? gif->SWidth : frame.Left + frame.Width;
    layout.height = gif->SHeight > 0 ? gif->SHeight : frame.Top + frame.Height;
    layout.samples = Samples::Rgba;
    tile.begin(layout);

    // The part of the frame on the screen.
    const int left = std::min(frame.Left, layout.width), top = frame.Top;
    const int shown = std::max(0, std::min(frame.Width, layout.width - left));
    std::vector<GifPixelType> line(std::size_t(frame.Width));
    std::vector<unsigned char> rgba(std::size_t(frame.Width) * 4);
    // An interlaced frame's lines come in four passes.
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = frame.Interlace ? kStart[pass] : 0, step = frame.Interlace ? kStep[pass] : 1;
        for (int r = start; r < frame.Height; r += step) {
            if (DGifGetLine(gif, line.data(), frame.Width) != GIF_OK)
                fail(gif->Error);
            const int y = top + r;
            if (shown == 0 || y >= layout.height)
                continue;
            for (int x = 0; x < shown; ++x) {
                const int index = line[std::size_t(x)];
                unsigned char *p = rgba.data() + 4 * x;
                if (index == transparent) {
                    p[0] = p[1] = p[2] = p[3] = 0;
                } else if (index < map->ColorCount) {
                    p[0] = map->Colors[index].Red;
                    p[1] = map->Colors[index].Green;
                    p[2] = map->Colors[index].Blue;
                    p[3] = 255;
                } else { // past the colour table: black
                    p[0] = p[1] = p[2] = 0;
                    p[3] = 255;
                }
            }
            tile.addRow(y, rgba.data(), left, 1, shown);
        }
    }
}

// --- The record ---

extern const Format kGifFormat{
    "GIF", "*.GIF",
    [](QByteArrayView head) { return startsWith(head, "GIF87a", 6) || startsWith(head, "GIF89a", 6); },
    decodeGif};

} // namespace platform::picture
