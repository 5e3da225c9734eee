#include "codec/bmp.h"

#include "codec/errors.h"
#include "codec/safe_write.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace platform {
namespace {

constexpr std::uint64_t kHeaderBytes = 14 + 40;

// Rows are converted and written in pieces of about this many bytes.
constexpr std::uint64_t kPieceBytes = std::uint64_t(1) << 18;

using uchar = unsigned char;

void putU16(uchar *p, std::uint16_t v)
{
    p[0] = uchar(v);
    p[1] = uchar(v >> 8);
}

void putU32(uchar *p, std::uint32_t v)
{
    // The pixels' own bytes on this little-endian machine: one store.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        p[0] = uchar(v);
        p[1] = uchar(v >> 8);
        p[2] = uchar(v >> 16);
        p[3] = uchar(v >> 24);
    }
}

void putHeaders(uchar *p, std::uint32_t width, std::uint32_t height, std::uint32_t fileBytes)
{
    // File header.
    p[0] = 'B';
    p[1] = 'M';
    putU32(p + 2, fileBytes);
    putU32(p + 6, 0); // two reserved words
    putU32(p + 10, kHeaderBytes);

    // Information header: positive height, so rows run bottom-up.
    uchar *h = p + 14;
    putU32(h + 0, 40);
    putU32(h + 4, width);
    putU32(h + 8, height);
    putU16(h + 12, 1);  // planes
    putU16(h + 14, 32); // bits per pixel
    putU32(h + 16, 0);  // no compression
    putU32(h + 20, static_cast<std::uint32_t>(fileBytes - kHeaderBytes));
    putU32(h + 24, 0); // horizontal resolution
    putU32(h + 28, 0); // vertical resolution
    putU32(h + 32, 0); // colours used
    putU32(h + 36, 0); // colours important
}

// Sink over a buffer of exactly the file's size.
class BufferSink final : public ByteSink {
public:
    explicit BufferSink(char *out) : out_(out) {}
    void write(const char *data, std::size_t size) override
    {
        std::memcpy(out_, data, size);
        out_ += size;
    }

private:
    char *out_;
};

} // namespace

std::uint64_t bmpFileSize(const Picture &image)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw invalidBitmap();
    const std::uint64_t fileBytes = kHeaderBytes + 4 * std::uint64_t(image.width()) *
                                                       std::uint64_t(image.height());
    if (fileBytes > UINT32_MAX) // the file header cannot state the size
        throw outOfResources();
    return fileBytes;
}

void writeBmp(const Picture &image, ByteSink &sink)
{
    const std::uint64_t fileBytes = bmpFileSize(image);
    const int width = image.width();
    const int height = image.height();
    const std::uint64_t rowBytes = 4 * std::uint64_t(width);
    const int rowsAPiece = int(std::clamp<std::uint64_t>(kPieceBytes / rowBytes, 1, std::uint64_t(height)));

    std::vector<uchar> piece;
    try {
        piece.resize(std::max<std::uint64_t>(kHeaderBytes, rowBytes * std::uint64_t(rowsAPiece)));
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
    putHeaders(piece.data(), std::uint32_t(width), std::uint32_t(height), std::uint32_t(fileBytes));
    sink.write(reinterpret_cast<const char *>(piece.data()), kHeaderBytes);

    // Rows bottom-up as blue, green, red and 255, so that readers taking the
    // fourth byte for alpha still show an opaque picture.
    for (int bottom = height; bottom > 0; bottom -= rowsAPiece) {
        const int top = std::max(0, bottom - rowsAPiece);
        uchar *dst = piece.data();
        for (int y = bottom - 1; y >= top; --y) {
            const Rgb *src = image.row(y);
            for (int x = 0; x < width; ++x, dst += 4)
                putU32(dst, 0xff000000u | src[x]);
        }
        sink.write(reinterpret_cast<const char *>(piece.data()),
                   static_cast<std::size_t>(dst - piece.data()));
    }
}

std::string encodeBmp(const Picture &image)
{
    const std::uint64_t fileBytes = bmpFileSize(image);
    if (fileBytes > std::string().max_size())
        throw outOfResources();
    std::string out;
    try {
        out.resize(static_cast<std::size_t>(fileBytes));
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    } catch (const std::length_error &) {
        throw outOfResources();
    }
    BufferSink sink(out.data());
    writeBmp(image, sink);
    return out;
}

void writeBmpFile(const std::string &path, const Picture &image)
{
    writeFileSafely(path, FileContent{bmpFileSize(image), [&image](ByteSink &sink) { writeBmp(image, sink); }});
}

} // namespace platform
