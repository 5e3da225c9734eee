#pragma once

// Emoji segmentation (Unicode's emoji rules, UTS #51) of a text before fonts
// are chosen for it: which stretches are emoji to be drawn in the colour
// emoji face, and which are emoji characters to be drawn as text.

#include <cstddef>
#include <string_view>

#include <vector>

namespace platform {

enum class Presentation { Emoji, Text };

struct EmojiRun {
    std::ptrdiff_t start = 0;   // in UTF-16 units
    std::ptrdiff_t length = 0;
    Presentation presentation = Presentation::Emoji;
};

// The emoji runs of `text`, in order and not overlapping: each emoji
// presentation sequence, keycap, modifier sequence, flag, tag sequence and
// ZWJ sequence, with neighbouring emoji merged into one run; and, as text
// runs, emoji characters shown as text (with U+FE0E, or by default, as ©
// and ☺ are). Characters outside every run are ordinary text.
std::vector<EmojiRun> emojiRuns(std::u16string_view text);

// Whether `text` has a character that may start an emoji run: a cheap test
// that lets plain text skip segmentation.
bool mayHaveEmoji(std::u16string_view text);

} // namespace platform
