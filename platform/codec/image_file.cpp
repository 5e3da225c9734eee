#include "codec/image_file.h"

#include "codec/bmp.h"
#include "codec/errors.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace platform {

namespace {

// PNG files as the save command writes them: 8-bit RGB, every row unfiltered, deflated at zlib's
// level 1. Measured on cards, this is 4 to 5 times as fast as adaptive
// filtering at the default level, and the files are 10 to 25% smaller: a
// card's flat colours and anti-aliased text repeat best as they stand.
constexpr int kPngLevel = 1;
constexpr std::uint32_t kDotsPerMetre = 3780;
// IDAT chunks are written as their compressed bytes reach this size.
constexpr std::size_t kChunkBytes = std::size_t{1} << 16;

void putU32(unsigned char *p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void writeChunk(ByteSink &sink, const char type[4], const unsigned char *data, std::size_t size)
{
    unsigned char head[8];
    putU32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    if (size > 0)
        crc = crc32(crc, data, static_cast<uInt>(size));
    unsigned char tail[4];
    putU32(tail, static_cast<std::uint32_t>(crc));
    sink.write(reinterpret_cast<const char *>(head), sizeof head);
    if (size > 0)
        sink.write(reinterpret_cast<const char *>(data), size);
    sink.write(reinterpret_cast<const char *>(tail), sizeof tail);
}

// A zlib stream that ends on every path.
class Deflater {
public:
    Deflater()
    {
        const int status = deflateInit2(&stream_, kPngLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        if (status == Z_MEM_ERROR)
            throw outOfResources();
        if (status != Z_OK)
            throw streamWriteError();
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    z_stream *get() { return &stream_; }

private:
    z_stream stream_{};
};

void writePng(const Picture &image, ByteSink &sink)
{
    const int width = image.width();
    const int height = image.height();
    const std::size_t rowBytes = 1 + 3 * std::size_t(width);

    std::vector<unsigned char> row;
    std::vector<unsigned char> out;
    try {
        row.resize(rowBytes);
        out.resize(kChunkBytes);
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }

    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    sink.write(reinterpret_cast<const char *>(signature), sizeof signature);
    unsigned char header[13];
    putU32(header, std::uint32_t(width));
    putU32(header + 4, std::uint32_t(height));
    header[8] = 8;                  // bits per channel
    header[9] = 2;                  // RGB
    header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, no interlace
    writeChunk(sink, "IHDR", header, sizeof header);
    // Cards are laid out for 96 dots per inch (3780 a metre); saying so keeps
    // a viewer that honours it from showing them at another size.
    unsigned char density[9];
    putU32(density, kDotsPerMetre);
    putU32(density + 4, kDotsPerMetre);
    density[8] = 1;  // per metre
    writeChunk(sink, "pHYs", density, sizeof density);

    Deflater deflater;
    z_stream *z = deflater.get();
    // Deflates what is given, writing each chunk's worth as it fills; with
    // Z_FINISH, to the end of the stream.
    const auto pump = [&](int flush) {
        for (;;) {
            if (z->avail_out == 0) {
                writeChunk(sink, "IDAT", out.data(), kChunkBytes);
                z->next_out = out.data();
                z->avail_out = static_cast<uInt>(kChunkBytes);
            }
            const int status = deflate(z, flush);
            if (status == Z_MEM_ERROR)
                throw outOfResources();
            if (status == Z_STREAM_ERROR)
                throw streamWriteError();
            if (flush == Z_FINISH ? status == Z_STREAM_END : z->avail_in == 0 && z->avail_out > 0)
                return;
        }
    };
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(kChunkBytes);

    for (int y = 0; y < height; ++y) {
        const Rgb *src = image.row(y);
        unsigned char *dst = row.data();
        *dst++ = 0;  // filter: none
        for (int x = 0; x < width; ++x, dst += 3) {
            dst[0] = static_cast<unsigned char>(redOf(src[x]));
            dst[1] = static_cast<unsigned char>(greenOf(src[x]));
            dst[2] = static_cast<unsigned char>(blueOf(src[x]));
        }
        z->next_in = row.data();
        z->avail_in = static_cast<uInt>(rowBytes);
        pump(Z_NO_FLUSH);
    }
    z->next_in = nullptr;
    z->avail_in = 0;
    pump(Z_FINISH);
    const std::size_t last = kChunkBytes - z->avail_out;
    if (last > 0)
        writeChunk(sink, "IDAT", out.data(), last);
    writeChunk(sink, "IEND", nullptr, 0);
}

// The content of `image` as a file of `format`, reading the picture `held`
// points to, which the caller keeps alive as long as the content.
template <typename Held>
FileContent contentOf(Held held, ImageFileFormat format)
{
    const Picture &image = *held;
    if (format == ImageFileFormat::Bmp)
        return FileContent{bmpFileSize(image), [held](ByteSink &sink) { writeBmp(*held, sink); }};
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw invalidBitmap();
    return FileContent{std::nullopt, [held](ByteSink &sink) { writePng(*held, sink); }};
}

} // namespace

FileContent imageFileContent(const Picture &image, ImageFileFormat format)
{
    // The content may be written after the call (a batch writes its cards
    // later), so it keeps a picture of its own.
    return imageFileContent(Picture(image), format);
}

FileContent imageFileContent(Picture &&image, ImageFileFormat format)
{
    if (image.isNull())
        return contentOf(&image, format); // throws for the empty picture
    std::shared_ptr<const Picture> held;
    try {
        held = std::make_shared<const Picture>(std::move(image));
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
    return contentOf(std::move(held), format);
}

void writeImageFile(const std::string &path, const Picture &image, ImageFileFormat format)
{
    // Written at once: the content reads the caller's picture, uncopied.
    writeFileSafely(path, contentOf(&image, format));
}

} // namespace platform
