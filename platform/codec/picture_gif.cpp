// GIF through giflib: the first frame, a line at a time, laid where it
// stands on the logical screen; the rest of the screen, and the frame's
// transparent colour, show the background. LZW of minimum code sizes 9 to
// 11, which giflib refuses, is decoded here.

#include "picture_decode.h"
#include "picture_format.h"
#include "picture_library.h"

#include "codec/errors.h"

#include <gif_lib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace platform::picture {

namespace {

// giflib, opened on the first GIF picture (picture_library.h), so that a
// card whose avatar is of another format does not map it.
#define VELLORA_GIF_FUNCTIONS(X)                                                                    \
    X(DGifOpen) X(DGifCloseFile) X(DGifGetRecordType) X(DGifGetExtension) X(DGifGetExtensionNext) \
    X(DGifGetImageDesc) X(DGifGetLine)
VELLORA_LIBRARY(Giflib, "libgif.so.7", VELLORA_GIF_FUNCTIONS)

const Giflib &giflib() { return Giflib::get(); }

} // namespace

namespace {

// Draws a GIF's first frame into a tile, pulling the file through giflib by way of a read
// callback. decodeGif walks the records up to the first image descriptor, noting the transparent
// index on the way, begins the tile at the logical screen's size, then turns each line of colour
// indices into RGBA and passes on the part that lies on the screen. The GifInput carries the read
// position between callbacks and has to outlive the giflib handle, which holds a pointer to it.
struct GifInput {
    const Bytes *bytes;
    u64 position = 0;
};

int onRead(GifFileType *gif, GifByteType *into, int count)
{
    auto *input = static_cast<GifInput *>(gif->UserData);
    u64 got = 0;
    // An exception must not unwind through giflib's C frames, so a failed read becomes a count of
    // 0, which giflib sees as a short read and turns into an error of its own.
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
            giflib().DGifCloseFile(gif, &error);
    }
};

[[noreturn]] void fail(int error)
{
    throw error == D_GIF_ERR_NOT_ENOUGH_MEM ? outOfResources() : invalidBitmap();
}

// The LZW data of a frame whose minimum code size is 9 to 11 bits (codes of
// up to 12), which giflib refuses and other readers take: its sub-blocks
// from `at` on, decoded here a line at a time. Damage (a code not yet
// defined, data that ends before the frame) is "Bitmap image is not valid".
class WideLzw {
public:
    WideLzw(const Bytes &bytes, u64 at, int codeSize)
        : in_(bytes, at), codeSize_(codeSize), clear_(1 << codeSize)
    {
        reset();
    }

    void line(std::uint16_t *out, int count)
    {
        for (int i = 0; i < count; ++i) {
            while (stack_.empty())
                step();
            out[i] = stack_.back();
            stack_.pop_back();
        }
    }

    // After the last line: the rest of the data, to its closing sub-block.
    void finish()
    {
        if (blockLeft_ > 0 && !in_.skip(u64(blockLeft_)))
            throw invalidBitmap();
        for (int size = 0; (size = in_.next()) != 0;)
            if (size < 0 || !in_.skip(u64(size)))
                throw invalidBitmap();
    }

private:
    void reset()
    {
        next_ = clear_ + 2;
        width_ = codeSize_ + 1;
        previous_ = -1;
    }

    int code()
    {
        while (count_ < width_) {
            if (blockLeft_ == 0) {
                blockLeft_ = in_.next();
                if (blockLeft_ <= 0) // the data ends before the frame
                    throw invalidBitmap();
            }
            const int byte = in_.next();
            if (byte < 0)
                throw invalidBitmap();
            --blockLeft_;
            bits_ |= std::uint32_t(byte) << count_;
            count_ += 8;
        }
        const int c = int(bits_ & ((1u << width_) - 1));
        bits_ >>= width_;
        count_ -= width_;
        return c;
    }

    // Decodes one code onto the stack (nothing for a clear code).
    void step()
    {
        int c = code();
        if (c == clear_) {
            reset();
            return;
        }
        if (c == clear_ + 1 || (previous_ < 0 && c > clear_) || c > next_)
            throw invalidBitmap(); // the end before the frame's last pixel, or an undefined code
        if (previous_ < 0) {
            stack_.push_back(std::uint16_t(c));
            previous_ = first_ = c;
            return;
        }
        const int read = c;
        if (c == next_) { // the code being defined: the previous string and its own first
            stack_.push_back(std::uint16_t(first_));
            c = previous_;
        }
        while (c > clear_) {
            stack_.push_back(suffix_[std::size_t(c)]);
            c = prefix_[std::size_t(c)];
        }
        first_ = c;
        stack_.push_back(std::uint16_t(c));
        if (next_ < 4096) {
            prefix_[std::size_t(next_)] = std::uint16_t(previous_);
            suffix_[std::size_t(next_)] = std::uint16_t(first_);
            if (++next_ == 1 << width_ && width_ < 12)
                ++width_;
        }
        previous_ = read;
    }

    Scanner in_;
    int codeSize_, clear_;
    int next_ = 0, width_ = 0, previous_ = -1, first_ = 0;
    int blockLeft_ = 0;
    std::uint32_t bits_ = 0;
    int count_ = 0;
    std::vector<std::uint16_t> prefix_ = std::vector<std::uint16_t>(4096), suffix_ = std::vector<std::uint16_t>(4096);
    std::vector<std::uint16_t> stack_;
};

} // namespace

static void decodeGif(const Bytes &bytes, Tile &tile)
{
    GifInput input{&bytes};
    int error = 0;
    GifGuard guard;
    guard.gif = giflib().DGifOpen(&input, onRead, &error);
    if (guard.gif == nullptr)
        fail(error);
    GifFileType *gif = guard.gif;
    if (std::int64_t(gif->SWidth) * gif->SHeight > tile.maxPixels())
        throw outOfResources();

    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (giflib().DGifGetRecordType(gif, &record) != GIF_OK)
            fail(gif->Error);
        if (record == TERMINATE_RECORD_TYPE)
            throw invalidBitmap(); // no frame at all
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType *block = nullptr;
            if (giflib().DGifGetExtension(gif, &code, &block) != GIF_OK)
                fail(gif->Error);
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4)
                transparent = (block[1] & 1) != 0 ? block[4] : -1;
            while (block != nullptr)
                if (giflib().DGifGetExtensionNext(gif, &block) != GIF_OK)
                    fail(gif->Error);
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE)
            break;
    }
    // giflib reads the descriptor and the colour table, then refuses a
    // minimum code size above 8 just after reading it.
    std::unique_ptr<WideLzw> wide;
    if (giflib().DGifGetImageDesc(gif) != GIF_OK) {
        unsigned char codeSize = 0;
        if (gif->Error != D_GIF_ERR_READ_FAILED || gif->Image.Width <= 0 || input.position == 0 ||
            bytes.read(input.position - 1, 1, &codeSize) != 1 || codeSize < 9 || codeSize > 11)
            fail(gif->Error);
        wide = std::make_unique<WideLzw>(bytes, input.position, codeSize);
    }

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
    if (std::int64_t(frame.Width) * frame.Height > tile.maxPixels())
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
    std::vector<GifPixelType> narrow(std::size_t(frame.Width));
    std::vector<std::uint16_t> line(std::size_t(frame.Width));
    std::vector<unsigned char> rgba(std::size_t(frame.Width) * 4);
    // An interlaced frame's lines come in four passes.
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = frame.Interlace ? kStart[pass] : 0, step = frame.Interlace ? kStep[pass] : 1;
        for (int r = start; r < frame.Height; r += step) {
            if (wide != nullptr) {
                wide->line(line.data(), frame.Width);
            } else {
                if (giflib().DGifGetLine(gif, narrow.data(), frame.Width) != GIF_OK)
                    fail(gif->Error);
                std::copy(narrow.begin(), narrow.end(), line.begin());
            }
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
    if (wide != nullptr)
        wide->finish();
}

// --- The record ---

extern const Format kGifFormat{
    "GIF", "*.GIF",
    [](std::string_view head) { return startsWith(head, "GIF87a", 6) || startsWith(head, "GIF89a", 6); },
    decodeGif};

} // namespace platform::picture
