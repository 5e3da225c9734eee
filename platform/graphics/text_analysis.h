#pragma once

// What a paragraph's text says about its own layout before any face is
// chosen: its direction and bidi levels (Unicode's bidirectional algorithm,
// UAX #9), where its lines may break (UAX #14, with dictionaries for Thai,
// Lao, Khmer and Myanmar), where its user-perceived characters begin and
// end (extended grapheme clusters, UAX #29) and its runs of one script, as
// a shaper takes them. All of it comes from ICU.
//
// Offsets and lengths are in UTF-16 code units of the paragraph. A
// surrogate pair is one character: no boundary and no run edge falls
// between its two units, and both units have the same bidi level. An
// unpaired surrogate is taken as one character of its own (bidi class L,
// line-break class AL, a grapheme cluster of its own, and no script: it
// goes with the script of its neighbours, as Common characters do). No
// input is rejected for its contents.
//
// A Paragraph is analysed once, when it is made, and then asked per line.
// It owns every ICU object it uses; iterators that cost to make are kept
// one per thread. A Paragraph is used by one thread at a time; different
// Paragraphs may be made and used on any number of threads at once, with
// no lock between them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::textanalysis {

// A script as HarfBuzz names it: the ISO 15924 tag, four letters packed
// first letter highest, as HB_TAG('L','a','t','n') makes it, so that
// `hb_script_t(tag)` is HarfBuzz's value (HB_SCRIPT_LATIN here).
// 'Zyyy' (Common) stands for a run with no script of its own.
using ScriptTag = std::uint32_t;

constexpr ScriptTag scriptTag(char a, char b, char c, char d)
{
    return ScriptTag(std::uint8_t(a)) << 24 | ScriptTag(std::uint8_t(b)) << 16
        | ScriptTag(std::uint8_t(c)) << 8 | ScriptTag(std::uint8_t(d));
}

constexpr ScriptTag kScriptCommon = scriptTag('Z', 'y', 'y', 'y');

enum class Direction : std::uint8_t { LeftToRight, RightToLeft };

// A stretch of a line in one bidi level, [start, end) in the paragraph's
// offsets. An odd level runs right to left.
struct VisualRun {
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint8_t level = 0;

    bool rightToLeft() const { return (level & 1) != 0; }
    friend bool operator==(const VisualRun &, const VisualRun &) = default;
};

// A place where a line may end: before the character at `offset`. `hard`
// marks a break the text demands (after U+000B, U+000C, U+0085, U+2028 or
// U+2029 inside the paragraph).
struct LineBreak {
    std::size_t offset = 0;
    bool hard = false;

    friend bool operator==(const LineBreak &, const LineBreak &) = default;
};

// A stretch [start, end) of one script.
struct ScriptRun {
    std::size_t start = 0;
    std::size_t end = 0;
    ScriptTag script = kScriptCommon;

    friend bool operator==(const ScriptRun &, const ScriptRun &) = default;
};

class Paragraph {
public:
    // Analyses `text`, one paragraph: CR and LF are taken as characters of
    // it (the caller splits lines at them beforehand). Other paragraph
    // separators (U+001C to U+001E, U+0085, U+2029) do not start a new
    // paragraph for the bidi algorithm: the whole text keeps one base
    // direction. An empty text is left to right, with no line breaks,
    // clusters or runs. Throws platform::Error (OutOfResources) when ICU cannot
    // have the memory it needs, and for a text longer than 2^31 - 1 units.
    explicit Paragraph(std::u16string text);
    ~Paragraph();
    Paragraph(Paragraph &&) noexcept;
    Paragraph &operator=(Paragraph &&) noexcept;
    Paragraph(const Paragraph &) = delete;
    Paragraph &operator=(const Paragraph &) = delete;

    const std::u16string &text() const;

    // The direction of the first strong character (L, or R and AL), those
    // between an isolate initiator (U+2066 to U+2068) and its matching
    // U+2069 skipped; left to right when there is none. Explicit embeddings
    // and overrides (U+202A to U+202E) count as nothing here, as in the
    // algorithm's rules P2 and P3.
    Direction baseDirection() const;
    std::uint8_t baseLevel() const { return baseDirection() == Direction::RightToLeft ? 1 : 0; }

    // Whether every level is the base level and the base is left to right:
    // the line's one visual run is the line itself.
    bool isLeftToRightOnly() const;

    // The resolved embedding level of each code unit (rules up to I2; the
    // line rules of L1 are applied by visualRuns()). One per unit.
    const std::vector<std::uint8_t> &levels() const;

    // The runs of the line [start, end), from left to right as they are
    // shown, each in one level: blanks at the line's end (and before a tab)
    // are given the base level (rule L1) and the runs are reordered by
    // level (rule L2). Bounds past the text are taken as its end; an empty
    // line (start >= end) has no runs.
    std::vector<VisualRun> visualRuns(std::size_t start, std::size_t end) const;

    // Where lines may break, in increasing order, without 0 and, unless the
    // text is empty, ending with its length (a text's end ends its last
    // line; it is hard only when the text ends with a hard-break character).
    const std::vector<LineBreak> &lineBreaks() const;

    // The starts of the text's grapheme clusters, in increasing order,
    // followed by the text's length (so cluster i is [b[i], b[i+1]); just
    // {0} for an empty text): an
    // emoji ZWJ sequence, a base with its marks, a Hangul syllable of jamo,
    // an Indic conjunct such as "ह्न" are one cluster each.
    const std::vector<std::size_t> &graphemeBoundaries() const;
    // Whether `offset` is a cluster boundary (0 and the length included).
    bool isGraphemeBoundary(std::size_t offset) const;

    // The text's script runs, in order, covering it whole. Characters of
    // no script of their own (Common and Inherited: blanks, digits,
    // punctuation, combining marks) take the script of the run they follow,
    // or at the text's start the script of the first run; a character used
    // by several scripts (such as "、" or "।") joins a neighbour of one of
    // them. A closing bracket takes the script of its opening bracket
    // (paired as bidi pairs them, up to 64 deep). A text of no script at all
    // is one Common run.
    const std::vector<ScriptRun> &scriptRuns() const;

private:
    struct Data;
    std::unique_ptr<Data> d_;
};

} // namespace platform::textanalysis
