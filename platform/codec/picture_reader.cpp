// Reading a picture into its tile: the format told by the first bytes,
// then the format's own decoder (picture_*.cpp) feeding the tile; each
// format is one record (picture_format.h), defined beside its decoder.

#include "codec/picture_reader.h"

#include "codec/bmp.h"
#include "codec/errors.h"
#include "codec/input_file.h"
#include "picture_apart.h"
#include "picture_decode.h"
#include "picture_format.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// BMP's record: the program's own reader (bmp.h), which samples rather than
// averages, so it takes no tile.
extern const picture::Format picture::kBmpFormat{
    "BMP", "*.BMP", [](std::string_view head) { return picture::startsWith(head, "BM", 2); }, nullptr};

namespace {

using picture::u64;

// Shorter files are no picture of any kind; 14 bytes is a BMP file header.
constexpr std::size_t kShortestPicture = 14;


// Every format read, in the order their first bytes are tried.
const picture::Format *const kFormats[] = {
    &picture::kBmpFormat, &picture::kPngFormat, &picture::kJpegFormat, &picture::kGifFormat, &picture::kWebpFormat,
    &picture::kTiffFormat, &picture::kIcoFormat, &picture::kHeifFormat, &picture::kJxlFormat,
};

// Both ways take the same arguments and give the same kind of result. A BMP must not come here:
// its record has no decoder for decodeHere to call, so both callers turn it aside first.
Picture decodeScaled(const picture::Bytes &bytes, const picture::Format &format, Size size, Rgb background,
                     std::int64_t maxPixels)
{
    if (format.apart != nullptr)
        return picture::decodeApart(bytes, format, size, background, maxPixels);
    return picture::decodeHere(bytes, format, size, background, maxPixels);
}

// The words of `text` between `separator`s.
std::vector<std::string> split(std::string_view text, std::string_view separator)
{
    // Empty pieces are kept, so the result has at least one part: a text without the separator
    // comes back whole, and "*.TIF *.TIFF" cut at spaces gives two.
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        // With no separator left, `at` is npos and substr takes all the rest, so the last word
        // needs no case of its own.
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + separator.size());
    }
}

} // namespace

// An empty file gives an empty Picture, while a file of 1 to 13 bytes or of unknown first bytes
// throws.
Picture readPictureScaled(const std::string &path, Size size, Rgb background)
{
    const InputFile file(path);
    try {
        const std::string head = file.head(picture::kHeadBytes);
        if (head.empty())
            return {};
        if (head.size() < kShortestPicture)
            throw streamReadError();
        const picture::Format *format = picture::formatOf(head);
        if (format == nullptr)
            throw invalidBitmap();
        if (format == &picture::kBmpFormat)
            return readBmpFileScaled(file, size);
        // Asked only once the format is known, so an unknown file throws even for an empty size.
        // It must stay before the decoding: Coverage cannot be built for a tile of no width or
        // height.
        if (size.isEmpty())
            return {};
        // For a regular file this keeps a pointer to `file`, which must therefore outlive it.
        const picture::Bytes bytes(file);
        return decodeScaled(bytes, *format, size, background, kMaxBmpPixels);
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
}

// The same steps and errors as for a file, but the caller sets the pixel limit, which Tile clamps
// to at most kMaxBmpPixels.
Picture decodePictureScaled(std::string_view bytes, Size size, Rgb background, std::int64_t maxPixels)
{
    try {
        if (bytes.empty())
            return {};
        if (bytes.size() < kShortestPicture)
            throw streamReadError();
        const picture::Format *format = picture::formatOf(bytes.substr(0, picture::kHeadBytes));
        if (format == nullptr)
            throw invalidBitmap();
        if (format == &picture::kBmpFormat)
            return decodeBmpScaled(bytes, size, maxPixels);
        if (size.isEmpty())
            return {};
        const picture::Bytes memory(bytes);
        return decodeScaled(memory, *format, size, background, maxPixels);
    } catch (const std::bad_alloc &) {
        throw outOfResources();
    }
}

// The first match wins, so the order of kFormats matters. The pointer is to the record itself,
// which is why the readers can tell BMP by comparing addresses.
const picture::Format *picture::formatOf(std::string_view head)
{
    for (const Format *format : kFormats)
        if (format->sniff(head))
            return format;
    return nullptr;
}

Picture picture::decodeHere(const Bytes &bytes, const Format &format, Size size, Rgb background,
                            std::int64_t maxPixels)
{
    // The decoder has to call begin() on the tile before it adds rows; if it throws, the
    // half-filled tile is dropped and no picture comes out.
    Tile tile(size, background, maxPixels);
    format.decode(bytes, tile);
    return tile.finish();
}

std::vector<ReadableFormat> readablePictureFormats()
{
    std::vector<ReadableFormat> formats;
    for (const picture::Format *format : kFormats)
        formats.push_back({format->name, split(format->patterns, " ")});
    return formats;
}

std::vector<std::string> readablePicturePatterns()
{
    std::vector<std::string> patterns;
    for (const ReadableFormat &format : readablePictureFormats())
        patterns.insert(patterns.end(), format.patterns.begin(), format.patterns.end());
    return patterns;
}

std::string readablePictureNames()
{
    std::vector<std::string> names;
    // One record's name may hold several names parted by commas, and each becomes an item of its
    // own in the sentence.
    for (const ReadableFormat &format : readablePictureFormats())
        for (std::string &name : split(format.name, ", "))
            names.push_back(std::move(name));
    std::string sentence;
    // Stops before the last name, which follows " or ": three names read "A, B or C". Comparing i
    // + 1 avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        sentence += (i == 0 ? "" : ", ") + names[i];
    return names.size() > 1 ? sentence + " or " + names.back() : names.back();
}

} // namespace platform
