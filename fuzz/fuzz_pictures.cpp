// libFuzzer target for the reader of every other picture format (PNG,
// JPEG, GIF, WebP, TIFF and BigTIFF, ICO and CUR, HEIC, AVIF, JPEG XL), as
// a card meets an avatar: bytes read into the 47 x 47 tile at the real size limit
// (kMaxBmpPixels), through each format's own library. Any input must give
// a tile of that size, a null picture (no bytes), or a
// platform::Error; from a file exactly as from memory. The sanitizers catch
// every read or write outside a buffer and every leak in our code. HEIF and
// JPEG XL, which the reader hands to the picture decoder program, are also
// decoded here, where the sanitizers see their decoders, and the decoder
// program's answer must be what that gives.
#include "codec/errors.h"
#include "codec/picture_reader.h"
#include "memory_file.h"
#include "outcome.h"
#include "picture_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr platform::Size kTile{47, 47};
constexpr platform::Rgb kBackground = 0xfff7f7f7;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const fuzz::Outcome memory =
        fuzz::outcomeOf([&] { return platform::decodePictureScaled(bytes, kTile, kBackground); });
    if (!memory.image.isNull() && memory.image.size() != kTile)
        std::abort();
    fuzz::putInput(data, size);
    const std::string &path = fuzz::inputFile();
    const fuzz::Outcome file =
        fuzz::outcomeOf([&] { return platform::readPictureScaled(path, kTile, kBackground); });
    // A damaged HEVC frame is left partly undecoded by the decoder behind
    // libheif, which says nothing of it and leaves those samples as they
    // were in memory: its tile may differ between two reads, its outcome
    // may not.
    const bool heic = size >= 12 && std::memcmp(data + 4, "ftyp", 4) == 0 &&
                      std::memcmp(data + 8, "avi", 3) != 0;
    if (file.error != memory.error || (!heic && file.image != memory.image))
        std::abort();
    const platform::picture::Format *format =
        size >= 14 ? platform::picture::formatOf(bytes.substr(0, platform::picture::kHeadBytes)) : nullptr;
    if (format != nullptr && format->apart != nullptr) {
        const fuzz::Outcome here = fuzz::outcomeOf([&] {
            return platform::picture::decodeHere(platform::picture::Bytes(bytes), *format, kTile, kBackground,
                                                 platform::kMaxBmpPixels);
        });
        if (here.error != memory.error || (!heic && here.image != memory.image))
            std::abort();
    }
    return 0;
}
