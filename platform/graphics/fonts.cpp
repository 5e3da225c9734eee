#include "graphics/fonts.h"

#include "faces.h"

#include "graphics/graphics.h"

#include <iconv.h>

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

// The length of the valid UTF-8 sequence at the start of `text` (shortest
// form, no surrogates, at most U+10FFFF), or 0 when it does not start with
// one.
std::size_t validSequence(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return std::uint8_t(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    }
    return length;
}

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
    thread_local CodePage936 codePage;

    // Character by character; a byte that starts no valid UTF-8 sequence
    // is one U+FFFD.
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string kept;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < face.size();) {
        const std::size_t length = validSequence(face.substr(i));
        const std::string_view character = length ? face.substr(i, length) : kReplacement;
        bytes += codePage.bytesFor(character);
        if (bytes > maxBytes)
            break;
        kept.append(character);
        i += length ? length : 1;
    }
    return kept;
}

std::string fontFileFace(const std::string &given) { return faces::fontFileFace(given); }

void Font::setName(std::string_view face)
{
    name_ = cutToCodePage936(face, 31);
}

} // namespace platform
