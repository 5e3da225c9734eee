#include "graphics/fonts.h"

#include "faces.h"

#include "graphics/graphics.h"

#include <unicode/utf8.h>

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// Converts single characters to code page 936; one per thread, as iconv
// descriptors keep state.
class CodePage936 {
public:
    CodePage936() : cd_(iconv_open("CP936", "UTF-8")) {}
    ~CodePage936()
    {
        if (cd_ != invalid())
            iconv_close(cd_);
    }
    CodePage936(const CodePage936 &) = delete;
    CodePage936 &operator=(const CodePage936 &) = delete;

    // Bytes that the UTF-8 character `utf8` takes in code page 936, or 4 (its
    // GB18030 form) when it has none there.
    std::size_t bytesFor(std::string_view utf8)
    {
        if (utf8.size() == 1)
            return 1;
        if (cd_ == invalid())
            return 4;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string in(utf8);
        char *inPtr = in.data();
        std::size_t inLeft = in.size();
        std::array<char, 8> out{};
        char *outPtr = out.data();
        std::size_t outLeft = out.size();
        if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == std::size_t(-1) || inLeft != 0)
            return 4;
        return out.size() - outLeft;
    }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

    iconv_t cd_;
};

} // namespace

std::vector<std::string> fontFamiliesForFace(std::string_view face)
{
    return faces::familiesFor(face);
}

std::string colourEmojiFace() { return faces::colourEmojiFamily(); }

bool hasBitmapsAt(const std::string &family, int pixelHeight)
{
    if (family.empty())
        return false;
    const faces::FaceRef *ref = faces::installedFace(family);
    return ref && faces::hasStrike(*ref, pixelHeight);
}

bool bitmapFaceHas(const std::string &family, char32_t c)
{
    const faces::FaceRef *ref = faces::installedFace(family);
    return ref && ref->covers(c);
}

std::string cutToCodePage936(std::string_view face, std::size_t maxBytes)
{
    // Character by character; bytes that are no valid UTF-8 are U+FFFD.
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const auto length = std::int32_t(std::min<std::size_t>(face.size(), INT32_MAX));
    const auto *units = reinterpret_cast<const std::uint8_t *>(face.data());
    const auto cut = [&](auto &&bytesFor) {
        std::string kept;
        std::size_t bytes = 0;
        for (std::int32_t i = 0; i < length;) {
            const std::int32_t start = i;
            UChar32 c = 0;
            U8_NEXT(units, i, length, c);
            const std::string_view character =
                c < 0 ? kReplacement : face.substr(std::size_t(start), std::size_t(i - start));
            bytes += bytesFor(character);
            if (bytes > maxBytes)
                break;
            kept.append(character);
        }
        return kept;
    };
    // A name that fits even with 4 bytes for every character beyond ASCII
    // (no character takes more) is kept whole without asking iconv, whose
    // converter is loaded on first use.
    std::size_t most = 0;
    const std::string whole = cut([&](std::string_view character) {
        most += character.size() == 1 ? std::size_t(1) : std::size_t(4);
        return std::size_t(0);
    });
    if (most <= maxBytes)
        return whole;
    thread_local CodePage936 codePage;
    return cut([](std::string_view character) { return codePage.bytesFor(character); });
}

std::string fontFileFace(const std::string &given) { return faces::fontFileFace(given); }

void Font::setName(std::string_view face)
{
    name_ = cutToCodePage936(face, 31);
}

} // namespace platform
