#include "emoji.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace platform {

namespace {

enum : std::uint8_t {
    kEmoji = 1,
    kPresentation = 2,  // shown as emoji by default
    kModifier = 4,
    kModifierBase = 8,
    kPictographic = 16,
};

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool isTag(char32_t c) { return c >= 0xE0020 && c <= 0xE007E; }
bool isKeycapBase(char32_t c) { return (c >= u'0' && c <= u'9') || c == u'#' || c == u'*'; }

struct Range {
    char32_t first;
    char32_t last;
    std::uint8_t flags;
};

constexpr Range kRanges[] = {
#include "emoji_data.inc"
};

// Whether `u`, a character of the basic plane, is one with emoji properties
// (digits, # and * aside): © and ®, a part of U+203C to U+2BFF, and four
// CJK symbols.
bool isBasicPlaneEmoji(char16_t u)
{
    return u == 0xA9 || u == 0xAE || (u >= 0x203C && u <= 0x2BFF) || u == 0x3030 || u == 0x303D
        || u == 0x3297 || u == 0x3299;
}

std::uint8_t flagsOf(char32_t c)
{
    if (c < 0x10000 && !isBasicPlaneEmoji(char16_t(c)) && !isKeycapBase(c))
        return 0;
    if (c > std::prev(std::end(kRanges))->last)
        return 0;
    const auto it = std::upper_bound(std::begin(kRanges), std::end(kRanges), c,
                                     [](char32_t value, const Range &r) { return value < r.first; });
    if (it == std::begin(kRanges))
        return 0;
    const Range &r = *std::prev(it);
    return c <= r.last ? r.flags : 0;
}

constexpr char32_t kZwj = 0x200D;
constexpr char32_t kTextSelector = 0xFE0E;
constexpr char32_t kEmojiSelector = 0xFE0F;
constexpr char32_t kKeycap = 0x20E3;
constexpr char32_t kCancelTag = 0xE007F;


// Walks `text` by code points.
class Cursor {
public:
    explicit Cursor(std::u16string_view text) : text_(text) {}

    std::ptrdiff_t size() const { return std::ptrdiff_t(text_.size()); }
    bool atEnd(std::ptrdiff_t pos) const { return pos >= size(); }
    char32_t at(std::ptrdiff_t pos) const
    {
        if (atEnd(pos))
            return 0;
        const char16_t c = text_[std::size_t(pos)];
        if (c >= 0xD800 && c < 0xDC00 && pos + 1 < size() && text_[std::size_t(pos + 1)] >= 0xDC00
            && text_[std::size_t(pos + 1)] < 0xE000)
            return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (text_[std::size_t(pos + 1)] - 0xDC00);
        return c;
    }
    std::ptrdiff_t next(std::ptrdiff_t pos) const
    {
        return pos + (at(pos) >= 0x10000 ? 2 : 1);
    }

private:
    std::u16string_view text_;
};

// One emoji element at `pos` (a character with what modifies it), or
// nothing (end == pos) when no emoji starts there.
struct Element {
    std::ptrdiff_t end = 0;
    Presentation presentation = Presentation::Text;
};

Element elementAt(const Cursor &text, std::ptrdiff_t pos)
{
    const char32_t c = text.at(pos);
    std::ptrdiff_t end = text.next(pos);
    const char32_t after = text.at(end);

    if (isKeycapBase(c)) {
        // 1️⃣ (and the unqualified 1⃣); a digit with U+FE0F alone is an emoji
        // too. A plain digit is no emoji.
        if (after == kEmojiSelector && text.at(text.next(end)) == kKeycap)
            return {text.next(text.next(end)), Presentation::Emoji};
        if (after == kKeycap)
            return {text.next(end), Presentation::Emoji};
        if (after == kEmojiSelector)
            return {text.next(end), Presentation::Emoji};
        return {pos, Presentation::Text};
    }
    if (isRegionalIndicator(c)) {
        if (isRegionalIndicator(after))
            return {text.next(end), Presentation::Emoji};
        return {end, Presentation::Emoji};
    }
    const std::uint8_t flags = flagsOf(c);
    if (!(flags & (kEmoji | kPictographic)))
        return {pos, Presentation::Text};

    Presentation presentation = (flags & kPresentation) ? Presentation::Emoji : Presentation::Text;
    if (after == kEmojiSelector) {
        presentation = Presentation::Emoji;
        end = text.next(end);
    } else if (after == kTextSelector) {
        return {text.next(end), Presentation::Text};
    }
    if (flagsOf(text.at(end)) & kModifier) {
        if (flags & kModifierBase)
            presentation = Presentation::Emoji;
        end = text.next(end);
        if (text.at(end) == kEmojiSelector)
            end = text.next(end);
    }
    if (isTag(text.at(end))) {
        // A tag sequence (the flags of England, Scotland and Wales): tags up
        // to the cancel tag.
        std::ptrdiff_t tagEnd = end;
        while (isTag(text.at(tagEnd)))
            tagEnd = text.next(tagEnd);
        if (text.at(tagEnd) == kCancelTag) {
            end = text.next(tagEnd);
            presentation = Presentation::Emoji;
        }
    }
    return {end, presentation};
}

} // namespace

bool mayHaveEmoji(std::u16string_view text)
{
    // Digits, # and * matter only before U+FE0F or U+20E3; every emoji
    // beyond the basic plane is written with a surrogate pair.
    for (const char16_t c : text) {
        const char16_t u = c;
        if (u >= 0xA9 && (isBasicPlaneEmoji(u) || u == 0xFE0F || u == 0x20E3 || (u >= 0xD800 && u < 0xDC00)))
            return true;
    }
    return false;
}

std::vector<EmojiRun> emojiRuns(std::u16string_view string)
{
    std::vector<EmojiRun> runs;
    const Cursor text(string);
    const auto add = [&](std::ptrdiff_t start, std::ptrdiff_t end, Presentation presentation) {
        if (!runs.empty() && runs.back().presentation == presentation
            && runs.back().start + runs.back().length == start) {
            runs.back().length = end - runs.back().start;
            return;
        }
        runs.push_back({start, end - start, presentation});
    };
    std::ptrdiff_t pos = 0;
    while (!text.atEnd(pos)) {
        Element element = elementAt(text, pos);
        if (element.end == pos) {
            pos = text.next(pos);
            continue;
        }
        // A ZWJ sequence: elements joined by U+200D, shown as emoji when
        // it joins anything.
        std::ptrdiff_t end = element.end;
        Presentation presentation = element.presentation;
        while (text.at(end) == kZwj) {
            const std::ptrdiff_t joined = text.next(end);
            const Element next = elementAt(text, joined);
            if (next.end == joined)
                break;
            end = next.end;
            presentation = Presentation::Emoji;
        }
        add(pos, end, presentation);
        pos = end;
    }
    return runs;
}

} // namespace platform
