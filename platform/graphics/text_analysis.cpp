#include "text_analysis.h"

#include "codec/errors.h"

#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <utility>

namespace platform::textanalysis {

namespace {

void check(UErrorCode status)
{
    if (U_SUCCESS(status))
        return;
    if (status == U_MEMORY_ALLOCATION_ERROR)
        throw outOfResources();
    throw Error(Error::Kind::Other, std::string("Text analysis failed: ") + u_errorName(status));
}

struct BidiCloser {
    void operator()(UBiDi *bidi) const { ubidi_close(bidi); }
};
using BidiPointer = std::unique_ptr<UBiDi, BidiCloser>;

struct BreakCloser {
    void operator()(UBreakIterator *iterator) const { ubrk_close(iterator); }
};
using BreakPointer = std::unique_ptr<UBreakIterator, BreakCloser>;

BidiPointer openBidi()
{
    UErrorCode status = U_ZERO_ERROR;
    BidiPointer bidi(ubidi_openSized(0, 0, &status));
    if (!bidi && U_SUCCESS(status))
        status = U_MEMORY_ALLOCATION_ERROR;
    check(status);
    return bidi;
}

// This thread's break iterator of `type`, on `text`. Making one reads and
// checks its rules (tens of microseconds) and it loads its dictionaries on
// first use; kept per thread, it costs that once and is shared with no
// other thread.
UBreakIterator &breakIterator(UBreakIteratorType type, const char16_t *text, std::int32_t length)
{
    thread_local BreakPointer line;
    thread_local BreakPointer character;
    BreakPointer &kept = type == UBRK_LINE ? line : character;
    UErrorCode status = U_ZERO_ERROR;
    if (!kept) {
        kept.reset(ubrk_open(type, "", nullptr, 0, &status));
        if (!kept && U_SUCCESS(status))
            status = U_MEMORY_ALLOCATION_ERROR;
        check(status);
    }
    ubrk_setText(kept.get(), text, length, &status);
    check(status);
    return *kept;
}

ScriptTag tagOf(UScriptCode script)
{
    const char *name = uscript_getShortName(script);
    if (!name || std::char_traits<char>::length(name) != 4)
        return scriptTag('Z', 'z', 'z', 'z');
    return scriptTag(name[0], name[1], name[2], name[3]);
}

bool isNeutralScript(UScriptCode script)
{
    return script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN
        || script == USCRIPT_INVALID_CODE;
}

// The scripts a character may be written in, at most this many (no
// character has more script extensions than about two dozen).
constexpr std::size_t kMaxScripts = 32;

struct ScriptSet {
    std::array<UScriptCode, kMaxScripts> scripts{};
    std::size_t size = 0;

    bool empty() const { return size == 0; }
    bool contains(UScriptCode script) const
    {
        return std::find(scripts.begin(), scripts.begin() + std::ptrdiff_t(size), script)
            != scripts.begin() + std::ptrdiff_t(size);
    }
    void add(UScriptCode script)
    {
        if (size < kMaxScripts && !isNeutralScript(script) && !contains(script))
            scripts[size++] = script;
    }
    // Keeps the scripts that `other` has too.
    void intersect(const ScriptSet &other)
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (other.contains(scripts[i]))
                scripts[kept++] = scripts[i];
        }
        size = kept;
    }
    bool meets(const ScriptSet &other) const
    {
        for (std::size_t i = 0; i < size; ++i) {
            if (other.contains(scripts[i]))
                return true;
        }
        return false;
    }
    // The script a run of these scripts is shaped in: the only one, or, for
    // the punctuation East Asian scripts share, Han, or else the first.
    UScriptCode chosen() const
    {
        if (size == 0)
            return USCRIPT_COMMON;
        if (size > 1 && contains(USCRIPT_HAN))
            return USCRIPT_HAN;
        return scripts[0];
    }
};

// The scripts of `c`: its script, or for a character of several scripts
// (one with script extensions, such as U+3001 or U+0964) all of them; none
// for Common, Inherited and unassigned characters without extensions.
ScriptSet scriptsOf(UChar32 c)
{
    ScriptSet set;
    UErrorCode status = U_ZERO_ERROR;
    std::array<UScriptCode, kMaxScripts> extensions{};
    const std::int32_t count =
        uscript_getScriptExtensions(c, extensions.data(), std::int32_t(extensions.size()), &status);
    if (U_SUCCESS(status)) {
        for (std::int32_t i = 0; i < count; ++i)
            set.add(extensions[std::size_t(i)]);
    } else {
        status = U_ZERO_ERROR;
        set.add(uscript_getScript(c, &status));
    }
    return set;
}

// The code point at `i` in `text`, which `i` is moved past: a surrogate
// pair's, or an unpaired surrogate's own value.
UChar32 nextCodePoint(const std::u16string &text, std::int32_t &i)
{
    const char16_t unit = text[std::size_t(i++)];
    if (unit >= 0xD800 && unit <= 0xDBFF && std::size_t(i) < text.size()) {
        const char16_t low = text[std::size_t(i)];
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++i;
            return 0x10000 + ((UChar32(unit) - 0xD800) << 10) + (UChar32(low) - 0xDC00);
        }
    }
    return UChar32(unit);
}

std::vector<ScriptRun> findScriptRuns(const std::u16string &text)
{
    struct OpenBracket {
        UChar32 closing;
        std::size_t run;  // the index of the run it was opened in
    };
    constexpr std::size_t kMaxBrackets = 64;

    std::vector<ScriptRun> runs;
    std::vector<OpenBracket> brackets;
    std::vector<UScriptCode> runScripts;  // of the finished runs
    std::size_t start = 0;
    ScriptSet current;  // the scripts the current run may still be in
    const auto length = std::int32_t(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        const UChar32 c = nextCodePoint(text, i);
        const bool unpaired = c >= 0xD800 && c <= 0xDFFF;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = unpaired ? USCRIPT_UNKNOWN : uscript_getScript(c, &status);
        ScriptSet scripts = unpaired ? ScriptSet{} : scriptsOf(c);

        const auto bracketType =
            UBidiPairedBracketType(u_getIntPropertyValue(c, UCHAR_BIDI_PAIRED_BRACKET_TYPE));
        if (bracketType == U_BPT_CLOSE) {
            // The script of the run its opening bracket was in, if that run
            // is over; in the current run it is neutral.
            const auto match = std::find_if(brackets.rbegin(), brackets.rend(),
                                            [&](const OpenBracket &b) { return b.closing == c; });
            if (match != brackets.rend()) {
                const std::size_t run = match->run;
                brackets.erase(std::prev(match.base()), brackets.end());
                scripts = ScriptSet{};
                if (run < runScripts.size())
                    scripts.add(runScripts[run]);
            }
        }

        if (!scripts.empty()) {
            if (current.empty()) {
                current = scripts;
            } else if (current.meets(scripts)) {
                current.intersect(scripts);
            } else if (script != USCRIPT_INHERITED) {
                // A mark stays with its base whatever it says; anything
                // else of another script starts a run.
                runs.push_back({start, std::size_t(at), tagOf(current.chosen())});
                runScripts.push_back(current.chosen());
                start = std::size_t(at);
                current = scripts;
            }
        }

        if (bracketType == U_BPT_OPEN) {
            if (brackets.size() == kMaxBrackets)
                brackets.erase(brackets.begin());
            brackets.push_back({UChar32(u_getBidiPairedBracket(c)), runScripts.size()});
        }
    }
    if (start < text.size())
        runs.push_back({start, text.size(), tagOf(current.chosen())});
    return runs;
}

std::vector<LineBreak> findLineBreaks(const std::u16string &text)
{
    std::vector<LineBreak> breaks;
    if (text.empty())
        return breaks;
    UBreakIterator &iterator = breakIterator(UBRK_LINE, text.data(), std::int32_t(text.size()));
    for (std::int32_t at = ubrk_following(&iterator, 0); at != UBRK_DONE; at = ubrk_next(&iterator)) {
        const std::int32_t status = ubrk_getRuleStatus(&iterator);
        breaks.push_back({std::size_t(at), status >= UBRK_LINE_HARD && status < UBRK_LINE_HARD_LIMIT});
    }
    return breaks;
}

std::vector<std::size_t> findGraphemeBoundaries(const std::u16string &text)
{
    std::vector<std::size_t> boundaries{0};
    if (text.empty())
        return boundaries;
    UBreakIterator &iterator = breakIterator(UBRK_CHARACTER, text.data(), std::int32_t(text.size()));
    for (std::int32_t at = ubrk_following(&iterator, 0); at != UBRK_DONE; at = ubrk_next(&iterator))
        boundaries.push_back(std::size_t(at));
    return boundaries;
}

// Whether `c` has the bidi class B, which would start a new paragraph.
bool separatesParagraphs(char16_t c)
{
    return c == u'\n' || c == u'\r' || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2029;
}

} // namespace

struct Paragraph::Data {
    std::u16string text;
    // What the bidi algorithm reads: the text, with the characters that
    // would start another paragraph made blanks, so that one base
    // direction holds for all of it. `bidi` points into it.
    std::u16string bidiText;
    BidiPointer bidi;
    Direction direction = Direction::LeftToRight;
    bool leftToRightOnly = true;
    std::vector<std::uint8_t> levels;
    std::vector<LineBreak> lineBreaks;
    std::vector<std::size_t> graphemes;
    std::vector<ScriptRun> scripts;
};

Paragraph::Paragraph(std::u16string text) : d_(std::make_unique<Data>())
{
    if (text.size() > std::size_t(INT32_MAX))
        throw outOfResources();
    d_->text = std::move(text);
    const std::u16string &t = d_->text;
    const auto length = std::int32_t(t.size());

    d_->bidiText = t;
    std::replace_if(d_->bidiText.begin(), d_->bidiText.end(), separatesParagraphs, u' ');
    d_->bidi = openBidi();
    UErrorCode status = U_ZERO_ERROR;
    ubidi_setPara(d_->bidi.get(), d_->bidiText.data(), length, UBIDI_DEFAULT_LTR, nullptr, &status);
    check(status);
    d_->direction = (ubidi_getParaLevel(d_->bidi.get()) & 1) != 0 ? Direction::RightToLeft
                                                                 : Direction::LeftToRight;
    d_->leftToRightOnly = ubidi_getDirection(d_->bidi.get()) == UBIDI_LTR;
    if (length > 0) {
        const UBiDiLevel *levels = ubidi_getLevels(d_->bidi.get(), &status);
        check(status);
        d_->levels.assign(levels, levels + length);
    }

    d_->lineBreaks = findLineBreaks(t);
    d_->graphemes = findGraphemeBoundaries(t);
    d_->scripts = findScriptRuns(t);
}

Paragraph::~Paragraph() = default;
Paragraph::Paragraph(Paragraph &&) noexcept = default;
Paragraph &Paragraph::operator=(Paragraph &&) noexcept = default;

const std::u16string &Paragraph::text() const { return d_->text; }

Direction Paragraph::baseDirection() const { return d_->direction; }

bool Paragraph::isLeftToRightOnly() const { return d_->leftToRightOnly; }

const std::vector<std::uint8_t> &Paragraph::levels() const { return d_->levels; }

std::vector<VisualRun> Paragraph::visualRuns(std::size_t start, std::size_t end) const
{
    end = std::min(end, d_->text.size());
    if (start >= end)
        return {};
    if (d_->leftToRightOnly)
        return {{start, end, 0}};
    BidiPointer line = openBidi();
    UErrorCode status = U_ZERO_ERROR;
    ubidi_setLine(d_->bidi.get(), std::int32_t(start), std::int32_t(end), line.get(), &status);
    check(status);
    const std::int32_t count = ubidi_countRuns(line.get(), &status);
    check(status);
    std::vector<VisualRun> runs;
    runs.reserve(std::size_t(count));
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t logicalStart = 0;
        std::int32_t runLength = 0;
        ubidi_getVisualRun(line.get(), i, &logicalStart, &runLength);
        const UBiDiLevel level = ubidi_getLevelAt(line.get(), logicalStart);
        runs.push_back({start + std::size_t(logicalStart),
                        start + std::size_t(logicalStart) + std::size_t(runLength), level});
    }
    return runs;
}

const std::vector<LineBreak> &Paragraph::lineBreaks() const { return d_->lineBreaks; }

const std::vector<std::size_t> &Paragraph::graphemeBoundaries() const { return d_->graphemes; }

bool Paragraph::isGraphemeBoundary(std::size_t offset) const
{
    return std::binary_search(d_->graphemes.begin(), d_->graphemes.end(), offset);
}

const std::vector<ScriptRun> &Paragraph::scriptRuns() const { return d_->scripts; }

} // namespace platform::textanalysis
