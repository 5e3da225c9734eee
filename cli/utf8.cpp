/*
 * Copies text one UTF-8 sequence at a time and puts U+FFFD for each byte that starts no
 * well-formed one, so the result is valid UTF-8.
 */
#include "cli/utf8.h"

namespace {

// The length of the well-formed UTF-8 sequence at the start of `bytes`; 0
// when none starts there.
std::size_t sequenceLength(std::string_view bytes)
{
    const auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The lead narrows the second byte's range only: e0 80 80 fails because 0x80 is below 0xa0.
    // Later bytes may be anything from 0x80 to 0xbf.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;  // overlong below
        if (lead == 0xed)
            high = 0x9f;  // surrogates above
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        if (lead == 0xf4)
            high = 0x8f;  // beyond U+10FFFF above
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end is never read past it.
    if (bytes.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at(i) < 0x80 || at(i) > 0xbf)
            return 0;
    return length;
}

} // namespace

std::string replacingInvalidUtf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = sequenceLength(bytes);
        if (length == 0) {
            text += "\xef\xbf\xbd";
            // One byte only, so that a good character after a broken lead survives: e4 41 gives
            // U+FFFD, then "A".
            bytes.remove_prefix(1);
        } else {
            text += bytes.substr(0, length);
            bytes.remove_prefix(length);
        }
    }
    return text;
}
