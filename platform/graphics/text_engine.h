#pragma once

// The card's text engine: paragraphs (UTF-16) cut into runs by script,
// direction and emoji presentation, one face per run by coverage (cluster by
// cluster only where no face covers a run), shaped with HarfBuzz, broken
// into lines at the line-break opportunities, cut with an ellipsis, and
// drawn with FreeType into a plain pixel view. Qt plays no part in it.
//
// Everything it keeps (faces, shaped runs, rasterised glyphs) is kept per
// thread and bounded; see faces.h and text_engine.cpp.

#include "faces.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::engine {

// 32-bit pixels 0xffRRGGBB, `stride` pixels from one row to the next.
struct PixelView {
    std::uint32_t *pixels = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t stride = 0;
};

// A glyph of a laid-out line, in visual order.
struct Glyph {
    const faces::SizedFace *face = nullptr;
    unsigned index = 0;
    std::int32_t x64 = 0;  // pen position from the line's start, 1/64 px
    std::int32_t dx64 = 0; // offsets from the pen position (y up)
    std::int32_t dy64 = 0;
    std::int32_t advance64 = 0;
};

struct Line {
    std::size_t start = 0;      // the paragraph's characters it shows,
    std::size_t end = 0;        //   [start, end) in logical order
    std::u16string ellipsis;    // what a cut line ends in after them
    std::vector<Glyph> glyphs;  // visual order
    std::int32_t width64 = 0;   // as measured (see Layout)
    std::int32_t ascent64 = 0;  // the tallest face's, at least the font's
    int height = 0;             // pixels, at least the font's line
    bool rightToLeft = false;   // the paragraph's base direction
};

// How a text is laid out: its face and size, the box width, the mode.
class Layout {
public:
    // `face` a UTF-8 face name, `pixels` the character height.
    Layout(std::string_view face, int pixels, int boxWidth, bool wrap, bool ellipsis);

    // The lines of one paragraph (a text without line breaks): wrapped at
    // line-break opportunities (a word wider than the box stays whole, its
    // closing blanks hang past the box and do not count in its width), or
    // unwrapped (blanks counted), cut with "…" when ellipsis is on and the
    // line is wider than the box. An empty paragraph makes one empty line.
    std::vector<Line> paragraph(std::u16string_view text) const;

    // The chosen face at the layout's size: its line height and ascent.
    const faces::SizedFace &chosen() const { return *chosen_; }
    int lineHeight() const { return chosen_->lineHeight(); }
    int boxWidth() const { return boxWidth_; }
    int pixels() const { return pixels_; }
    bool wraps() const { return wrap_; }

    // Draws `line` with its top left at (x, y) (pixels) magnified `scale`
    // times, in `colour` (0xffRRGGBB), clipped to `clip` (left, top, right,
    // bottom; within the view). A right-to-left line is placed so that it
    // ends at x + boxWidth (scaled).
    void draw(const Line &line, PixelView view, double x, double y, double scale,
              std::uint32_t colour, const int (&clip)[4]) const;

    // Whether `glyph` leaves ink.
    static bool inked(const Glyph &glyph);

private:
    struct Segment;
    Line lineOf(std::u16string_view text, std::size_t start, std::size_t end, bool hangBlanks,
                const std::vector<Segment> &segments, const void *bidi) const;
    Line cut(std::u16string_view text, const std::vector<Segment> &segments,
             const void *bidi) const;
    static std::vector<std::int64_t> advanceSums(std::size_t size, const std::vector<Segment> &segments);
    std::vector<Segment> shape(std::u16string_view text, const void *bidi,
                               std::size_t forcedFrom, const faces::FaceRef *forced) const;
    // shape() in `chain`: none when `chain` is not `whole` (only the start
    // of the face's chain) and a run would look past it.
    std::optional<std::vector<Segment>> shapeIn(const std::vector<faces::FaceRef> &chain, bool whole,
                                                std::u16string_view text, const void *bidi,
                                                std::size_t forcedFrom, const faces::FaceRef *forced) const;

    std::string face_;
    const std::vector<faces::FaceRef> *chain_;  // the start of the face's chain, or all of it
    bool wholeChain_ = false;
    const faces::SizedFace *chosen_;
    int pixels_;
    int boxWidth_;
    bool wrap_;
    bool ellipsis_;
};

// Drops this thread's shaped runs and glyph pictures and faces, so that the
// next text loads its faces afresh.
void forgetThreadCaches();

} // namespace platform::engine
