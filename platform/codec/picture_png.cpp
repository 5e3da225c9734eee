// PNG through libpng, a row at a time; an interlaced file pass by pass,
// each pass's pixels put where they belong, so no picture is ever held.

#include "picture_decode.h"
#include "picture_format.h"

#include "codec/errors.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace platform::picture {

namespace {

struct PngInput {
    const Bytes *bytes;
    u64 position;
    u64 end;
    bool noMemory = false;
};

[[noreturn]] void onError(png_structp png, png_const_charp message)
{
    auto *input = static_cast<PngInput *>(png_get_error_ptr(png));
    if (std::strstr(message, "memory") != nullptr)
        input->noMemory = true;
    png_longjmp(png, 1);
}

// A checksum that fails, even in a chunk libpng could do without, is
// damage; the other warnings (a profile known to be slightly off, extra
// data after the picture) are not, and are dropped.
void onWarning(png_structp png, png_const_charp message)
{
    if (std::strstr(message, "CRC") != nullptr)
        png_error(png, message);
}

void onRead(png_structp png, png_bytep into, png_size_t count)
{
    auto *input = static_cast<PngInput *>(png_get_io_ptr(png));
    bool whole = false;
    try {
        whole = count <= input->end - input->position &&
                input->bytes->read(input->position, count, into) == count;
    } catch (...) {
        whole = false;
    }
    if (!whole)
        png_error(png, "Read Error");
    input->position += count;
}

// Frees libpng's state however the decode ends.
struct PngGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngGuard() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

} // namespace

Size pngSize(const Bytes &bytes, u64 offset)
{
    unsigned char head[24];
    if (bytes.read(offset, 24, head) != 24 || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0 ||
        std::memcmp(head + 12, "IHDR", 4) != 0)
        return {};
    const auto u32 = [&](int at) {
        return u64(head[at]) << 24 | u64(head[at + 1]) << 16 | u64(head[at + 2]) << 8 | head[at + 3];
    };
    const u64 width = u32(16), height = u32(20);
    if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff)
        return {};
    return Size{int(width), int(height)};
}

void decodePng(const Bytes &bytes, Tile &tile, u64 offset, u64 length)
{
    PngInput input{&bytes, offset, length > bytes.size() - std::min(offset, bytes.size())
                                       ? bytes.size() : offset + length};
    // The picture's own header first: a picture past the limit is refused
    // before libpng allocates anything for it.
    const Size declared = pngSize(bytes, offset);
    if (declared.isEmpty())
        throw invalidBitmap();
    if (std::int64_t(declared.width) * declared.height > tile.maxPixels())
        throw outOfResources();

    PngGuard guard;
    guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input, onError, onWarning);
    if (guard.png == nullptr)
        throw outOfResources();
    guard.info = png_create_info_struct(guard.png);
    if (guard.info == nullptr)
        throw outOfResources();
    png_structp png = guard.png;
    png_infop info = guard.info;

    std::vector<unsigned char> row;
    Layout layout;
    bool interlaced = false;
    if (setjmp(png_jmpbuf(png)))
        throw input.noMemory ? outOfResources() : invalidBitmap();

    png_set_read_fn(png, &input, onRead);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(png, png_alloc_size_t(64) << 20);
    png_read_info(png, info);

    const png_byte type = png_get_color_type(png, info);
    const png_byte depth = png_get_bit_depth(png, info);
    if (type == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png); // at any depth, 16 bits included
    if (depth == 16)
        png_set_swap(png); // native order, as the tile takes it
    interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    png_read_update_info(png, info);

    layout.width = int(png_get_image_width(png, info));
    layout.height = int(png_get_image_height(png, info));
    layout.bits = png_get_bit_depth(png, info);
    switch (png_get_color_type(png, info)) {
    case PNG_COLOR_TYPE_GRAY: layout.samples = Samples::Grey; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: layout.samples = Samples::GreyAlpha; break;
    case PNG_COLOR_TYPE_RGB: layout.samples = Samples::Rgb; break;
    default: layout.samples = Samples::Rgba; break;
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) != 0 && profile != nullptr)
        layout.icc.assign(reinterpret_cast<const char *>(profile), std::size_t(profileSize));
    png_bytep exif = nullptr;
    png_uint_32 exifSize = 0;
    if (png_get_eXIf_1(png, info, &exifSize, &exif) != 0 && exif != nullptr)
        layout.orientation = exifOrientation(std::string_view(reinterpret_cast<const char *>(exif), exifSize));
    tile.begin(layout);

    row.resize(png_get_rowbytes(png, info));
    if (!interlaced) {
        for (int y = 0; y < layout.height; ++y) {
            png_read_row(png, row.data(), nullptr);
            tile.addRow(y, row.data());
        }
    } else {
        // Without libpng's interlace handling each pass's rows come packed:
        // its pixels are every so many columns of every so many rows.
        static const unsigned kFirstColumn[] = {0, 4, 0, 2, 0, 1, 0}, kColumnStep[] = {8, 8, 4, 4, 2, 2, 1};
        static const unsigned kFirstRow[] = {0, 0, 4, 0, 2, 0, 1}, kRowStep[] = {8, 8, 8, 4, 4, 2, 2};
        const auto width = unsigned(layout.width), height = unsigned(layout.height);
        for (int pass = 0; pass < 7; ++pass) {
            const unsigned columns = (width + kColumnStep[pass] - 1 - kFirstColumn[pass]) / kColumnStep[pass];
            const unsigned rows = (height + kRowStep[pass] - 1 - kFirstRow[pass]) / kRowStep[pass];
            if (width <= kFirstColumn[pass] || height <= kFirstRow[pass] || columns == 0 || rows == 0)
                continue; // libpng skips an empty pass
            for (unsigned r = 0; r < rows; ++r) {
                png_read_row(png, row.data(), nullptr);
                tile.addRow(int(kFirstRow[pass] + r * kRowStep[pass]), row.data(), int(kFirstColumn[pass]),
                            int(kColumnStep[pass]), int(columns));
            }
        }
    }
    // The rest of the file, to its end chunk: a cut file or a failing
    // checksum after the pixels is damage too.
    png_read_end(png, nullptr);
}

// --- The record ---

extern const Format kPngFormat{
    "PNG", "*.PNG", [](std::string_view head) { return startsWith(head, "\x89PNG\r\n\x1a\n", 8); },
    [](const Bytes &bytes, Tile &tile) { decodePng(bytes, tile); }};

} // namespace platform::picture
