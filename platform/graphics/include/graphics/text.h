#pragma once

// The line layout behind DrawTextA, open to tests and tools: which lines a
// text makes in a box, and how high a line is.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Font;

// The lines, as UTF-8, that DrawTextA with `format` makes of UTF-8 `text` in a
// box `boxWidth` pixels wide (taken as 0 below 0) with `font`: one per line
// break without DT_WORDBREAK, wrapped lines with it (each keeping the blanks
// it ends with), and with DT_WORD_ELLIPSIS a cut line as it is drawn, ending
// in "…". An empty text makes no lines; a line break at the very end of the
// text ends the last line and starts no new one.
std::vector<std::string> layoutLines(const Font &font, std::string_view text, int boxWidth,
                                     unsigned format);

// A glyph as DrawTextA draws it: the face it comes from, its index there
// (0 for the face's missing-glyph box) and whether it leaves ink (a joiner
// drawn as nothing leaves none).
struct DrawnGlyph {
    std::string face;
    unsigned index = 0;
    bool inked = false;
    std::string file;    // the face's font file
    int faceIndex = 0;   // and its index in a collection
};

// The glyphs, in visual order, that DrawTextA draws for UTF-8 `text` on one
// unwrapped line in `font`.
std::vector<DrawnGlyph> drawnGlyphs(const Font &font, std::string_view text);

// The height in pixels of one line of text in `font`'s own face: its ascent
// plus its descent, without external leading, rounded up to a whole pixel.
// A line that uses a taller face is taller (see DrawTextA).
int lineHeight(const Font &font);

} // namespace platform
