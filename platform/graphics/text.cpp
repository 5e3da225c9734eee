#include "graphics/text.h"

#include "emoji.h"
#include "marks.h"

#include "codec/errors.h"
#include "graphics/fonts.h"
#include "graphics/graphics.h"
#include "graphics/loaded_faces.h"
#include "codec/memory.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QSet>
#include <QString>
#include <QTextLayout>
#include <QTextOption>

#include <private/qtextengine_p.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr QChar kEllipsis(0x2026);

// A wrapped paragraph longer than this many UTF-16 units is laid out a piece
// of this size at a time (see layOutInPieces()), which bounds what the
// toolkit's text engine holds at once whatever the paragraph's length.
constexpr qsizetype kPieceChars = 32768;
// Units a piece must hold after a line for the line to be kept: where a line
// breaks, and how the glyphs at its end are shaped, depend on only a few
// characters after it.
constexpr qsizetype kPieceLookAhead = 64;
// The most the text engine takes for one UTF-16 unit of a line it lays out
// (glyphs, advances, offsets, attributes, shaping buffers), with room to
// spare: about 45 bytes are measured.
constexpr std::size_t kToolkitBytesPerUnit = 96;

int saturated(long long value)
{
    return int(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The one font of this thread equal to `font`. A QFont finds its engines the
// first time it lays out text, under one lock for every thread; fonts made
// anew from the layout's font for each text (its bitmaps, emoji, ellipsis)
// would pay that search each time, so each thread keeps them (a few; all
// dropped at once should a session make very many).
QFont keptFont(const QFont &font)
{
    constexpr qsizetype kMaxKept = 256;
    thread_local QSet<QFont> fonts;
    if (const auto it = fonts.constFind(font); it != fonts.constEnd())
        return *it;
    if (fonts.size() >= kMaxKept)
        fonts.clear();
    fonts.insert(font);
    return font;
}

// How one DrawTextA call lays out its text: the font, the line height, the
// box width and the mode.
class TextSetup {
public:
    TextSetup(const Font &font, int boxWidth, unsigned format)
        : font_(makeQFont(font)),
          boxWidth_(std::max(0, boxWidth)),
          wrap_((format & DT_WORDBREAK) != 0),
          ellipsis_(!wrap_ && (format & DT_WORD_ELLIPSIS) != 0)
    {
        prepareFaceChecks();
        // A face with bitmaps of its own at this size is laid out and drawn
        // from them, at every scale (see DrawTextA), so that a text breaks
        // and is cut at the same characters however large it is drawn.
        const QString first = font_.families().value(0);
        if (hasBitmapsAt(first, font_.pixelSize())) {
            bitmapFace_ = first;
            bitmapFont_ = keptFont(fromBitmaps(font_));
        }
        const QFontMetricsF metrics(font_);
        ascent_ = metrics.ascent();
        lineHeight_ = int(std::ceil(metrics.ascent() + metrics.descent()));
        option_.setWrapMode(wrap_ ? QTextOption::WordWrap : QTextOption::NoWrap);
        option_.setTextDirection(Qt::LeftToRight);
        // An unwrapped line is as wide as all its characters, blanks at its
        // end included; wrapped lines hang their closing blanks past the box.
        if (!wrap_)
            option_.setFlags(QTextOption::IncludeTrailingSpaces);
    }

    qreal ascent() const { return ascent_; }
    int lineHeight() const { return lineHeight_; }
    int boxWidth() const { return boxWidth_; }
    bool ellipsis() const { return ellipsis_; }
    bool wraps() const { return wrap_; }

    // Lays out `paragraph` (a text without line breaks) in `layout`, with
    // `formats` (ranges of it in other fonts) besides its emoji runs, and
    // returns the number of lines it makes (at least one).
    int layOut(QTextLayout &layout, const QString &paragraph,
               const QList<QTextLayout::FormatRange> &formats = {}) const
    {
        QString text = withBlanks(paragraph);
        std::vector<EmojiRun> runs;
        if (mayHaveEmoji(text))
            runs = emojiRuns(text);
        QList<QTextLayout::FormatRange> ranges = formats;
        if (mayHaveCombiningMarks(text))
            ranges += markClusterFormats(text, font_);
        for (const EmojiRun &run : runs) {
            QTextLayout::FormatRange range;
            range.start = int(run.start);
            range.length = int(run.length);
            range.format.setFont(run.presentation == Presentation::Emoji ? emojiFont()
                                                                           : textPresentationFont());
            ranges.append(range);
            if (run.presentation == Presentation::Emoji)
                hideEmojiSelectors(text, run);
        }
        // Last, so that it sees which ranges have faces of their own. A
        // text wholly in the bitmap face (as most are) takes its font as
        // the layout's, without ranges.
        const QFont *layoutFont = &font_;
        if (!bitmapFace_.isEmpty()) {
            const QList<QTextLayout::FormatRange> bitmapRanges = bitmapFormats(text, ranges);
            if (ranges.isEmpty() && bitmapRanges.size() == 1 && bitmapRanges.front().start == 0
                && bitmapRanges.front().length == text.size())
                layoutFont = &bitmapFont_;
            else
                ranges += bitmapRanges;
        }
        // The layout keeps its shaped glyphs for drawing (else drawing
        // shapes every line again, and with it the scripts set below
        // would be lost).
        layout.setCacheEnabled(!runs.empty());
        layout.setText(text);
        layout.setFont(*layoutFont);
        layout.setFormats(ranges);
        layout.setTextOption(option_);
        layout.beginLayout();
        giveEmojiNoScript(layout, runs);
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // Without wrapping the width plays no part: the line takes all.
            line.setLineWidth(wrap_ ? boxWidth_ : 0);
        }
        requireLoadedFaces(layout);
        layout.endLayout();
        return std::max(1, layout.lineCount());
    }

    const QFont &font() const { return font_; }

    // The face drawn from its own bitmaps at this size, or empty.
    const QString &bitmapFace() const { return bitmapFace_; }

    // `font` drawn from the bitmaps of the faces that have them: the
    // toolkit's font engine takes a glyph's embedded bitmap, where there is
    // one, for text drawn without anti-aliasing.
    static QFont fromBitmaps(QFont font)
    {
        font.setStyleStrategy(QFont::StyleStrategy(QFont::NoAntialias | QFont::NoSubpixelAntialias));
        return font;
    }

    // The bitmap face as smoothed outlines, for drawing magnified what was
    // laid out with its bitmaps (at a scale above 1 they would be too
    // small): invalid when there is no bitmap face.
    const QRawFont &outlineFace() const
    {
        if (!outlineFace_) {
            QRawFont outlines;
            if (!bitmapFace_.isEmpty()) {
                QFont font = font_;
                font.setFamilies({bitmapFace_});
                font.setStyleStrategy(
                    QFont::StyleStrategy(QFont::NoFontMerging | QFont::NoSubpixelAntialias));
                outlines = QRawFont::fromFont(font);
                // The face's bitmaps were had, so only memory was wanting.
                if (!outlines.isValid()
                    || outlines.familyName().compare(bitmapFace_, Qt::CaseInsensitive) != 0)
                    throw outOfResources();
            }
            outlineFace_ = outlines;
        }
        return *outlineFace_;
    }
private:
    // `paragraph` with every character that Qt would take as a line or
    // paragraph end or a tab stop made a plain blank, one for one, so that
    // positions in the layout are positions in the paragraph. Only CR and LF
    // end lines here (forEachParagraph), and a tab advances as a blank does.
    static QString withBlanks(const QString &paragraph)
    {
        QString text = paragraph;
        for (QChar &c : text) {
            switch (c.unicode()) {
            case u'\t':
            case u'\v':
            case u'\f':
            case 0x0085:  // NEXT LINE
            case 0x2028:  // LINE SEPARATOR
            case 0x2029:  // PARAGRAPH SEPARATOR
                c = u' ';
                break;
            default:
                break;
            }
        }
        return text;
    }

    // U+FE0F in an emoji run made U+200D, one for one. The colour emoji face
    // maps no glyph to U+FE0F, so the toolkit would take it (and the joiner
    // after it) from another face and cut the sequence in two before
    // shaping; as a joiner it stays in the emoji face, where the shaper
    // skips an extra joiner inside a sequence and draws it as nothing.
    static void hideEmojiSelectors(QString &text, const EmojiRun &run)
    {
        for (qsizetype i = run.start; i < run.start + run.length; ++i) {
            if (text[i] == QChar(0xFE0F))
                text[i] = QChar(0x200D);
        }
    }

    // Gives the items of emoji runs the common script: the toolkit gives a
    // run of emoji the script of the text around it, and chooses fonts and
    // shapes by that script, so that after Khmer, say, a skin-tone
    // modifier would not join its emoji. Runs and items are both in text
    // order, and an emoji run, set in a font of its own, is items of its own.
    static void giveEmojiNoScript(QTextLayout &layout, const std::vector<EmojiRun> &runs)
    {
        if (runs.empty())
            return;
        const QTextEngine *engine = layout.engine();
        if (!engine->layoutData)
            return;
        const auto &items = engine->layoutData->items;
        std::size_t run = 0;
        for (qsizetype i = 0; i < items.size(); ++i) {
            auto &item = const_cast<QScriptItem &>(items.at(i));
            while (run < runs.size() && runs[run].start + runs[run].length <= item.position)
                ++run;
            if (run == runs.size())
                break;
            if (runs[run].presentation == Presentation::Emoji && item.position >= runs[run].start)
                item.analysis.script = QChar::Script_Common;
        }
    }

    // Ranges of `text` drawn from the bitmap face's bitmaps: the stretches
    // of characters it has, outside `others` (emoji, mark clusters and
    // ellipses, which have fonts of their own). Characters it lacks are
    // drawn, as anti-aliased outlines, by the faces behind it; blanks and
    // punctuation between two of those go with them, so that a run of Thai
    // or Arabic words stays one item for the shaper. A range sets only the
    // font's style strategy and takes the rest from the layout's font: the
    // text engine hashes and compares every property a range sets, for
    // every range.
    QList<QTextLayout::FormatRange> bitmapFormats(const QString &text,
                                                  const QList<QTextLayout::FormatRange> &others) const
    {
        enum Kind : std::uint8_t { Bitmap, Other, Neutral };
        std::vector<Kind> kinds(std::size_t(text.size()), Other);
        for (qsizetype i = 0; i < text.size();) {
            char32_t c = text[i].unicode();
            qsizetype length = 1;
            if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                c = QChar::surrogateToUcs4(text[i], text[i + 1]);
                length = 2;
            }
            Kind kind = Other;
            if (bitmapFaceHas(bitmapFace_, c)) {
                const QChar::Script script = QChar::script(c);
                kind = script == QChar::Script_Common || script == QChar::Script_Inherited ? Neutral
                                                                                           : Bitmap;
            }
            std::fill_n(kinds.begin() + i, length, kind);
            i += length;
        }
        // Neutral characters go with the bitmaps unless both their
        // neighbours are drawn by other faces.
        for (qsizetype i = 0; i < text.size();) {
            if (kinds[std::size_t(i)] != Neutral) {
                ++i;
                continue;
            }
            qsizetype end = i;
            while (end < text.size() && kinds[std::size_t(end)] == Neutral)
                ++end;
            const bool between = i > 0 && end < text.size() && kinds[std::size_t(i - 1)] == Other
                && kinds[std::size_t(end)] == Other;
            std::fill(kinds.begin() + i, kinds.begin() + end, between ? Other : Bitmap);
            i = end;
        }
        for (const QTextLayout::FormatRange &other : others) {
            const qsizetype from = std::max(0, other.start);
            const qsizetype to = std::min<qsizetype>(text.size(), qsizetype(other.start) + other.length);
            if (from < to)
                std::fill(kinds.begin() + from, kinds.begin() + to, Other);
        }
        QList<QTextLayout::FormatRange> ranges;
        for (qsizetype i = 0; i < text.size();) {
            if (kinds[std::size_t(i)] != Bitmap) {
                ++i;
                continue;
            }
            qsizetype end = i;
            while (end < text.size() && kinds[std::size_t(end)] == Bitmap)
                ++end;
            QTextLayout::FormatRange range;
            range.start = int(i);
            range.length = int(end - i);
            range.format.setFontStyleStrategy(bitmapFont_.styleStrategy());
            ranges.append(range);
            i = end;
        }
        return ranges;
    }

    // The fonts of emoji runs, made when a text has the first of them.
    const QFont &emojiFont() const
    {
        if (!emojiFont_)
            emojiFont_ = keptFont(emojiFontFor(font_));
        return *emojiFont_;
    }
    const QFont &textPresentationFont() const
    {
        if (!textPresentationFont_)
            textPresentationFont_ = keptFont(textPresentationFontFor(font_));
        return *textPresentationFont_;
    }

    QFont font_;
    QString bitmapFace_;
    QFont bitmapFont_;
    mutable std::optional<QRawFont> outlineFace_;
    mutable std::optional<QFont> emojiFont_;
    mutable std::optional<QFont> textPresentationFont_;
    QTextOption option_;
    qreal ascent_ = 0;
    int lineHeight_ = 0;
    int boxWidth_ = 0;
    bool wrap_ = false;
    bool ellipsis_ = false;
};

// Calls `visit(paragraph)` for each line of `text` as its line breaks cut it:
// CR LF, a lone CR or a lone LF. A break at the very end of the text ends the
// last line and starts no new one; an empty text has no lines.
template <typename Visit>
void forEachParagraph(const QString &text, Visit &&visit)
{
    qsizetype start = 0;
    const qsizetype size = text.size();
    while (start < size) {
        qsizetype end = start;
        while (end < size && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        if (!visit(text.sliced(start, end - start)))
            return;
        if (end < size && text[end] == u'\r' && end + 1 < size && text[end + 1] == u'\n')
            ++end;
        start = end + 1;
    }
}

// Asks for room in memory before the toolkit is given text to lay out or
// draw: once at first, then again after every kPieceChars units, so that
// its work between two asks stays within what was asked for.
class HeadroomMeter {
public:
    void before(qsizetype units)
    {
        // A line laid out whole however long it is (unwrapped, or one word
        // longer than a piece) gets room in proportion to its length.
        if (units > kPieceChars) {
            requireHeadroom(kToolkitHeadroom + std::size_t(units) * kToolkitBytesPerUnit);
            checked_ = true;
            since_ = 0;
            return;
        }
        if (checked_ && since_ + units <= kPieceChars) {
            since_ += units;
            return;
        }
        requireHeadroom();
        checked_ = true;
        since_ = units;
    }

private:
    bool checked_ = false;
    qsizetype since_ = 0;
};

// Lays out `paragraph` as TextSetup::layOut does and calls
// `visit(layout, text, count)` with a layout of `text`, a piece of the
// paragraph, whose first `count` lines are the paragraph's next lines (as
// many as layOut would count: 1 for an empty paragraph, which has no line
// to show). A wrapped paragraph longer than kPieceChars is laid out in
// pieces: each starts where the lines kept from the one before end, and
// keeps its lines but those that end within kPieceLookAhead units of the
// piece's end (the last line may be cut short by it), so that every line is
// the one the whole paragraph gives. A piece that keeps no line (one line
// longer than a piece) is laid out again twice as long. Stops when `visit`
// returns false.
template <typename Visit>
void layOutInPieces(const TextSetup &setup, QTextLayout &layout, const QString &paragraph,
                    HeadroomMeter &meter, Visit &&visit)
{
    if (!setup.wraps() || paragraph.size() <= kPieceChars) {
        meter.before(paragraph.size());
        const int count = setup.layOut(layout, paragraph);
        visit(std::as_const(layout), paragraph, count);
        return;
    }
    qsizetype start = 0;
    qsizetype length = kPieceChars;
    for (;;) {
        qsizetype end = std::min(paragraph.size(), start + length);
        // Never split a surrogate pair, so the piece is valid text.
        if (end < paragraph.size() && paragraph[end].isLowSurrogate())
            --end;
        meter.before(end - start);
        const QString piece = paragraph.sliced(start, end - start);
        const int count = setup.layOut(layout, piece);
        if (end == paragraph.size()) {
            visit(std::as_const(layout), piece, count);
            return;
        }
        int kept = count - 1;
        while (kept > 0 && piece.size() - layout.lineAt(kept).textStart() < kPieceLookAhead)
            --kept;
        if (kept == 0) {
            length *= 2;
            continue;
        }
        if (!visit(std::as_const(layout), piece, kept))
            return;
        start += layout.lineAt(kept).textStart();
        length = kPieceChars;
    }
}

// Whether the text before a cut is East Asian (Han, kana, Hangul, their
// punctuation and full-width forms), whose ellipsis is centred on the line.
bool isEastAsian(char32_t c)
{
    switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
        return true;
    default:
        return (c >= 0x3000 && c <= 0x303f) || (c >= 0xff00 && c <= 0xffef)
            || (c >= 0xfe30 && c <= 0xfe4f);
    }
}

// The last character of `text`, or 0 for an empty text.
char32_t lastCharacter(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const qsizetype last = text.size() - 1;
    if (text[last].isLowSurrogate() && last > 0 && text[last - 1].isHighSurrogate())
        return QChar::surrogateToUcs4(text[last - 1], text[last]);
    return text[last].unicode();
}

// How a cut line ends: the ellipsis and the font it is drawn in.
struct Ellipsis {
    QString text;
    std::optional<QFont> font;  // the line's font when empty
};

// The ellipsis for a cut that keeps `kept` (the first `kept.size()` code
// units of `layout`'s text): after East Asian text the line's font draws
// "…" as that text expects, centred in the Song face; after any other text
// it is drawn in the face of the character it follows, so that a Latin line
// ends in dots on its baseline, as three full stops where that face's own
// "…" is a centred one.
// Whether the last strong character of `text` runs right to left.
bool endsRightToLeft(const QString &text)
{
    for (qsizetype i = text.size(); i > 0; --i) {
        switch (text[i - 1].direction()) {
        case QChar::DirL:
            return false;
        case QChar::DirR:
        case QChar::DirAL:
            return true;
        default:
            break;
        }
    }
    return false;
}

Ellipsis ellipsisInFaceAfter(const QString &kept, const QTextLayout &layout, const TextSetup &setup)
{
    const char32_t last = lastCharacter(kept);
    if (last == 0 || isEastAsian(last))
        return {QString(kEllipsis), std::nullopt};
    const int length = QChar::requiresSurrogates(last) ? 2 : 1;
    const QList<QGlyphRun> runs = layout.glyphRuns(int(kept.size()) - length, length);
    if (runs.isEmpty())
        return {QString(kEllipsis), std::nullopt};
    const QRawFont raw = runs.front().rawFont();
    QFont font = setup.font();
    QStringList families = font.families();
    families.removeAll(raw.familyName());
    families.prepend(raw.familyName());
    font.setFamilies(families);
    if (raw.familyName().compare(setup.bitmapFace(), Qt::CaseInsensitive) == 0)
        font = TextSetup::fromBitmaps(font);
    font = keptFont(font);

    QString text(kEllipsis);
    const QList<quint32> glyphs = raw.glyphIndexesForString(text);
    if (glyphs.size() == 1 && glyphs.front() != 0) {
        // Dots centred on the line sit well above the baseline.
        const QRectF box = raw.boundingRect(glyphs.front());
        if (box.bottom() < -0.15 * raw.pixelSize())
            text = QStringLiteral("...");
    }
    return {text, font};
}

// The ellipsis for a cut that keeps `kept`, on the side where the text was
// cut: after right-to-left text that is its left, so it is followed by a
// right-to-left mark that makes it part of that text's run (else, a neutral
// before the line's end, it would sit at the run's right, beside the
// logical start).
Ellipsis ellipsisAfter(const QString &kept, const QTextLayout &layout, const TextSetup &setup)
{
    Ellipsis ellipsis = ellipsisInFaceAfter(kept, layout, setup);
    if (endsRightToLeft(kept))
        ellipsis.text += QChar(0x200F);
    return ellipsis;
}

// Lays out `kept` followed by `ellipsis` on one line, the ellipsis in its
// own font.
void layOutCut(QTextLayout &layout, const QString &kept, const Ellipsis &ellipsis,
               const TextSetup &setup)
{
    QList<QTextLayout::FormatRange> formats;
    if (ellipsis.font) {
        QTextLayout::FormatRange range;
        range.start = int(kept.size());
        range.length = int(ellipsis.text.size());
        range.format.setFont(*ellipsis.font);
        formats.append(range);
    }
    setup.layOut(layout, kept + ellipsis.text, formats);
}

// `paragraph`, laid out in `layout` on one line too wide for the box, cut at a
// character boundary and ended with an ellipsis so that it fits: a start of
// the text in its logical order (whatever the direction its runs are shown
// in), without the blanks it would end with, that fits with its ellipsis
// while one character more would not. When not even one character fits, the
// ellipsis alone.
struct Cut {
    std::unique_ptr<QTextLayout> layout;  // the cut line, laid out
    QString text;
};

Cut layOutElided(const QString &paragraph, const QTextLayout &layout, const TextSetup &setup)
{
    // The ends of the paragraph's starts that stop at a character boundary.
    std::vector<int> ends{0};
    for (int pos = 0; pos < paragraph.size();) {
        const int next = layout.nextCursorPosition(pos);
        if (next <= pos)
            break;
        ends.push_back(next);
        pos = next;
    }

    // The kept text of the start ending at ends[i], and whether it fits with
    // its ellipsis. The width of a start and its ellipsis grows with the start
    // nearly everywhere (joined or kerned glyphs can shrink it a little), so
    // the search keeps a start that fits (`fitting`) below one that does not
    // (`tooWide`) and closes in on their border: every answer fits, in a
    // number of layouts that grows with the logarithm of the kept length.
    const auto keptText = [&](std::size_t i) {
        QString kept = paragraph.first(ends[i]);
        while (!kept.isEmpty() && kept.back().isSpace())
            kept.chop(1);
        return kept;
    };
    // The layout of the longest start found to fit is kept for the answer.
    auto trial = std::make_unique<QTextLayout>();
    Cut best{std::make_unique<QTextLayout>(), QString()};
    std::size_t bestEnd = 0;
    const auto fits = [&](std::size_t i) {
        const QString kept = keptText(i);
        if (kept.isEmpty())
            return true;
        const Ellipsis ellipsis = ellipsisAfter(kept, layout, setup);
        layOutCut(*trial, kept, ellipsis, setup);
        if (trial->lineAt(0).naturalTextWidth() > setup.boxWidth())
            return false;
        if (i > bestEnd) {
            std::swap(trial, best.layout);
            best.text = kept + ellipsis.text;
            bestEnd = i;
        }
        return true;
    };
    // The search starts where the whole line's layout puts the room's end:
    // right, or nearly, for text running left to right, a guess for any other.
    // From there it gallops (1, 2, 4... characters) to a border that it then
    // halves, so that a line a hundred thousand characters long costs as much
    // as the start that fits, not as the whole line.
    const QTextLine line = layout.lineAt(0);
    const qreal room = setup.boxWidth() - QFontMetricsF(setup.font()).horizontalAdvance(kEllipsis);
    const std::size_t guess = std::size_t(
        std::partition_point(ends.begin() + 1, ends.end(),
                             [&](int end) { return line.cursorToX(end) <= room; })
        - ends.begin() - 1);
    std::size_t fitting = 0;
    std::size_t tooWide = ends.size();
    if (guess == 0 || fits(guess)) {
        fitting = guess;
        for (std::size_t step = 1; fitting + step < tooWide; step *= 2) {
            if (!fits(fitting + step)) {
                tooWide = fitting + step;
                break;
            }
            fitting += step;
        }
    } else {
        tooWide = guess;
        for (std::size_t step = 1; step < tooWide; step *= 2) {
            if (fits(tooWide - step)) {
                fitting = tooWide - step;
                break;
            }
            tooWide -= step;
        }
    }
    while (tooWide - fitting > 1) {
        const std::size_t middle = fitting + (tooWide - fitting) / 2;
        if (fits(middle))
            fitting = middle;
        else
            tooWide = middle;
    }
    if (bestEnd != fitting || best.text.isEmpty()) {
        // The start that fits keeps nothing but blanks, or was never laid out.
        const QString kept = keptText(fitting);
        const Ellipsis ellipsis = kept.isEmpty() ? Ellipsis{QString(kEllipsis), std::nullopt}
                                                 : ellipsisAfter(kept, layout, setup);
        layOutCut(*best.layout, kept, ellipsis, setup);
        best.text = kept + ellipsis.text;
    }
    return best;
}

} // namespace

std::vector<DrawnGlyph> drawnGlyphs(const Font &font, std::string_view text)
{
    const TextSetup setup(font, 0, 0);
    QTextLayout layout;
    HeadroomMeter meter;
    std::vector<DrawnGlyph> glyphs;
    const QString paragraph = QString::fromUtf8(text.data(), qsizetype(text.size()));
    meter.before(paragraph.size());
    setup.layOut(layout, paragraph);
    for (const QGlyphRun &run : layout.glyphRuns()) {
        const QRawFont raw = run.rawFont();
        const std::string face = raw.familyName().toStdString();
        for (const quint32 glyph : run.glyphIndexes())
            glyphs.push_back({face, glyph, !raw.boundingRect(glyph).isEmpty()});
    }
    return glyphs;
}

int lineHeight(const Font &font)
{
    return TextSetup(font, 0, 0).lineHeight();
}

std::vector<std::string> layoutLines(const Font &font, std::string_view text, int boxWidth,
                                     unsigned format)
{
    const TextSetup setup(font, boxWidth, format);
    std::vector<std::string> lines;
    QTextLayout layout;
    HeadroomMeter meter;
    forEachParagraph(QString::fromUtf8(text.data(), qsizetype(text.size())),
                     [&](const QString &paragraph) {
        layOutInPieces(setup, layout, paragraph, meter,
                       [&](const QTextLayout &piece, const QString &pieceText, int count) {
            if (paragraph.isEmpty()) {
                lines.emplace_back();
            } else if (setup.ellipsis() && piece.lineAt(0).naturalTextWidth() > setup.boxWidth()) {
                lines.push_back(layOutElided(paragraph, piece, setup).text.toStdString());
            } else {
                for (int i = 0; i < count; ++i) {
                    const QTextLine line = piece.lineAt(i);
                    lines.push_back(pieceText.sliced(line.textStart(), line.textLength()).toStdString());
                }
            }
            return true;
        });
        return true;
    });
    return lines;
}

int DrawTextA(Canvas &canvas, std::string_view text, Rect &rect, unsigned format)
{
    if (text.empty()) {
        if (format & DT_CALCRECT) {
            rect.Right = rect.Left;
            rect.Bottom = rect.Top;
        }
        return 0;
    }

    // A scaled font lays the text out at its own size in the box as it is at
    // scale 1, and magnifies what it measures and draws.
    const double scale = canvas.font().scale();
    const long long boxWidth = 0LL + rect.Right - rect.Left;
    const TextSetup setup(canvas.font(),
                          saturated(scale == 1 ? boxWidth : std::llround(double(boxWidth) / scale)),
                          format);
    const QString string = QString::fromUtf8(text.data(), qsizetype(text.size()));
    const int lineHeight = setup.lineHeight();
    const auto magnified = [scale](double length) {
        return std::ceil(scale == 1 ? length : length * scale);
    };
    QTextLayout layout;
    HeadroomMeter meter;

    if (format & DT_CALCRECT) {
        qreal widest = 0;
        long long lines = 0;
        forEachParagraph(string, [&](const QString &paragraph) {
            layOutInPieces(setup, layout, paragraph, meter,
                           [&](const QTextLayout &piece, const QString &, int count) {
                lines += count;
                for (int i = 0; i < std::min(count, piece.lineCount()); ++i)
                    widest = std::max(widest, piece.lineAt(i).naturalTextWidth());
                return true;
            });
            return true;
        });
        const int height = saturated(static_cast<long long>(magnified(double(lines * lineHeight))));
        rect.Right = saturated(rect.Left + static_cast<long long>(magnified(widest)));
        rect.Bottom = saturated(0LL + rect.Top + height);
        return height;
    }

    QImage *image = canvas.pixels();
    // The box within the picture; empty when they do not meet.
    QRect clip;
    if (image) {
        const int left = std::max(rect.Left, 0);
        const int top = std::max(rect.Top, 0);
        const int right = std::min(rect.Right, image->width());
        const int bottom = std::min(rect.Bottom, image->height());
        if (left < right && top < bottom)
            clip = QRect(left, top, right - left, bottom - top);
    }

    std::optional<QPainter> painter;
    // Where lines are placed: the box's top left at scale 1, else the origin
    // of the painter's magnified coordinates, which starts there.
    qreal originX = rect.Left;
    qreal originY = rect.Top;
    if (!clip.isEmpty()) {
        // A painter that cannot begin (its buffers not to be had) would
        // draw nothing and say nothing.
        requireHeadroom();
        painter.emplace(image);
        if (!painter->isActive())
            throw outOfResources();
        painter->setClipRect(clip);
        painter->setPen(QColor::fromRgb(canvas.font().color().resolve()));
        if (scale != 1) {
            painter->translate(rect.Left, rect.Top);
            painter->scale(scale, scale);
            originX = 0;
            originY = 0;
        }
    }
    const bool opaque = canvas.brush().style != bsClear;
    const QColor background = QColor::fromRgb(canvas.brush().color.resolve());

    // Draws one line whose top is at `top`, `width` pixels wide.
    const auto drawLine = [&](const QTextLine &line, qreal width, qreal top) {
        if (opaque) {
            painter->fillRect(QRectF(originX, top, std::ceil(width), lineHeight), background);
        }
        const QPointF at(originX, top + setup.ascent() - line.ascent());
        if (scale == 1 || setup.bitmapFace().isEmpty()) {
            line.draw(&*painter, at);
            return;
        }
        // Magnified: the bitmap face's glyphs as outlines, where the layout
        // (the same at every scale) put its bitmaps. Each outline is centred
        // in its bitmap's cell: where the outlines are full-width (Greek and
        // Cyrillic in the Song face) the bitmaps are narrower.
        const QRawFont &outlines = setup.outlineFace();
        for (QGlyphRun run : line.glyphRuns()) {
            if (outlines.isValid()
                && run.rawFont().familyName().compare(setup.bitmapFace(), Qt::CaseInsensitive) == 0) {
                const QList<quint32> glyphs = run.glyphIndexes();
                const QList<QPointF> cells = run.rawFont().advancesForGlyphIndexes(glyphs);
                const QList<QPointF> shapes =
                    outlines.advancesForGlyphIndexes(glyphs, QRawFont::UseDesignMetrics);
                QList<QPointF> positions = run.positions();
                for (qsizetype i = 0; i < positions.size() && i < cells.size() && i < shapes.size(); ++i)
                    positions[i].rx() += (cells[i].x() - shapes[i].x()) / 2;
                run.setPositions(positions);
                run.setRawFont(outlines);
            }
            painter->drawGlyphRun(at, run);
        }
    };

    long long lines = 0;
    forEachParagraph(string, [&](const QString &paragraph) {
        layOutInPieces(setup, layout, paragraph, meter,
                       [&](const QTextLayout &piece, const QString &, int count) {
            for (int i = 0; i < count && painter && !paragraph.isEmpty(); ++i) {
                const long long offset = (lines + i) * lineHeight;
                const double top = rect.Top + (scale == 1 ? double(offset) : scale * double(offset));
                if (top >= clip.top() + clip.height())
                    break;
                if (top + (scale == 1 ? lineHeight : scale * lineHeight) <= clip.top())
                    continue;
                const QTextLine line = piece.lineAt(i);
                if (setup.ellipsis() && line.naturalTextWidth() > setup.boxWidth()) {
                    const Cut cut = layOutElided(paragraph, piece, setup);
                    const QTextLine cutLine = cut.layout->lineAt(0);
                    drawLine(cutLine, cutLine.naturalTextWidth(), originY + qreal(offset));
                } else {
                    drawLine(line, line.naturalTextWidth(), originY + qreal(offset));
                }
            }
            lines += count;
            return true;
        });
        return true;
    });
    return saturated(static_cast<long long>(magnified(double(lines * lineHeight))));
}

} // namespace platform
