// HEIC and AVIF through libheif: the primary picture, or the smallest of
// its thumbnails that still covers the tile, decoded to RGB by libheif
// with its rotation (irot) and mirroring (imir) applied.

#include "picture_decode.h"
#include "picture_format.h"

#include "codec/errors.h"

#include <libheif/heif.h>

#include "picture_library.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::picture {

namespace {

// Decodes a HEIF picture into a tile through libheif, whose functions are reached by way of api()
// and are named in this list. decodeHeif opens the file, picks the primary picture or a thumbnail,
// fixes the layout from the picked handle, has libheif decode to interleaved RGB or RGBA, and
// passes the rows on, widening deep samples to 16 bits. Each libheif object goes into a unique_ptr
// as soon as it is obtained, so the throws along the way release it, and check() turns libheif's
// error codes into the codec's exceptions.
#define HEIF_FUNCTIONS(X) \
    X(heif_context_alloc) \
    X(heif_context_free) \
    X(heif_context_get_primary_image_handle) \
    X(heif_context_read_from_memory_without_copy) \
    X(heif_decode_image) \
    X(heif_decoding_options_alloc) \
    X(heif_decoding_options_free) \
    X(heif_image_get_bits_per_pixel_range) \
    X(heif_image_get_height) \
    X(heif_image_get_plane_readonly) \
    X(heif_image_get_width) \
    X(heif_image_handle_get_color_profile_type) \
    X(heif_image_handle_get_height) \
    X(heif_image_handle_get_luma_bits_per_pixel) \
    X(heif_image_handle_get_number_of_thumbnails) \
    X(heif_image_handle_get_list_of_thumbnail_IDs) \
    X(heif_image_handle_get_raw_color_profile) \
    X(heif_image_handle_get_raw_color_profile_size) \
    X(heif_image_handle_get_thumbnail) \
    X(heif_image_handle_get_width) \
    X(heif_image_handle_has_alpha_channel) \
    X(heif_image_handle_release) \
    X(heif_image_release)

VELLORA_LIBRARY(Heif, "libheif.so.1", HEIF_FUNCTIONS)

const Heif &api() { return Heif::get(); }


struct ContextDeleter {
    void operator()(heif_context *c) const { api().heif_context_free(c); }
};
struct HandleDeleter {
    void operator()(heif_image_handle *h) const { api().heif_image_handle_release(h); }
};
struct ImageDeleter {
    void operator()(heif_image *i) const { api().heif_image_release(i); }
};
struct OptionsDeleter {
    void operator()(heif_decoding_options *o) const { api().heif_decoding_options_free(o); }
};
using Handle = std::unique_ptr<heif_image_handle, HandleDeleter>;

// Only a failed allocation counts as a lack of resources; every other libheif error is put down to
// the picture.
void check(const heif_error &error)
{
    if (error.code == heif_error_Ok)
        return;
    if (error.code == heif_error_Memory_allocation_error)
        throw outOfResources();
    throw invalidBitmap();
}

} // namespace

static void decodeHeif(const Bytes &bytes, Tile &tile)
{
    const std::string_view file = bytes.whole();
    const std::unique_ptr<heif_context, ContextDeleter> context(api().heif_context_alloc());
    if (context == nullptr)
        throw outOfResources();
    check(api().heif_context_read_from_memory_without_copy(context.get(), file.data(), std::size_t(file.size()),
                                                      nullptr));
    heif_image_handle *raw = nullptr;
    const heif_error opening = api().heif_context_get_primary_image_handle(context.get(), &raw);
    Handle primary(raw);
    check(opening);
    const std::int64_t width = api().heif_image_handle_get_width(primary.get());
    const std::int64_t height = api().heif_image_handle_get_height(primary.get());
    if (width <= 0 || height <= 0)
        throw invalidBitmap();

    // The smallest thumbnail at least as large as the tile each way.
    Handle chosen;
    const int thumbnails = api().heif_image_handle_get_number_of_thumbnails(primary.get());
    if (thumbnails > 0) {
        std::vector<heif_item_id> ids(static_cast<std::size_t>(thumbnails));
        api().heif_image_handle_get_list_of_thumbnail_IDs(primary.get(), ids.data(), thumbnails);
        for (const heif_item_id id : ids) {
            heif_image_handle *thumb = nullptr;
            const bool found =
                api().heif_image_handle_get_thumbnail(primary.get(), id, &thumb).code == heif_error_Ok;
            Handle candidate(thumb);
            if (!found)
                continue;
            const int w = api().heif_image_handle_get_width(thumb), h = api().heif_image_handle_get_height(thumb);
            if (w < tile.size().width || h < tile.size().height)
                continue;
            if (chosen == nullptr || std::int64_t(w) * h < std::int64_t(api().heif_image_handle_get_width(chosen.get())) *
                                                         api().heif_image_handle_get_height(chosen.get()))
                chosen = std::move(candidate);
        }
    }
    heif_image_handle *handle = chosen != nullptr ? chosen.get() : primary.get();
    Layout layout;
    layout.width = api().heif_image_handle_get_width(handle);
    layout.height = api().heif_image_handle_get_height(handle);
    // libheif holds the whole picture, in its own planes and ours: up to
    // 16 bytes a pixel.
    if (std::int64_t(layout.width) * layout.height > tile.maxPixels() ||
        u64(layout.width) * u64(layout.height) * 16 > kMostLibraryBytes)
        throw outOfResources();
    const bool alpha = api().heif_image_handle_has_alpha_channel(handle) != 0;
    const int bits = api().heif_image_handle_get_luma_bits_per_pixel(handle);
    const bool wide = bits > 8;
    layout.samples = alpha ? Samples::Rgba : Samples::Rgb;
    layout.bits = wide ? 16 : 8;
    const heif_color_profile_type profile = api().heif_image_handle_get_color_profile_type(primary.get());
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
        std::string icc(api().heif_image_handle_get_raw_color_profile_size(primary.get()), '\0');
        if (!icc.empty() && api().heif_image_handle_get_raw_color_profile(primary.get(), icc.data()).code == heif_error_Ok)
            layout.icc = icc;
    }
    tile.begin(layout);

    const heif_chroma chroma = wide ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    // Strict: what a decoder reports of damaged coded data is an error, not
    // a warning beside a picture made of what it could decode. (The HEVC
    // decoder behind libheif reports no such damage: parts of a frame it
    // could not decode are left as they were in memory.)
    const std::unique_ptr<heif_decoding_options, OptionsDeleter> options(
        api().heif_decoding_options_alloc());
    if (options == nullptr)
        throw outOfResources();
    options->strict_decoding = 1;
    heif_image *decoded = nullptr;
    const heif_error decoding =
        api().heif_decode_image(handle, &decoded, heif_colorspace_RGB, chroma, options.get());
    // Held before the error is looked at: a failed decode may still have
    // given a picture.
    const std::unique_ptr<heif_image, ImageDeleter> image(decoded);
    check(decoding);
    int stride = 0;
    const std::uint8_t *plane = api().heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    if (plane == nullptr || api().heif_image_get_width(decoded, heif_channel_interleaved) != layout.width ||
        api().heif_image_get_height(decoded, heif_channel_interleaved) != layout.height)
        throw invalidBitmap();
    const int range = api().heif_image_get_bits_per_pixel_range(decoded, heif_channel_interleaved);
    const int channels = alpha ? 4 : 3;
    std::vector<std::uint16_t> wideRow;
    for (int y = 0; y < layout.height; ++y) {
        const std::uint8_t *line = plane + std::ptrdiff_t(y) * stride;
        if (!wide) {
            tile.addRow(y, line);
            continue;
        }
        // Samples of 10 or 12 bits, little-endian, stretched to 16.
        const unsigned most = (1u << std::clamp(range, 9, 16)) - 1;
        wideRow.resize(std::size_t(layout.width) * std::size_t(channels));
        for (std::size_t i = 0; i < wideRow.size(); ++i) {
            const unsigned v = std::min(most, unsigned(line[2 * i] | line[2 * i + 1] << 8));
            wideRow[i] = std::uint16_t((v * 65535u + most / 2) / most);
        }
        tile.addRow(y, wideRow.data());
    }
}

// --- The record ---

// Whether an ISO media file's type box names a HEIF brand (HEIC, AVIF or
// the general image brand) as its own or among those it is compatible with.
static bool isHeif(std::string_view head)
{
    if (head.size() < 12 || head.substr(4, 4) != "ftyp")
        return false;
    const auto *d = reinterpret_cast<const unsigned char *>(head.data());
    const std::size_t boxSize = std::size_t(d[0]) << 24 | std::size_t(d[1]) << 16 | std::size_t(d[2]) << 8 | d[3];
    static const char *const kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                          "mif1", "msf1", "avif", "avis"};
    const auto named = [&](std::size_t at) {
        for (const char *brand : kBrands)
            if (head.substr(at, 4) == std::string_view(brand, 4))
                return true;
        return false;
    };
    if (named(8))
        return true;
    for (std::size_t at = 16; at + 4 <= std::min(head.size(), boxSize); at += 4)
        if (named(at))
            return true;
    return false;
}

extern const Format kHeifFormat{"HEIC, AVIF", "*.HEIC *.HEIF *.AVIF", isHeif, decodeHeif, "heif"};

} // namespace platform::picture
