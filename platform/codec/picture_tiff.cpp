// TIFF and BigTIFF through libtiff, its first picture: a strip's rows one at
// a time, or a tile at a time, each row piece straight into the tile. Grey,
// palette, RGB and CMYK of unsigned integer samples of 1 to 32 bits are read
// as stored; anything else (planes stored apart, signed samples, CIELab,
// uncompressed YCbCr, old-style JPEG, floats) through libtiff's RGBA
// reader, a strip or tile at a time, in the stored orientation. libtiff's
// errors and warnings go to this reader alone, never to standard error.

#include "picture_decode.h"
#include "picture_format.h"
#include "picture_library.h"

#include "codec/errors.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::picture {

namespace {

// libtiff (with the codecs it links: libwebp, zstd, lzma, Lerc, jbig,
// deflate, libjpeg) is opened on the first TIFF picture (picture_library.h),
// so that a card whose avatar is of another format maps none of it.
#define VELLORA_LIBTIFF_FUNCTIONS(X)                                                                \
    X(TIFFClientOpenExt) X(TIFFClose) X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree)              \
    X(TIFFOpenOptionsSetErrorHandlerExtR) X(TIFFOpenOptionsSetWarningHandlerExtR)                 \
    X(TIFFOpenOptionsSetMaxSingleMemAlloc) X(TIFFGetField) X(TIFFGetFieldDefaulted) X(TIFFSetField) \
    X(TIFFIsTiled) X(TIFFTileSize) X(TIFFTileRowSize) X(TIFFReadTile) X(TIFFScanlineSize)         \
    X(TIFFReadScanline) X(TIFFRGBAImageOK) X(TIFFRGBAImageBegin) X(TIFFRGBAImageGet)              \
    X(TIFFRGBAImageEnd) X(TIFFSetWarningHandler) X(TIFFSetErrorHandler)
VELLORA_LIBRARY(Libtiff, "libtiff.so.6", VELLORA_LIBTIFF_FUNCTIONS)

// The library, opened on the first call (throws "Out of system resources"
// when it cannot be). Its global handlers are silenced as it is opened:
// each picture has handlers of its own, and whatever else libtiff has to
// say would otherwise go to standard error.
const Libtiff &tiff()
{
    static const Libtiff &loaded = []() -> const Libtiff & {
        const Libtiff &library = Libtiff::get();
        library.TIFFSetWarningHandler(nullptr);
        library.TIFFSetErrorHandler(nullptr);
        return library;
    }();
    return loaded;
}

} // namespace


namespace {

// One instance is both the handle of the file callbacks and the user data of the error handler, so
// reads and errors meet in the same state. Once `failed` is set nothing here clears it, so a
// single reported error ends the decode.
struct TiffInput {
    const Bytes *bytes;
    u64 position = 0;
    bool failed = false;
};

// Bytes::read clips at the end of the input, so a short count or 0 is the normal answer there. An
// exception must not unwind through libtiff's C frames, so a throw becomes -1, libtiff's sign of a
// failed read.
tsize_t onRead(thandle_t handle, tdata_t into, tsize_t count)
{
    auto *input = static_cast<TiffInput *>(handle);
    try {
        const u64 got = input->bytes->read(input->position, u64(count), static_cast<unsigned char *>(into));
        input->position += got;
        return tsize_t(got);
    } catch (...) {
        return -1;
    }
}

tsize_t onWrite(thandle_t, tdata_t, tsize_t) { return -1; }

toff_t onSeek(thandle_t handle, toff_t offset, int whence)
{
    auto *input = static_cast<TiffInput *>(handle);
    const u64 base = whence == SEEK_CUR ? input->position : whence == SEEK_END ? input->bytes->size() : 0;
    // Unsigned arithmetic, so a negative offset arrives wrapped and still lands right: base 100
    // with offset -4 gives 96. A position past the end is accepted here, and the next onRead gets
    // 0 bytes.
    input->position = base + offset;
    return input->position;
}

// Nothing to release: the TiffInput is a local of decodeTiff and the Bytes belong to its caller.
int onClose(thandle_t) { return 0; }
toff_t onSize(thandle_t handle) { return static_cast<TiffInput *>(handle)->bytes->size(); }

int onError(TIFF *, void *data, const char *, const char *, va_list)
{
    // The readers test this flag beside libtiff's return values, so a call that reports an error
    // and still returns success is refused too.
    static_cast<TiffInput *>(data)->failed = true;
    return 1; // handled: nothing reaches the global handler
}

// libtiff's own warnings (an unknown tag, a tag of an odd type) say
// nothing of the pixels; what libjpeg says of a JPEG strip (a cut or
// corrupt stream, which it fills in) is damage.
int onWarning(TIFF *, void *data, const char *module, const char *, va_list)
{
    if (module != nullptr && (std::strcmp(module, "JPEGLib") == 0 || std::strcmp(module, "LibJpeg") == 0))
        static_cast<TiffInput *>(data)->failed = true;
    return 1;
}

struct TiffCloser {
    void operator()(TIFF *tif) const { tiff().TIFFClose(tif); }
};

template <typename T>
T field(TIFF *tif, ttag_t tag, T otherwise)
{
    T value = otherwise;
    return tiff().TIFFGetFieldDefaulted(tif, tag, &value) == 1 ? value : otherwise;
}

// How a picture read as stored turns its samples into the tile's.
struct Stored {
    int bits = 8;          // per sample as stored: 1 to 32
    int samplesPerPixel = 1;
    int colourSamples = 1; // 1 grey or palette, 3 RGB, 4 CMYK
    bool alpha = false;    // the sample after the colour is alpha
    bool premultiplied = false;
    bool whiteIsZero = false;
    std::vector<std::uint16_t> palette; // red, green, blue per index, 16 bits

    // Samples of more than 8 bits go to the tile as 16.
    bool wide() const { return bits > 8 || !palette.empty(); }

    // Converts `count` pixels of a stored row into the tile's layout.
    void convert(const unsigned char *in, int count, std::vector<unsigned char> &out) const
    {
        const int outBits = wide() ? 16 : 8;
        const int channels = (palette.empty() ? colourSamples : 3) + (alpha ? 1 : 0);
        out.resize(std::size_t(count) * std::size_t(channels) * std::size_t(outBits / 8));
        // The index-th sample of the row: 8, 16 and 32 bits in native order
        // (libtiff swaps them), other widths packed from the top bit down.
        const auto sample = [&](u64 index) -> std::uint32_t {
            switch (bits) {
            case 8: return in[index];
            case 16: return reinterpret_cast<const std::uint16_t *>(in)[index];
            case 32: return reinterpret_cast<const std::uint32_t *>(in)[index];
            default: break;
            }
            u64 bit = index * u64(bits);
            std::uint32_t v = 0;
            for (int left = bits; left > 0;) {
                const int inByte = 8 - int(bit % 8), take = std::min(left, inByte);
                v = v << take | (unsigned(in[bit / 8]) >> (inByte - take) & ((1u << take) - 1));
                bit += u64(take);
                left -= take;
            }
            return v;
        };
        const u64 most = (u64(1) << bits) - 1;
        const auto to16 = [&](u64 v) { return std::uint16_t(bits == 16 ? v : (v * 65535 + most / 2) / most); };
        const auto to8 = [&](u64 v) { return std::uint8_t(bits == 8 ? v : v * 255 / most); };
        auto *out8 = out.data();
        auto *out16 = reinterpret_cast<std::uint16_t *>(out.data());
        std::size_t o = 0;
        for (int x = 0; x < count; ++x) {
            const u64 first = u64(x) * u64(samplesPerPixel);
            const u64 a = alpha ? sample(first + u64(colourSamples)) : most;
            for (int c = 0; c < (palette.empty() ? colourSamples : 1); ++c) {
                u64 v = sample(first + u64(c));
                if (!palette.empty()) {
                    const std::size_t i = std::min<std::size_t>(v, palette.size() / 3 - 1);
                    out16[o++] = palette[3 * i];
                    out16[o++] = palette[3 * i + 1];
                    out16[o++] = palette[3 * i + 2];
                    continue;
                }
                if (whiteIsZero)
                    v = most - v;
                if (premultiplied) {
                    __extension__ typedef unsigned __int128 u128; // 32-bit samples squared
                    v = a == 0 ? 0 : u64(std::min<u128>(most, (u128(v) * most + a / 2) / a));
                }
                if (outBits == 16)
                    out16[o++] = to16(v);
                else
                    out8[o++] = to8(v);
            }
            if (alpha) {
                if (outBits == 16)
                    out16[o++] = to16(a);
                else
                    out8[o++] = to8(a);
            }
        }
    }
};

// Whether the picture is read as stored, and how; false for libtiff's RGBA
// reader.
bool storedLayout(TIFF *tif, Stored &stored, Layout &layout)
{
    const auto photometric = field<std::uint16_t>(tif, TIFFTAG_PHOTOMETRIC, 0xffff);
    const auto planar = field<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const auto format = field<std::uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const auto compression = field<std::uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    stored.bits = field<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    stored.samplesPerPixel = field<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    std::uint16_t extraCount = 0;
    std::uint16_t *extra = nullptr;
    tiff().TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    if (format != SAMPLEFORMAT_UINT || (planar != PLANARCONFIG_CONTIG && stored.samplesPerPixel > 1))
        return false;
    int colour = 0;
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: stored.whiteIsZero = true; [[fallthrough]];
    case PHOTOMETRIC_MINISBLACK: colour = 1; break;
    case PHOTOMETRIC_PALETTE: colour = 1; break;
    case PHOTOMETRIC_RGB: colour = 3; break;
    case PHOTOMETRIC_SEPARATED:
        if (field<std::uint16_t>(tif, TIFFTAG_INKSET, INKSET_CMYK) != INKSET_CMYK)
            return false;
        colour = 4;
        break;
    case PHOTOMETRIC_YCBCR:
        if (compression != COMPRESSION_JPEG)
            return false;
        // libtiff's JPEG codec gives RGB when asked.
        tiff().TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        colour = 3;
        break;
    default: return false;
    }
    // Any width of integer samples; a JPEG-coded strip is 8 bits.
    if (stored.bits < 1 || stored.bits > 32 || (compression == COMPRESSION_JPEG && stored.bits != 8) ||
        stored.samplesPerPixel < colour)
        return false;
    stored.colourSamples = colour;
    if (colour != 4 && stored.samplesPerPixel > colour && extraCount > 0 && extra != nullptr &&
        (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA)) {
        stored.alpha = true;
        stored.premultiplied = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (photometric == PHOTOMETRIC_PALETTE) {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (tiff().TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || stored.bits > 8)
            return false;
        const std::size_t entries = std::size_t(1) << stored.bits;
        // Some writers store 8-bit values in the 16-bit table.
        bool narrow = true;
        for (std::size_t i = 0; i < entries; ++i)
            narrow = narrow && red[i] < 256 && green[i] < 256 && blue[i] < 256;
        for (std::size_t i = 0; i < entries; ++i)
            for (const std::uint16_t *table : {red, green, blue})
                stored.palette.push_back(narrow ? std::uint16_t(table[i] * 257) : table[i]);
    }
    layout.bits = stored.wide() ? 16 : 8;
    if (!stored.palette.empty())
        layout.samples = stored.alpha ? Samples::Rgba : Samples::Rgb;
    else if (colour == 1)
        layout.samples = stored.alpha ? Samples::GreyAlpha : Samples::Grey;
    else if (colour == 3)
        layout.samples = stored.alpha ? Samples::Rgba : Samples::Rgb;
    else
        layout.samples = Samples::Cmyk;
    return true;
}

void readStored(TIFF *tif, const TiffInput &input, const Stored &stored, const Layout &layout, Tile &tile)
{
    std::vector<unsigned char> converted;
    if (tiff().TIFFIsTiled(tif)) {
        const auto tileWidth = field<std::uint32_t>(tif, TIFFTAG_TILEWIDTH, 0);
        const auto tileHeight = field<std::uint32_t>(tif, TIFFTAG_TILELENGTH, 0);
        const tmsize_t tileBytes = tiff().TIFFTileSize(tif);
        if (tileWidth == 0 || tileHeight == 0 || tileBytes <= 0)
            throw invalidBitmap();
        std::vector<unsigned char> piece(static_cast<std::size_t>(tileBytes));
        const tmsize_t rowBytes = tiff().TIFFTileRowSize(tif);
        for (std::uint32_t ty = 0; ty < std::uint32_t(layout.height); ty += tileHeight) {
            for (std::uint32_t tx = 0; tx < std::uint32_t(layout.width); tx += tileWidth) {
                if (tiff().TIFFReadTile(tif, piece.data(), tx, ty, 0, 0) < 0 || input.failed)
                    throw invalidBitmap();
                const int count = int(std::min(tileWidth, std::uint32_t(layout.width) - tx));
                for (std::uint32_t r = 0; r < tileHeight && ty + r < std::uint32_t(layout.height); ++r) {
                    stored.convert(piece.data() + std::size_t(r) * std::size_t(rowBytes), count, converted);
                    tile.addRow(int(ty + r), converted.data(), int(tx), 1, count);
                }
            }
        }
        return;
    }
    const tmsize_t rowBytes = tiff().TIFFScanlineSize(tif);
    if (rowBytes <= 0)
        throw invalidBitmap();
    std::vector<unsigned char> row(static_cast<std::size_t>(rowBytes));
    for (int y = 0; y < layout.height; ++y) {
        if (tiff().TIFFReadScanline(tif, row.data(), std::uint32_t(y), 0) < 0 || input.failed)
            throw invalidBitmap();
        stored.convert(row.data(), layout.width, converted);
        tile.addRow(y, converted.data());
    }
}

// libtiff's RGBA reader, a band of rows at a time: its pixels come
// premultiplied by alpha, and are divided back for the tile.
void readRgba(TIFF *tif, const TiffInput &input, Layout layout, Tile &tile)
{
    char message[1024] = "";
    TIFFRGBAImage image;
    if (!tiff().TIFFRGBAImageOK(tif, message) || !tiff().TIFFRGBAImageBegin(&image, tif, 0, message))
        throw invalidBitmap();
    struct End {
        TIFFRGBAImage *image;
        ~End() { tiff().TIFFRGBAImageEnd(image); }
    } end{&image};
    image.req_orientation = image.orientation; // rows as stored; the tile turns them
    layout.samples = Samples::Rgba;
    layout.bits = 8;
    layout.icc.clear(); // the RGBA reader has already made RGB of it
    tile.begin(layout);
    std::uint32_t band = tiff().TIFFIsTiled(tif) ? field<std::uint32_t>(tif, TIFFTAG_TILELENGTH, 1)
                                          : field<std::uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, 1);
    band = std::clamp<std::uint32_t>(band, 1, std::uint32_t(layout.height));
    if (u64(band) * u64(layout.width) * 4 > kMostLibraryBytes)
        throw outOfResources();
    std::vector<std::uint32_t> raster(std::size_t(band) * std::size_t(layout.width));
    std::vector<unsigned char> rgba(std::size_t(layout.width) * 4);
    for (std::uint32_t y0 = 0; y0 < std::uint32_t(layout.height); y0 += band) {
        const std::uint32_t rows = std::min(band, std::uint32_t(layout.height) - y0);
        image.row_offset = int(y0);
        image.col_offset = 0;
        if (!tiff().TIFFRGBAImageGet(&image, raster.data(), std::uint32_t(layout.width), rows) || input.failed)
            throw invalidBitmap();
        // Asked for the picture's own orientation, libtiff flips nothing:
        // the raster's rows are the stored rows, top first.
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint32_t *in = raster.data() + std::size_t(r) * std::size_t(layout.width);
            for (int x = 0; x < layout.width; ++x) {
                const std::uint32_t p = in[x];
                const unsigned a = TIFFGetA(p);
                const auto un = [&](unsigned v) { return a == 0 ? 0u : std::min(255u, (v * 255 + a / 2) / a); };
                unsigned char *o = rgba.data() + 4 * x;
                o[0] = std::uint8_t(un(TIFFGetR(p)));
                o[1] = std::uint8_t(un(TIFFGetG(p)));
                o[2] = std::uint8_t(un(TIFFGetB(p)));
                o[3] = std::uint8_t(a);
            }
            tile.addRow(int(y0 + r), rgba.data());
        }
    }
}

} // namespace

static void decodeTiff(const Bytes &bytes, Tile &tile)
{
    TiffInput input{&bytes};
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions *)> options(tiff().TIFFOpenOptionsAlloc(),
                                                                                tiff().TIFFOpenOptionsFree);
    if (options == nullptr)
        throw outOfResources();
    tiff().TIFFOpenOptionsSetErrorHandlerExtR(options.get(), onError, &input);
    tiff().TIFFOpenOptionsSetWarningHandlerExtR(options.get(), onWarning, &input);
    tiff().TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(kMostLibraryBytes));
    // "m": no memory mapping, reads go through the callbacks.
    const std::unique_ptr<TIFF, TiffCloser> tif(tiff().TIFFClientOpenExt("picture", "rm", &input, onRead, onWrite, onSeek,
                                                                  onClose, onSize, nullptr, nullptr,
                                                                  options.get()));
    if (tif == nullptr || input.failed)
        throw invalidBitmap();
    Layout layout;
    std::uint32_t width = 0, height = 0;
    if (tiff().TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        tiff().TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) != 1 || width == 0 || height == 0 ||
        width > 0x7fffffff || height > 0x7fffffff)
        throw invalidBitmap();
    if (std::int64_t(width) * std::int64_t(height) > tile.maxPixels())
        throw outOfResources();
    layout.width = int(width);
    layout.height = int(height);
    layout.orientation = field<std::uint16_t>(tif.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    std::uint32_t profileSize = 0;
    void *profile = nullptr;
    if (tiff().TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &profileSize, &profile) == 1 && profile != nullptr)
        layout.icc.assign(static_cast<const char *>(profile), std::size_t(profileSize));
    Stored stored;
    if (storedLayout(tif.get(), stored, layout)) {
        tile.begin(layout);
        readStored(tif.get(), input, stored, layout, tile);
    } else {
        readRgba(tif.get(), input, layout, tile);
    }
}

// --- The record ---

// Classic TIFF ("*", 42) and BigTIFF ("+", 43), either byte order.
extern const Format kTiffFormat{"TIFF", "*.TIF *.TIFF",
                                [](std::string_view head) {
                                    return startsWith(head, "II*\0", 4) || startsWith(head, "MM\0*", 4) ||
                                           startsWith(head, "II+\0", 4) || startsWith(head, "MM\0+", 4);
                                },
                                decodeTiff};

} // namespace platform::picture
