// Text drawing and fonts: line breaking, measuring, ellipsis, clipping, the
// face mapping and the cut of face names.

#include "graphics/fonts.h"
#include "graphics/graphics.h"
#include "graphics/text.h"

#include "desktop/qt_fonts.h"
#include "qt_picture.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <unicode/ubrk.h>

#include <iconv.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using platform::Bitmap;
using platform::DT_CALCRECT;
using platform::DT_WORD_ELLIPSIS;
using platform::DT_WORDBREAK;
using platform::Font;
using platform::Rect;

// Checks text from its layout down to its pixels. The lines come back as strings from layoutLines,
// sizes and ink from DrawTextA, and the faces used from drawnGlyphs. Expected widths are mostly
// measured through Qt with the helpers here, so that boxes follow the installed fonts instead of
// fixed numbers. Drawing tests set the canvas's font and brush first, draw, then turn the bitmap
// into a QImage and look at its pixels. The tests share no drawing state: each makes its own
// bitmaps.
Font fontOf(const std::string &face, int points)
{
    Font font;
    font.setName(face);
    font.setSize(points);
    return font;
}

// Width of `text` on one line in `font`, as the layout measures it.
double widthOf(const Font &font, const std::string &text)
{
    // No line width is set, so the text is not wrapped and its natural width is that of the whole
    // string. The result is fractional: callers round it down or up according to whether the box
    // must stay below the width or hold it.
    QTextLayout layout(QString::fromStdString(text), platform::makeQFont(font));
    QTextOption option;
    // Without this flag the natural width leaves out blanks at the end, and a text ending in one
    // would measure too narrow.
    option.setFlags(QTextOption::IncludeTrailingSpaces);
    layout.setTextOption(option);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    return layout.lineAt(0).naturalTextWidth();
}

// The brackets make blanks at a line's end and empty lines visible in failure messages: the lines
// "a " and "" print as "[a ][]".
std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += "[" + line + "]";
    return text;
}

// The callers count on a new bitmap being white all over: many look for ink against white without
// having filled the picture first.
Bitmap whiteBitmap(int width, int height)
{
    Bitmap bitmap;
    bitmap.setHeight(height);
    bitmap.setWidth(width);
    return bitmap;
}

// Pixels that are not `background`, as a box of all of them (empty when none).
QRect inkBounds(const QImage &image, QRgb background)
{
    // Starts as a null rectangle. Uniting it with a pixel gives that pixel's box, and a picture
    // without ink returns it unchanged, which is why callers can compare the result with QRect().
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Both colours are made opaque before comparing, so a pixel that differs from the
            // background in its alpha alone is not ink.
            if ((image.pixel(x, y) | 0xff000000u) != (background | 0xff000000u))
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

// ---------------------------------------------------------------------------
// Line breaking

struct BreakCase {
    const char *name;
    const char *face;
    std::string text;
    std::string boxFits;  // the box is as wide as this text plus `slack`
    // May be negative: with an empty `boxFits` and a slack of -100 the box is 100 pixels below
    // zero, narrower than any piece.
    double slack;
    // Blanks at a break stay at the end of the line before it, so the expected lines put together
    // are the text again.
    std::vector<std::string> lines;
};

// The box width is derived from the text that should fit, then the lines are compared as strings.
// "hello world again" in a box for "hello wor" has no room for "world" on the first line, so the
// whole word moves down and the line is "hello ".
TEST(TextLayout, WrapsAtLineBreakOpportunities)
{
    // Song at 10 points: Chinese characters are square, as wide as the
    // font is high; the boxes leave half a character of slack.
    std::vector<BreakCase> cases = {
        {"Chinese breaks between characters", "宋体", "一二三四五六七", "一二三", 6,
         {"一二三", "四五六", "七"}},
        {"no line ends with （", "宋体", "一二（三四五", "一二（", 6, {"一二", "（三四", "五"}},
        {"Latin breaks after blanks", "MS Sans Serif", "hello world again", "hello world", 2,
         {"hello world ", "again"}},
        {"Latin keeps words whole", "MS Sans Serif", "hello world again", "hello wor", 2,
         {"hello ", "world ", "again"}},
        {"a break after a hyphen", "MS Sans Serif", "well-known fact", "well-kn", 1,
         {"well-", "known ", "fact"}},
        {"numbers stay whole", "MS Sans Serif", "pi is 3.14159", "pi is 3.1", 1,
         {"pi is ", "3.14159"}},
        {"a word wider than the box stays whole", "MS Sans Serif", "a supercalifragilistic b",
         "a super", 1, {"a ", "supercalifragilistic ", "b"}},
        {"mixed Latin and Chinese", "宋体", "Qt 绘制中文，好。", "Qt 绘制", 3,
         {"Qt 绘制", "中文，", "好。"}},
        {"Chinese after a Latin word", "MS Sans Serif", "abc中文字", "abc中", 2,
         {"abc中", "文字"}},
        {"a zero-width box puts each piece on its own line", "宋体", "一二 ab", "", -100,
         {"一", "二 ", "ab"}},
    };
    // Three characters and half of another fit. The mark would be fourth and does not fit, but may
    // not begin a line either, so it takes the character before it along: "一二", then "三，四", then
    // "五".
    for (const char *closing : {"，", "。", "！", "）", "》", "」"}) {
        const std::string c(closing);
        cases.push_back({"no line begins with closing punctuation", "宋体",
                         "一二三" + c + "四五", "一二三", 6,
                         {"一二", "三" + c + "四", "五"}});
    }
    for (const BreakCase &c : cases) {
        const Font font = fontOf(c.face, 10);
        // Rounded down, so that the box is never wider than the text and its slack together.
        const int box = int(std::floor(widthOf(font, c.boxFits) + c.slack));
        const auto lines = platform::layoutLines(font, c.text, box, DT_WORDBREAK);
        EXPECT_EQ(lines, c.lines) << c.name << ": have " << joined(lines) << ", want "
                                  << joined(c.lines) << " (box " << box << " px)";
    }
}

// A paragraph of 370,000 characters wraps into the lines the rule gives:
// at a zero-width box, one line for each stretch between two of ICU's line
// break opportunities; in wider boxes, lines that end at opportunities, each
// fitting the box (but for one whole word) while taking the next word too
// would not.
TEST(TextLayout, ALongParagraphWrapsAsAWhole)
{
    // Some entries end in a blank and others do not, and there are brackets, a hyphen and a full
    // stop among them, so break opportunities come from more rules than the one for blanks.
    const char *words[] = {"hello ", "签名", "文本内容 ", "card, ", "lorem ", "（测试）", "12345 ",
                           "ipsum-dolor ", "。"};
    std::string text;
    // A small generator picks the words, giving the same text on each run. Its unsigned arithmetic
    // wraps around by definition, and the higher bits choose the word because the low bits of such
    // a generator repeat after few steps. The limit is in UTF-8 bytes, not characters.
    for (unsigned i = 0; text.size() < 300000; i = i * 1103515245u + 12345u)
        text += words[(i >> 16) % std::size(words)];
    text += std::string(70000, 'w') + " end";  // one very long word
    const Font font = fontOf("宋体", 10);

    const QString paragraph = QString::fromStdString(text);
    std::vector<std::string> pieces;
    {
        UErrorCode error = U_ZERO_ERROR;
        // ICU reads the QString's UTF-16 units in place and does not copy them, so `paragraph`
        // must stay alive and unchanged until the iterator is closed. The offsets it returns count
        // the same units that `sliced` takes.
        UBreakIterator *breaks = ubrk_open(UBRK_LINE, "", reinterpret_cast<const UChar *>(paragraph.utf16()),
                                           int32_t(paragraph.size()), &error);
        ASSERT_TRUE(U_SUCCESS(error));
        int32_t from = 0;
        // The iterator stands at offset 0 when opened, so the first call already gives the end of
        // the first piece. Each piece runs from the last boundary to the new one and keeps its
        // blanks, and together they make up the whole paragraph.
        for (int32_t to = ubrk_next(breaks); to != UBRK_DONE; to = ubrk_next(breaks)) {
            pieces.push_back(paragraph.sliced(from, to - from).toStdString());
            from = to;
        }
        ubrk_close(breaks);
    }
    // Nothing fits a box of no width, so a line must end at each opportunity, and the lines are
    // exactly ICU's pieces.
    EXPECT_EQ(platform::layoutLines(font, text, 0, DT_WORDBREAK), pieces) << "box 0";

    Bitmap bitmap = whiteBitmap(10, 10);
    bitmap.canvas().font() = font;
    // Blanks at a line's end may hang over the box's edge, so they are taken off before measuring.
    // The line is passed by value, which leaves the caller's string whole for the comparisons.
    // With the box's left at 0, the Right that comes back is the width.
    const auto widthOfLine = [&](std::string line) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        Rect rect{0, 0, 0, 0};
        platform::DrawTextA(bitmap.canvas(), line, rect, DT_CALCRECT);
        return rect.Right;
    };
    for (const int box : {97, 400, 3000}) {
        const auto lines = platform::layoutLines(font, text, box, DT_WORDBREAK);
        std::string all;
        // Runs on through all lines of one box: each line takes up the pieces where the line
        // before left off, so a piece that was skipped or repeated shows up as a mismatch.
        std::size_t piece = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            all += lines[i];
            // The pieces this line is made of.
            std::string made;
            std::size_t count = 0;
            // Takes pieces until they are at least as long as the line. A line that ends inside a
            // piece makes them longer than it: for a line "hel", the piece "hello " is taken and
            // the comparison below fails.
            while (made.size() < lines[i].size() && piece < pieces.size()) {
                made += pieces[piece++];
                ++count;
            }
            ASSERT_EQ(made, lines[i]) << "box " << box << ", line " << i << " ends where no break is";
            // A line of a single piece may be wider than the box, since a word is not split; the
            // 70,000 letters in a row are such a piece. With two or more pieces the line had a
            // place to break and must fit.
            if (count > 1) {
                ASSERT_LE(widthOfLine(lines[i]), box) << "box " << box << ", line " << i;
            }
            if (piece < pieces.size() && i + 1 < lines.size() && i % 7 == 0) {
                ASSERT_GT(widthOfLine(lines[i] + pieces[piece]), box)
                    << "box " << box << ", line " << i << " could take the next word";
            }
        }
        // Compared as a truth value, so that a failure does not print two strings of several
        // hundred thousand bytes.
        EXPECT_EQ(all == text, true) << "box " << box << ": the lines are not the text";
    }
}

// CR LF together is one break, while a lone CR or LF is one by itself, so LF CR is two and leaves
// an empty line between. A break at the very end opens no further line: "ab\r\n" is one line and
// "\r\n" is one empty line, but empty text has no lines.
TEST(TextLayout, LineBreaksEndLines)
{
    const Font font = fontOf("MS Sans Serif", 10);
    struct Case {
        const char *text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"ab\r\ncd", {"ab", "cd"}},
        {"ab\rcd\nef", {"ab", "cd", "ef"}},
        {"ab\r\n\r\ncd", {"ab", "", "cd"}},
        {"ab\n\rcd", {"ab", "", "cd"}},
        {"ab\r\n", {"ab"}},
        {"\r\n", {""}},
        {"\r\nab", {"", "ab"}},
    };
    // The splitting must not depend on the format. At 1000 pixels the box is wide enough that
    // neither wrapping nor the ellipsis changes a line.
    for (unsigned format : {0u, DT_WORDBREAK, DT_WORD_ELLIPSIS}) {
        for (const Case &c : cases) {
            const auto lines = platform::layoutLines(font, c.text, 1000, format);
            EXPECT_EQ(lines, c.lines) << "format " << format << ", text \"" << c.text
                                      << "\": have " << joined(lines) << ", want "
                                      << joined(c.lines);
        }
    }
}

// Each separator is put between "ab" and "cd" and must stay in the returned line as it is, measure
// the same as a blank, and allow a wrap behind it.
TEST(TextLayout, OtherSeparatorsAndTabsAreBlanks)
{
    // Only CR and LF end lines; the other line and paragraph separators and
    // the tab take a blank's room, and a wrapped line may break after them
    // as after a blank.
    const Font font = fontOf("MS Sans Serif", 10);
    Bitmap bitmap = whiteBitmap(10, 10);
    bitmap.canvas().font() = font;
    const auto measured = [&](const std::string &text, unsigned format) {
        // The 1000 pixels matter with DT_WORDBREAK, where a narrow box would wrap the text and
        // change both edges being compared.
        Rect rect{0, 0, 1000, 0};
        platform::DrawTextA(bitmap.canvas(), text, rect, DT_CALCRECT | format);
        return rect;
    };
    for (const char *separator : {"\t", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
        const std::string text = std::string("ab") + separator + "cd";
        // The separators cannot be seen in a message, so their code is printed, as a decimal
        // number: the tab is 9 and U+2028 is 8232.
        const std::string shown = "\\u+" + std::to_string(int(QString::fromUtf8(separator)[0].unicode()));
        for (unsigned format : {0u, DT_WORDBREAK, DT_WORD_ELLIPSIS}) {
            const auto lines = platform::layoutLines(font, text, 1000, format);
            EXPECT_EQ(lines, std::vector<std::string>{text})
                << shown << ", format " << format << ": have " << joined(lines);
        }
        EXPECT_EQ(measured(text, 0), measured("ab cd", 0)) << shown << " is not a blank's width";
        EXPECT_EQ(measured(text, DT_WORDBREAK), measured("ab cd", DT_WORDBREAK)) << shown;
        // Holds "ab", the separator and "c", but not the "d" as well. The second word therefore
        // has to move down whole, and the separator stays behind at the end of the first line.
        const int narrow = int(std::ceil(widthOf(font, "ab c")));
        const auto wrapped = platform::layoutLines(font, text, narrow, DT_WORDBREAK);
        EXPECT_EQ(wrapped, (std::vector<std::string>{std::string("ab") + separator, "cd"}))
            << shown << ": have " << joined(wrapped);
    }
}

// With format 0, even a box one pixel wide leaves the text on one line, blanks and all.
TEST(TextLayout, UnwrappedTextIgnoresTheBoxWidth)
{
    const Font font = fontOf("宋体", 10);
    const auto lines = platform::layoutLines(font, "一二三 四五六 seven", 1, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"一二三 四五六 seven"}) << "have " << joined(lines);
}

// ---------------------------------------------------------------------------
// Ellipsis

TEST(TextLayout, EllipsisCutsLinesToFitTheBox)
{
    struct Case {
        const char *face;
        const char *text;
        int box;
        const char *want;  // the line as drawn
    };
    const Font song = fontOf("宋体", 11);
    const Font sans = fontOf("MS Sans Serif", 11);
    // The boxes are built from these two widths. If both are 15 pixels, two characters and the
    // ellipsis need 45: a box of 45 gives "一二…", while one of 44 has room for a single character
    // and gives "一…".
    const int hanzi = int(widthOf(song, "一"));
    const int ellipsis = int(std::ceil(widthOf(song, "…")));
    // The ellipsis appears where the whole line does not fit: six characters in a box for six stay
    // as they are. In a box of one pixel no character can be kept, yet the ellipsis itself
    // remains.
    const std::vector<Case> cases = {
        {"宋体", "一二三四五六", 2 * hanzi + ellipsis, "一二…"},
        {"宋体", "一二三四五六", 2 * hanzi + ellipsis - 1, "一…"},
        {"宋体", "一二三四五六", 6 * hanzi, "一二三四五六"},
        {"宋体", "一二", 1, "…"},
        {"MS Sans Serif", "the nickname", int(std::ceil(widthOf(sans, "the ni…"))), "the ni…"},
        // The blank before the cut goes with the word it stood before.
        {"MS Sans Serif", "the nickname", int(std::ceil(widthOf(sans, "the …"))), "the…"},
        {"MS Sans Serif", "the nickname", int(std::ceil(widthOf(sans, "the nickname"))),
         "the nickname"},
    };
    for (const Case &c : cases) {
        const Font font = fontOf(c.face, 11);
        const auto lines = platform::layoutLines(font, c.text, c.box, DT_WORD_ELLIPSIS);
        ASSERT_EQ(lines.size(), 1u) << c.text << ": have " << joined(lines);
        EXPECT_EQ(lines[0], c.want) << c.text << " in " << c.box << " px: have " << lines[0]
                                    << ", want " << c.want;
        // A lone ellipsis is exempt, since it is kept even in a box narrower than itself.
        if (lines[0] != "…") {
            EXPECT_LE(widthOf(font, lines[0]), c.box)
                << lines[0] << " passes the box's right edge at " << c.box;
        }
    }
}

TEST(TextLayout, EllipsisKeepsTheLogicalStartThatFits)
{
    // Right-to-left and mixed lines are cut like any other: their logical
    // start, as much of it as fits with the ellipsis, whichever way its runs
    // are shown.
    struct Case {
        const char *name;
        const char *face;
        int points;
        std::string text;
        int box;
        // A lower bound on what is kept. It catches a cut that fits the box but throws away far
        // more than it has to, as could happen when the end of a right-to-left line is looked for
        // on the wrong side.
        std::string mustKeep;  // a start the cut line keeps at least
    };
    const std::vector<Case> cases = {
        {"Hebrew", "宋体", 11, "שלום עולם ומלואו ועוד מילים רבות", 103, "שלום"},
        {"Latin, then Arabic", "宋体", 9, "Hello مرحبا بالعالم الجميل والكبير جدا", 160,
         "Hello مرحبا"},
        {"Arabic", "MS Sans Serif", 10, "مرحبا بالعالم الجميل والكبير جدا", 100, "مرحبا"},
        {"Arabic, then Latin", "MS Sans Serif", 10, "مرحبا بالعالم hello world and more", 130,
         "مرحبا بالعالم"},
        {"a long line", "MS Sans Serif", 10, std::string(5000, 'x'), 300,
         std::string(30, 'x')},
    };
    for (const Case &c : cases) {
        const Font font = fontOf(c.face, c.points);
        const auto lines = platform::layoutLines(font, c.text, c.box, DT_WORD_ELLIPSIS);
        ASSERT_EQ(lines.size(), 1u) << c.name << ": have " << joined(lines);
        const std::string &line = lines[0];
        // The ellipsis is one character or three dots, depending on the face. A form that is not
        // found gives npos, the largest value there is, so the smaller of the two is the position
        // of the form that is present, and npos comes out when neither is.
        const std::size_t cut = std::min(line.rfind("…"), line.rfind("..."));
        ASSERT_NE(cut, std::string::npos) << c.name << ": have " << line << ", want an ellipsis";
        // The bytes before the ellipsis must equal the same number of bytes at the start of the
        // text, in logical order, whatever order the runs are shown in.
        EXPECT_EQ(c.text.compare(0, cut, line, 0, cut), 0)
            << c.name << ": have " << line << ", want a start of the text";
        EXPECT_GE(cut, c.mustKeep.size()) << c.name << ": have " << line << ", want at least "
                                          << c.mustKeep << "…";
        if (std::string_view(c.face) == "MS Sans Serif") {
            // One face for the whole line: its measured width is the drawn one.
            EXPECT_LE(widthOf(font, line), c.box) << c.name << ": " << line << " passes the box";
        }
        // One more character would not fit with "…".
        const QString text = QString::fromStdString(c.text);
        // `cut` counts UTF-8 bytes, but the QString is indexed in UTF-16 units, so the kept part
        // is converted to find its length there.
        const qsizetype kept = QString::fromStdString(line.substr(0, cut)).size();
        qsizetype next = kept;
        // A blank before the cut is dropped from the line, so the next character worth trying is
        // the first one after the blanks. For "the…" cut from "the nickname", the longer candidate
        // is "the n…".
        while (next < text.size() && text[next].isSpace())
            ++next;
        if (next < text.size()) {
            const std::string longer = text.first(next + 1).toStdString() + "…";
            // The pixel taken off the box allows for rounding between this measured width and the
            // layout's own.
            EXPECT_GT(widthOf(font, longer), c.box - 1)
                << c.name << ": have " << line << ", but " << longer << " fits too";
        }
    }
}

TEST(TextLayout, EllipsisSitsWhereTheTextWasCut)
{
    // A right-to-left line is cut at its logical end, which is shown on the
    // left: the ellipsis sits there, left of every kept character; a
    // left-to-right line's, right of them.
    struct Case {
        const char *name;
        std::string text;
        bool rightToLeft;
    };
    const std::vector<Case> cases = {
        {"Hebrew nickname", "שלום עולם ומלואו ועוד מילים רבות", true},
        {"Arabic nickname", "مرحبا بالعالم الجميل والكبير جدا", true},
        {"Hebrew with digits at the cut", "שלום עולם 12345 67890 12345 67890", true},
        {"Latin nickname", "Hello wonderful world of many words", false},
    };
    for (const char *face : {"宋体", "MS Sans Serif"}) {
        const Font font = fontOf(face, 11);
        for (const Case &c : cases) {
            const auto lines = platform::layoutLines(font, c.text, 90, DT_WORD_ELLIPSIS);
            ASSERT_EQ(lines.size(), 1u) << c.name;
            const QString line = QString::fromStdString(lines[0]);
            // Finds the ellipsis in either form. The position counts UTF-16 units, as cursorToX
            // expects.
            const qsizetype dots = line.indexOf(QChar(0x2026)) >= 0 ? line.indexOf(QChar(0x2026))
                                                                    : line.indexOf(u"...");
            // Above zero, not just found: at least one character must be kept, or the loop below
            // would compare nothing and pass.
            ASSERT_GT(dots, 0) << c.name << ": have " << lines[0];
            // The line as the toolkit shows it in a left-to-right box.
            QTextLayout layout(line, platform::makeQFont(font));
            QTextOption option;
            // The base direction is fixed at left to right instead of being taken from the text.
            // The characters in the returned line must therefore put the ellipsis on the proper
            // side by themselves.
            option.setTextDirection(Qt::LeftToRight);
            layout.setTextOption(option);
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            const QTextLine shown = layout.lineAt(0);
            const qreal dotsX = shown.cursorToX(int(dots));
            // Goes through the kept characters in logical order. In a right-to-left line their
            // positions lie to the right of the ellipsis's, so x must be greater; in a
            // left-to-right line it must be smaller.
            for (qsizetype i = 0; i < dots; ++i) {
                const qreal x = shown.cursorToX(int(i));
                if (c.rightToLeft) {
                    EXPECT_GT(x, dotsX) << c.name << " in " << face << ": character " << i
                                        << " of " << lines[0] << " is left of the ellipsis";
                } else {
                    EXPECT_LT(x, dotsX) << c.name << " in " << face << ": character " << i
                                        << " of " << lines[0] << " is right of the ellipsis";
                }
            }
        }
    }
}

TEST(TextLayout, EllipsisIsDrawnInTheFaceOfTheTextItFollows)
{
    // Chinese text ends in the Song face's centred "…"; Latin text in the
    // same face ends in dots on its baseline, and in a Latin face in that
    // face's own "…".
    struct Case {
        const char *face;
        const char *text;
        const char *ending;
    };
    const std::vector<Case> cases = {
        {"宋体", "一二三四五六七八九十", "…"},
        {"宋体", "Ellipsis cut nickname here", "..."},
        {"宋体", "中文 then Latin words that go on", "..."},
        {"MS Sans Serif", "Ellipsis cut nickname here", "…"},
    };
    for (const Case &c : cases) {
        const Font font = fontOf(c.face, 11);
        const auto lines = platform::layoutLines(font, c.text, 90, DT_WORD_ELLIPSIS);
        ASSERT_EQ(lines.size(), 1u);
        // The length is compared too, because a line that is nothing but the ellipsis would also
        // end in it without showing which text it follows.
        EXPECT_TRUE(lines[0].ends_with(c.ending) && lines[0].size() > std::strlen(c.ending))
            << c.face << ": have " << lines[0] << ", want it to end in " << c.ending;
    }

    // The baseline dots are drawn: the lowest ink of the line's end lies on
    // the row of the letters' baseline.
    Bitmap bitmap = whiteBitmap(120, 30);
    bitmap.canvas().font() = fontOf("宋体", 11);
    bitmap.canvas().brush().style = platform::bsClear;
    Rect rect{0, 0, 90, 30};
    platform::DrawTextA(bitmap.canvas(), "nnnnnnnnnnnnnnnnnnnn", rect, DT_WORD_ELLIPSIS);
    const QImage image = testing_support::toQImage(bitmap.image());
    // Rows are visited from the top down, so the last one with a dark pixel in the given columns
    // remains. Pixels of grey 160 and lighter are passed over, which leaves out the faint edges of
    // smoothed glyphs. Without ink the result is -1.
    const auto lowestInk = [&](int left, int right) {
        int lowest = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = left; x < right; ++x)
                if (qGray(image.pixel(x, y)) < 160)
                    lowest = y;
        return lowest;
    };
    // The letter n has no part below the baseline, so the lowest ink at the line's start marks the
    // baseline row. The columns from 75 to 89 are the box's right end, where the cut line has its
    // dots; a centred ellipsis would end some rows higher.
    const int letters = lowestInk(0, 20);
    const int ending = lowestInk(75, 90);
    EXPECT_NE(letters, -1);
    EXPECT_NEAR(ending, letters, 1) << "have the ellipsis's lowest ink on row " << ending
                                    << ", want the letters' baseline row " << letters;
}

TEST(TextLayout, EllipsisAppliesToEachLine)
{
    const Font font = fontOf("宋体", 9);
    // Holds two characters and the ellipsis. The first and third lines have four characters and
    // are cut to two; the second has two, fits, and gets no ellipsis.
    const int box = int(std::ceil(widthOf(font, "一二…")));
    const auto lines = platform::layoutLines(font, "一二三四\r\n五六\r\n七八九十", box,
                                             DT_WORD_ELLIPSIS);
    const std::vector<std::string> want{"一二…", "五六", "七八…"};
    EXPECT_EQ(lines, want) << "have " << joined(lines) << ", want " << joined(want);
}

// ---------------------------------------------------------------------------
// Measuring

TEST(DrawTextMeasure, EmptyTextGivesAZeroBoxAtItsStart)
{
    Bitmap bitmap = whiteBitmap(10, 10);
    for (unsigned format : {DT_CALCRECT, DT_CALCRECT | DT_WORDBREAK}) {
        // Right and Bottom start at 0, left of and above the box's corner. Measuring nothing must
        // move them to Left and Top, for a box of no size, and not leave them as they were.
        Rect rect{57, 5, 0, 0};
        EXPECT_EQ(platform::DrawTextA(bitmap.canvas(), "", rect, format), 0);
        EXPECT_EQ(rect, (Rect{57, 5, 57, 5}))
            << "have (" << rect.Left << ", " << rect.Top << ", " << rect.Right << ", "
            << rect.Bottom << "), want (57, 5, 57, 5)";
    }
}

TEST(DrawTextMeasure, LineHeightIsAscentPlusDescent)
{
    for (const char *face : {"宋体", "MS Sans Serif", "DejaVu Serif"}) {
        for (int points : {9, 10, 11}) {
            const Font font = fontOf(face, points);
            const QFontMetricsF metrics(platform::makeQFont(font));
            // The sum is rounded up once: an ascent of 12.1 and a descent of 3.1 make 16 pixels,
            // where rounding each by itself would make 17. The font's leading is not part of it.
            const int want = int(std::ceil(metrics.ascent() + metrics.descent()));
            EXPECT_EQ(platform::lineHeight(font), want) << face << " " << points << " pt";
        }
    }
}

TEST(DrawTextMeasure, MovesRightAndBottomEdges)
{
    Bitmap bitmap = whiteBitmap(10, 10);
    bitmap.canvas().font() = fontOf("MS Sans Serif", 10);
    // Refers to the canvas's own font, so the expected line height and widths belong to the very
    // font that DrawTextA measures with.
    const Font &font = bitmap.canvas().font();
    const int line = platform::lineHeight(font);
    const auto ceilWidth = [&](const char *text) { return int(std::ceil(widthOf(font, text))); };

    struct Case {
        const char *name;
        const char *text;
        Rect rect;
        unsigned format;
        Rect want;
    };
    const int helloWorld = ceilWidth("hello world");
    // Left and Top stay, and Right and Bottom move to the widest line and the last line's bottom.
    // Right can move either way: "hello world" wrapped in a box for "hello wo" draws it in to the
    // width of "world", while a long word pushes it out. Without DT_WORDBREAK the Right passed in
    // plays no part.
    const std::vector<Case> cases = {
        {"one line, no wrapping in a narrow box", "hello world", {57, 5, 0, 0}, DT_CALCRECT,
         {57, 5, 57 + helloWorld, 5 + line}},
        {"widest of three lines", "ab\r\nhello world\r\nc", {0, 24, 0, 0}, DT_CALCRECT,
         {0, 24, helloWorld, 24 + 3 * line}},
        {"wrapped in its box", "hello world", {10, 62, 10 + ceilWidth("hello wo"), 0},
         DT_CALCRECT | DT_WORDBREAK, {10, 62, 10 + ceilWidth("world"), 62 + 2 * line}},
        {"a long word widens the box", "a supercalifragilistic", {10, 62, 30, 0},
         DT_CALCRECT | DT_WORDBREAK,
         {10, 62, 10 + ceilWidth("supercalifragilistic"), 62 + 2 * line}},
        {"blank lines count", "a\r\n\r\na", {0, 0, 100, 0}, DT_CALCRECT | DT_WORDBREAK,
         {0, 0, ceilWidth("a"), 3 * line}},
    };
    for (const Case &c : cases) {
        // A copy, since measuring writes its result into the rectangle it is given.
        Rect rect = c.rect;
        const int height = platform::DrawTextA(bitmap.canvas(), c.text, rect, c.format);
        EXPECT_EQ(rect, c.want) << c.name << ": have (" << rect.Left << ", " << rect.Top << ", "
                                << rect.Right << ", " << rect.Bottom << "), want (" << c.want.Left
                                << ", " << c.want.Top << ", " << c.want.Right << ", "
                                << c.want.Bottom << ")";
        EXPECT_EQ(height, c.want.Bottom - c.want.Top) << c.name;
    }
    // Checked once after all cases, on the one bitmap they share.
    EXPECT_EQ(inkBounds(testing_support::toQImage(bitmap.image()), 0xffffffffu), QRect()) << "measuring drew something";
}

TEST(DrawTextMeasure, MeasuredNicknameDrawsWithoutEllipsis)
{
    // A box as wide as the measured line holds the whole line: the
    // auto-fitted card never cuts its own header lines.
    Bitmap bitmap = whiteBitmap(10, 10);
    // The mix matters: two scripts on one line, narrow letters, and a blank at the end, which has
    // to count towards the measured width for the line to come back whole.
    for (const char *text : {"Vellora 用户", "illegible", "一", "W.W.W ", "签名：今天天气很好！"}) {
        bitmap.canvas().font() = fontOf("宋体", 11);
        Rect rect{57, 5, 0, 0};
        platform::DrawTextA(bitmap.canvas(), text, rect, DT_CALCRECT);
        // The measured width is handed straight back as the box. If measuring rounded down, or
        // added up widths differently from the ellipsis code, the line would lose its last
        // character here.
        const auto lines = platform::layoutLines(bitmap.canvas().font(), text,
                                                 rect.Right - rect.Left, DT_WORD_ELLIPSIS);
        EXPECT_EQ(lines, std::vector<std::string>{text}) << "have " << joined(lines);
    }
}

// ---------------------------------------------------------------------------
// Drawing

TEST(DrawTextDraw, InkStaysInsideTheBox)
{
    struct Case {
        const char *name;
        unsigned format;
        Rect box;
    };
    // The text is longer than these boxes hold, so something has to be cut off in each case. The
    // third box also reaches beyond the 100 by 100 picture, and drawing has to stop at the
    // picture's edge.
    const std::vector<Case> cases = {
        {"wrapped body cut at the bottom", DT_WORDBREAK, {10, 20, 70, 50}},
        {"ellipsized line", DT_WORD_ELLIPSIS, {15, 5, 80, 60}},
        {"box past the picture's edge", DT_WORDBREAK, {60, 60, 200, 200}},
    };
    for (const Case &c : cases) {
        Bitmap bitmap = whiteBitmap(100, 100);
        bitmap.canvas().font() = fontOf("宋体", 10);
        bitmap.canvas().brush().style = platform::bsClear;
        Rect rect = c.box;
        platform::DrawTextA(bitmap.canvas(),
                            "一段很长的中文正文，足够换好几行。Some Latin words too, and "
                            "more.\r\n第二段落也在这里。",
                            rect, c.format);
        const QRect ink = inkBounds(testing_support::toQImage(bitmap.image()), 0xffffffffu);
        // QRect takes its corners as the first and last pixel, while Right and Bottom lie one past
        // the box: {10, 20, 70, 50} covers columns 10 to 69 and rows 20 to 49.
        const QRect box(QPoint(c.box.Left, c.box.Top), QPoint(c.box.Right - 1, c.box.Bottom - 1));
        EXPECT_FALSE(ink.isEmpty()) << c.name << ": nothing drawn";
        EXPECT_TRUE(box.contains(ink)) << c.name << ": have ink over (" << ink.left() << ", "
                                       << ink.top() << ")-(" << ink.right() << ", "
                                       << ink.bottom() << "), want it inside the box";
        // Without DT_CALCRECT the rectangle is read and not written.
        EXPECT_EQ(rect, c.box) << c.name << ": drawing changed the box";
    }
}

TEST(DrawTextDraw, LinesStepByTheLineHeight)
{
    // A line in the chosen face alone is the font's line height; a line
    // with a character from a taller face (the chess king's) is as tall as
    // that face, so that its ink stays in it. A full block's ink starts at
    // the same row of every line in the chosen face alone.
    Bitmap bitmap = whiteBitmap(60, 140);
    bitmap.canvas().font() = fontOf("宋体", 10);
    bitmap.canvas().brush().style = platform::bsClear;
    const int line = platform::lineHeight(bitmap.canvas().font());
    Rect measured{0, 0, 0, 0};
    // Gives the height of the mixed line, which depends on the face the king is found in. The
    // checks below need it to be greater than the plain line height.
    const int tall = platform::DrawTextA(bitmap.canvas(), "█♔", measured, DT_CALCRECT);
    ASSERT_GT(tall, line) << "the king's face is no taller than the Song face";
    Rect rect{2, 3, 60, 140};
    // Blank lines between the blocks keep their ink apart.
    const int height = platform::DrawTextA(bitmap.canvas(), "█\r\n\r\n█♔\r\n\r\n\r\n█", rect, 0);
    // The text has six lines, blank ones included: five of the plain height and the one with the
    // king.
    EXPECT_EQ(height, 5 * line + tall);

    const QImage image = testing_support::toQImage(bitmap.image());
    std::vector<int> firstInkRows;
    // Follows column 3, just inside the blocks, which start at the box's left edge of 2. A dark
    // row counts as a block's first when the row above it is not dark, so each block is recorded
    // once however high it is.
    for (int y = 0; y < image.height(); ++y) {
        const bool ink = qGray(image.pixel(3, y)) < 128;
        const bool above = y > 0 && qGray(image.pixel(3, y - 1)) < 128;
        if (ink && !above)
            firstInkRows.push_back(y);
    }
    // The checks below read three entries, so the test has to stop here when there are fewer.
    ASSERT_EQ(firstInkRows.size(), 3u) << "have " << firstInkRows.size() << " blocks, want 3";
    // The tall line's block sits on its lower baseline, within the line.
    EXPECT_GE(firstInkRows[1] - firstInkRows[0], 2 * line);
    // The king's line begins two lines down, and its block may sit lower by at most the extra
    // height. With lines of 16 and 20 pixels, the distance is between 32 and 36.
    EXPECT_LE(firstInkRows[1] - firstInkRows[0], 2 * line + tall - line);
    // Four plain lines and the tall one lie above the third block: 84 pixels for heights of 16 and
    // 20.
    EXPECT_EQ(firstInkRows[2] - firstInkRows[0], 4 * line + tall)
        << "have the third block " << firstInkRows[2] - firstInkRows[0] << " rows down, want "
        << 4 * line + tall;
}

TEST(DrawTextDraw, ClearAndSolidBrushBackgrounds)
{
    const QRgb red = qRgb(255, 0, 0);
    for (platform::BrushStyle style : {platform::bsClear, platform::bsSolid}) {
        Bitmap bitmap = whiteBitmap(100, 40);
        bitmap.canvas().brush().color = platform::RGB(255, 0, 0);
        bitmap.canvas().brush().style = platform::bsSolid;
        // The red ground is filled first with a solid brush. The brush is then turned blue with
        // the style under test, so red, blue and green tell the ground, the text's background and
        // the text apart.
        bitmap.canvas().fillRect(Rect{0, 0, 100, 40});
        bitmap.canvas().brush().color = platform::RGB(0, 0, 255);
        bitmap.canvas().brush().style = style;
        bitmap.canvas().font() = fontOf("MS Sans Serif", 10);
        bitmap.canvas().font().setColor(platform::RGB(0, 128, 0));
        Rect rect{10, 10, 100, 40};
        platform::DrawTextA(bitmap.canvas(), "a█", rect, 0);

        const QImage image = testing_support::toQImage(bitmap.image());
        // The top row of the line lies above the letters' ink.
        const QRgb lineTop = image.pixel(11, 10) | 0xff000000u;
        // A clear brush leaves the red ground showing between the letters; a solid one paints the
        // line's background in the brush's colour.
        const QRgb want = style == platform::bsClear ? red : qRgb(0, 0, 255);
        EXPECT_EQ(lineTop, want) << "brush style " << style << ": have " << std::hex << lineTop
                                 << ", want " << want;
        // Past the end of the line the picture is untouched.
        EXPECT_EQ(image.pixel(95, 15) | 0xff000000u, red) << "brush style " << style;
        // The full block's middle is wholly covered: the font colour itself.
        const int blockMiddle = 10 + int(widthOf(bitmap.canvas().font(), "a")) + 3;
        EXPECT_EQ(image.pixel(blockMiddle, 17) | 0xff000000u, qRgb(0, 128, 0))
            << "brush style " << style;
    }
}

TEST(DrawTextDraw, SmallTextReachesItsColour)
{
    // The card's lines at their sizes and colours: the stems of small text
    // are as dark as the colour itself (within `slack`), not a grey between
    // it and the background. A card's signature and date are grey 109 on
    // the band's 247.
    struct Case {
        const char *name;
        const char *text;
        int points;
        int grey;
        // How much lighter than its colour the darkest pixel may be. A stem smoothed halfway
        // between 109 and the ground's 247 would be 178, far over the 119 that grey 109 and a
        // slack of 10 allow.
        int slack;
    };
    const std::vector<Case> cases = {
        {"nickname", "QENTO 小明", 11, 0, 20},
        {"signature", "人生总是起起伏伏，曲曲折折", 9, 109, 10},
        {"date", "2024/5/3 9:05:07 3 May 2024", 9, 109, 10},
        // Small Latin, Greek, Cyrillic and Vietnamese lines, and the date's
        // digits alone: the face's thin outlines, smoothed, would stay faint.
        {"Latin", "hello world", 9, 109, 10},
        {"Latin capital", "Signature", 9, 109, 10},
        {"Vietnamese", "Tiếng Việt", 9, 109, 10},
        {"Greek", "Καλημέρα κόσμε", 9, 109, 10},
        {"Cyrillic", "Привет, мир", 9, 109, 10},
        {"date digits", "2024/05/03 09:05:07", 9, 109, 10},
        {"body", "欢迎大家访问我的博客 https://blog.example.com/", 10, 0, 20},
    };
    for (const Case &c : cases) {
        Bitmap bitmap = whiteBitmap(400, 30);
        bitmap.canvas().brush().color = platform::RGB(247, 247, 247);
        bitmap.canvas().fillRect(Rect{0, 0, 400, 30});
        // Set after the ground is filled, so that the text leaves the ground as it is and does not
        // paint a background of its own.
        bitmap.canvas().brush().style = platform::bsClear;
        bitmap.canvas().font() = fontOf("宋体", c.points);
        bitmap.canvas().font().setColor(platform::RGB(std::uint8_t(c.grey), std::uint8_t(c.grey),
                                                      std::uint8_t(c.grey)));
        Rect rect{2, 2, 400, 30};
        platform::DrawTextA(bitmap.canvas(), c.text, rect, DT_WORD_ELLIPSIS);
        // Starts at white, so a line that drew no ink keeps the ground's 247 and fails as well.
        int darkest = 255;
        const QImage image = testing_support::toQImage(bitmap.image());
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                darkest = std::min(darkest, qGray(image.pixel(x, y)));
        EXPECT_LE(darkest, c.grey + c.slack)
            << c.name << ": have the darkest ink " << darkest << ", want at most "
            << c.grey + c.slack << " for a colour of " << c.grey;
    }
}

TEST(DrawTextDraw, CombiningMarksStackOnTheirBase)
{
    // A base and its marks come from one face, and the marks sit on the
    // base: the cluster's ink is no wider than its base's (a mark set
    // beside its letter, or a second mark drifting right, would widen it).
    struct Case {
        const char *name;
        const char *base;
        const char *cluster;
    };
    const std::vector<Case> cases = {
        {"a long stroke through a letter", "a", "a\u0336"},
        {"three marks above", "e", "e\u0301\u0302\u0303"},
        {"marks above and below", "o", "o\u0323\u0301"},
        {"a Cyrillic stress mark", "у", "у\u0301"},
        {"a Greek base with two marks", "α", "α\u0301\u0308"},
    };
    // Measures the ink and not the advance, because a combining mark can have no advance of its
    // own and still be drawn beside its letter.
    const auto inkWidth = [](const Font &font, const char *text) {
        Bitmap bitmap = whiteBitmap(120, 40);
        bitmap.canvas().brush().style = platform::bsClear;
        bitmap.canvas().font() = font;
        Rect rect{10, 5, 120, 40};
        platform::DrawTextA(bitmap.canvas(), text, rect, 0);
        return inkBounds(testing_support::toQImage(bitmap.image()), qRgb(255, 255, 255)).width();
    };
    for (const char *face : {"宋体", "MS Sans Serif"}) {
        const Font font = fontOf(face, 12);
        for (const Case &c : cases) {
            // A mark taken from another face than its base would add a second name. With a single
            // face, the base can be drawn alone in it for a fair comparison, even when that is not
            // the chosen face.
            std::set<std::string> faces;
            for (const platform::DrawnGlyph &glyph : platform::drawnGlyphs(font, c.cluster)) {
                faces.insert(glyph.face);
                EXPECT_NE(glyph.index, 0u) << c.name << " in " << face << ": a missing glyph";
            }
            ASSERT_EQ(faces.size(), 1u) << c.name << " in " << face << ": drawn from "
                                        << faces.size() << " faces";
            // The base alone in the face the cluster is drawn from.
            const int base = inkWidth(fontOf(*faces.begin(), 12), c.base);
            const int cluster = inkWidth(font, c.cluster);
            // Two pixels are allowed for marks a little wider than their letter: over a base 8
            // pixels wide, the cluster may take up 10.
            EXPECT_LE(cluster, base + 2) << c.name << " in " << face << ": have ink " << cluster
                                         << " wide, want about the base's " << base;
        }
    }
}

TEST(DrawTextDraw, EmptyBitmapOrBoxDrawsNothing)
{
    Bitmap empty;
    // The bitmap gets a height but no width, so it has no pixels. The text is still laid out, and
    // the height of its two lines is returned.
    empty.setHeight(20);
    Rect rect{0, 0, 50, 20};
    EXPECT_EQ(platform::DrawTextA(empty.canvas(), "a\r\nb", rect, DT_WORDBREAK),
              2 * platform::lineHeight(empty.canvas().font()));

    Bitmap bitmap = whiteBitmap(50, 50);
    // A box without width, one without height, and one whose right and bottom edges come before
    // its left and top. None of them may leave ink.
    for (Rect box : {Rect{10, 10, 10, 40}, Rect{10, 10, 40, 10}, Rect{40, 40, 10, 10}}) {
        platform::DrawTextA(bitmap.canvas(), "abc 中文", box, DT_WORD_ELLIPSIS);
        platform::DrawTextA(bitmap.canvas(), "abc 中文", box, DT_WORDBREAK);
    }
    EXPECT_EQ(inkBounds(testing_support::toQImage(bitmap.image()), 0xffffffffu), QRect());
}

TEST(DrawTextDraw, ExtremeBoxesNeitherOverflowNorDraw)
{
    Bitmap bitmap = whiteBitmap(50, 50);
    // The width of this box does not fit an int, so code that subtracts its edges has to use a
    // wider type. The text would start at its top left corner, far outside the picture.
    Rect far{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
    platform::DrawTextA(bitmap.canvas(), "一二三 abc\r\ndef", far, DT_WORDBREAK);
    platform::DrawTextA(bitmap.canvas(), "一二三 abc\r\ndef", far, DT_WORD_ELLIPSIS);
    EXPECT_EQ(inkBounds(testing_support::toQImage(bitmap.image()), 0xffffffffu), QRect()) << "text far off the picture drew";

    // Three pixels remain before the largest int, fewer than the text needs. Adding its width or
    // height to the edges would overflow, so the result must stop at INT_MAX.
    Rect edge{INT_MAX - 3, INT_MAX - 3, INT_MAX, INT_MAX};
    platform::DrawTextA(bitmap.canvas(), "一二三\r\n四", edge, DT_CALCRECT);
    EXPECT_EQ(edge, (Rect{INT_MAX - 3, INT_MAX - 3, INT_MAX, INT_MAX}))
        << "have Right " << edge.Right << ", Bottom " << edge.Bottom << ", want both INT_MAX";
}

// ---------------------------------------------------------------------------
// Fonts

TEST(Fonts, FacesMapToInstalledFamilies)
{
    // The expected family depends on what is installed: the Noto face is preferred where it
    // exists, and the other one stands in for it.
    const QString song = QFontDatabase::hasFamily("Noto Serif CJK SC") ? "Noto Serif CJK SC"
                                                                        : "AR PL UMing CN";
    // The default face stays DejaVu Sans when fontconfig would prefer a face
    // installed later, so that cards in it keep their look.
    const QString sans = QFontDatabase::hasFamily("DejaVu Sans")
        ? QStringLiteral("DejaVu Sans")
        : QFontInfo(QFont("sans-serif")).family();
    struct Case {
        const char *face;
        QString family;
    };
    // Names are matched without regard to case, as with "simsun". A family that is installed is
    // used under its own name, and for an unknown one the expected value is whatever Qt itself
    // falls back to.
    const std::vector<Case> cases = {
        {"宋体", song},          {"SimSun", song},         {"simsun", song},
        {"新宋体", song},        {"NSimSun", song},        {"", sans},
        {"MS Sans Serif", sans}, {"ms sans serif", sans},  {"DejaVu Serif", "DejaVu Serif"},
        {"AR PL UMing CN", "AR PL UMing CN"},
        {"No Such Face Anywhere", QFontInfo(QFont("No Such Face Anywhere")).family()},
    };
    for (const Case &c : cases) {
        const QFont font = platform::qtFontForFace(c.face, 13);
        // QFontInfo tells which family Qt really resolves the font to, while the QFont would just
        // repeat the name it was asked for.
        EXPECT_EQ(QFontInfo(font).family(), c.family)
            << "\"" << c.face << "\": have " << QFontInfo(font).family().toStdString()
            << ", want " << c.family.toStdString();
    }
}

TEST(Fonts, SizeAndStyle)
{
    const QFont font = platform::makeQFont(fontOf("宋体", 10));
    // The size is set in pixels, so it does not depend on the resolution Qt assumes for the
    // screen.
    EXPECT_EQ(font.pixelSize(), platform::pointsToPixels(10));
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_FALSE(font.italic());
    EXPECT_FALSE(font.underline());
    EXPECT_FALSE(font.strikeOut());
    EXPECT_EQ(platform::qtFontForFace("宋体", 12).pixelSize(), 12);
    // Qt does not accept a pixel size of 0, so the smallest size given to it is 1.
    EXPECT_EQ(platform::qtFontForFace("宋体", 0).pixelSize(), 1);
}

// Every character of GB2312, decoded by the system's converter.
QString gb2312Characters()
{
    iconv_t cd = iconv_open("UTF-8", "GB2312");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "no GB2312 converter";
    std::string text;
    // Goes through 87 rows of 94 cells, 8178 byte pairs in all. Pairs with no character assigned
    // fail to convert and are left out.
    for (int high = 0xa1; high <= 0xf7; ++high) {
        for (int low = 0xa1; low <= 0xfe; ++low) {
            std::array<char, 2> in{char(high), char(low)};
            std::array<char, 8> out{};
            char *inPtr = in.data();
            char *outPtr = out.data();
            std::size_t inLeft = in.size();
            std::size_t outLeft = out.size();
            if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == std::size_t(-1)) {
                // Brings the converter back to its initial state after a failed pair, so that the
                // next pair starts afresh.
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                continue;
            }
            // `outLeft` is the room not used: a character of three UTF-8 bytes leaves 5 of the 8,
            // and three are appended.
            text.append(out.data(), out.size() - outLeft);
        }
    }
    iconv_close(cd);
    return QString::fromStdString(text);
}

TEST(Fonts, EveryGb2312CharacterHasAGlyph)
{
    const QString characters = gb2312Characters();
    // size() counts UTF-16 units, which equals the number of characters here because each of them
    // takes one unit.
    ASSERT_EQ(characters.size(), 7445) << "have " << characters.size() << " GB2312 characters";
    for (const char *face : {"宋体", "", "DejaVu Serif", "No Such Face Anywhere"}) {
        QTextLayout layout(characters, platform::qtFontForFace(face, 13));
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        qsizetype glyphs = 0;
        // A line has a separate run for each face that the layout falls back to, so characters
        // missing from the chosen face are checked in the face that supplies them.
        for (const QGlyphRun &run : layout.glyphRuns()) {
            const QList<quint32> indexes = run.glyphIndexes();
            glyphs += indexes.size();
            for (qsizetype i = 0; i < indexes.size(); ++i) {
                // Glyph index 0 is the one a font shows for a character it does not have.
                EXPECT_NE(indexes[i], 0u) << "\"" << face << "\": an empty box in "
                                          << run.rawFont().familyName().toStdString();
            }
        }
        // These characters do not combine, so there is one glyph for each; a different count would
        // mean that some were dropped or merged.
        EXPECT_EQ(glyphs, characters.size()) << "\"" << face << "\"";
    }
}

TEST(Fonts, SetNameKeeps31BytesOfCodePage936)
{
    const std::string a31(31, 'a');
    // Fifteen characters take 30 bytes in the code page, leaving one byte of the 31, but 45 bytes
    // in UTF-8. That is why the cases below cut this string in steps of three.
    const std::string hanzi15 = [] {
        std::string s;
        for (int i = 0; i < 15; ++i)
            s += "宋";
        return s;
    }();
    struct Case {
        const char *name;
        std::string face;
        std::string want;
    };
    // The limit counts code page bytes while the strings are UTF-8. Two letters and 15 hanzi need
    // 32 bytes, so the last hanzi goes and 30 remain. A character counted as 4 bytes fits after 27
    // letters, making 31, but not after 28.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"a short Chinese face", "宋体", "宋体"},
        {"31 ASCII bytes", a31, a31},
        {"32 ASCII bytes", a31 + "b", a31},
        {"15 hanzi and a letter: 31 bytes", hanzi15 + "a", hanzi15 + "a"},
        {"16 hanzi: the 16th would end at byte 32", hanzi15 + "宋", hanzi15},
        {"a letter and 16 hanzi", "a" + hanzi15 + "宋", "a" + hanzi15},
        {"two letters and 15 hanzi: no half character", "aa" + hanzi15,
         "aa" + hanzi15.substr(0, 14 * 3)},
        {"a character outside GBK counts 4 bytes", std::string(27, 'x') + "😀",
         std::string(27, 'x') + "😀"},
        {"and is never split", std::string(28, 'x') + "😀", std::string(28, 'x')},
        {"invalid UTF-8 becomes U+FFFD", "ab\xff", "ab\xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        Font font;
        font.setName(c.face);
        EXPECT_EQ(font.name(), c.want) << c.name << ": have \"" << font.name() << "\", want \""
                                       << c.want << "\"";
    }
}

// Emoji: Unicode's emoji test file, every sequence in it drawn as one
// colour picture in the card's faces.

struct EmojiLine {
    std::string text;     // the sequence, UTF-8
    std::string status;   // "fully-qualified", "minimally-qualified"...
    std::string name;     // the file's own comment: the emoji and its name
};

// Reads lines of the form "0023 FE0F 20E3 ; fully-qualified # ...": the code points come before
// the semicolon, the status between it and the hash sign, and the name after that. When the file
// cannot be read, a failure is recorded and the empty list makes the caller stop at its own check.
std::vector<EmojiLine> emojiTestLines()
{
    std::vector<EmojiLine> lines;
    QFile file(QStringLiteral("/usr/share/unicode/emoji/emoji-test.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ADD_FAILURE() << "cannot read emoji-test.txt (Debian's unicode-data)";
        return lines;
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype semicolon = line.indexOf(u';');
        // The first hash sign ends the status. An emoji that contains the sign itself has it after
        // this one, in the name, since the code points are written as numbers.
        const qsizetype hash = line.indexOf(u'#');
        // Leaves out comments and blank lines. A line without a hash sign goes too, because the -1
        // found for it is smaller than the semicolon's position.
        if (line.startsWith(u'#') || semicolon < 0 || hash < semicolon)
            continue;
        std::u32string codes;
        for (const QString &code : line.first(semicolon).split(u' ', Qt::SkipEmptyParts))
            codes.push_back(char32_t(code.toUInt(nullptr, 16)));
        lines.push_back({QString::fromUcs4(codes.data(), qsizetype(codes.size())).toStdString(),
                         line.sliced(semicolon + 1, hash - semicolon - 1).trimmed().toStdString(),
                         line.sliced(hash + 1).trimmed().toStdString()});
    }
    return lines;
}

struct EmojiDrawing {
    int inkedGlyphs = 0;
    // Stays true when there is no inked glyph at all, so it means something only together with
    // `inkedGlyphs`.
    bool allInColourFace = true;
    int inkPixels = 0;       // pixels the text leaves on white
    bool penShowsIn = false; // whether the pen's colour changes them
};

// Draws `text` in `font` in red and in green: a colour picture is the same
// in both, a text face's glyph takes the pen's colour.
EmojiDrawing drawEmoji(const Font &font, const std::string &text, bool draw)
{
    EmojiDrawing drawing;
    for (const platform::DrawnGlyph &glyph : platform::drawnGlyphs(font, text)) {
        // Joiners and selectors can leave glyphs without ink, and counting those would make one
        // picture look like several.
        if (!glyph.inked)
            continue;
        ++drawing.inkedGlyphs;
        drawing.allInColourFace &= glyph.face == platform::colourEmojiFace();
    }
    // Without drawing, `inkPixels` stays 0 and `penShowsIn` false, so callers must not judge these
    // two then.
    if (!draw)
        return drawing;
    std::vector<QImage> images;
    for (const auto pen : {platform::RGB(255, 0, 0), platform::RGB(0, 160, 0)}) {
        Bitmap bitmap = whiteBitmap(80, 24);
        bitmap.canvas().brush().style = platform::bsClear;
        bitmap.canvas().font() = font;
        bitmap.canvas().font().setColor(pen);
        Rect rect{0, 0, 80, 24};
        platform::DrawTextA(bitmap.canvas(), text, rect, 0);
        images.push_back(testing_support::toQImage(bitmap.image()));
    }
    for (int y = 0; y < images[0].height(); ++y) {
        for (int x = 0; x < images[0].width(); ++x) {
            const QRgb a = images[0].pixel(x, y) | 0xff000000u;
            // Ink is counted in the red picture. The green one serves for comparison: one pixel
            // that differs between them is enough to show that the pen's colour was used.
            drawing.inkPixels += a != qRgb(255, 255, 255) ? 1 : 0;
            drawing.penShowsIn |= a != (images[1].pixel(x, y) | 0xff000000u);
        }
    }
    return drawing;
}

TEST(Emoji, EverySequenceOfTheEmojiTestFileIsOneColourPicture)
{
    ASSERT_FALSE(platform::colourEmojiFace().empty()) << "no colour emoji face installed";
    const std::vector<EmojiLine> lines = emojiTestLines();
    ASSERT_GT(lines.size(), 4000u);
    // The default face, a Song face and a face without emoji of its own:
    // emoji go to the colour face whatever is chosen. Each is laid out in
    // all three and drawn in the first.
    const std::vector<Font> fonts = {fontOf("MS Sans Serif", 10), fontOf("宋体", 9),
                                     fontOf("DejaVu Sans", 11)};
    int checked = 0;
    int failures = 0;
    for (const EmojiLine &line : lines) {
        // Minimally qualified forms (a U+FE0F left out inside a sequence)
        // are emoji too; unqualified ones and components are what the
        // fonts make of them.
        if (line.status != "fully-qualified" && line.status != "minimally-qualified")
            continue;
        for (const Font &font : fonts) {
            // Compares addresses, not fonts, so it holds just for the list's first element.
            // Drawing two pictures for thousands of sequences is the slow part, and the faces
            // chosen are checked in all three fonts anyway.
            const bool draw = &font == &fonts.front();
            const EmojiDrawing drawing = drawEmoji(font, line.text, draw);
            // Counts pairs of a sequence and a font, so it grows by three for each sequence that
            // is checked.
            ++checked;
            // One inked glyph means that the parts of a sequence were joined and not shown side by
            // side. Where it was drawn, at least 10 pixels rule out a picture that is blank or
            // nearly so, and the pen must not have coloured it.
            const bool ok = drawing.inkedGlyphs == 1 && drawing.allInColourFace
                && (!draw || (drawing.inkPixels >= 10 && !drawing.penShowsIn));
            // `failures` goes up for each failed check but not for a good one, as the right side
            // is evaluated only when `ok` is false. The first 20 are described; the rest just add
            // to the total.
            if (!ok && ++failures <= 20) {
                ADD_FAILURE() << line.name << " (" << line.status << ") in " << font.name()
                              << ": have " << drawing.inkedGlyphs << " glyphs"
                              << (drawing.allInColourFace ? "" : ", not all in the colour face")
                              << (draw ? ", " + std::to_string(drawing.inkPixels) + " pixels"
                                             + (drawing.penShowsIn ? " in the pen's colour" : "")
                                       : std::string())
                              << "; want one colour picture";
            }
        }
    }
    EXPECT_EQ(failures, 0) << "of " << checked;
}

TEST(Emoji, PresentationSelectorsAndNeighboursDecideTheFace)
{
    const std::string emojiFace = platform::colourEmojiFace();
    struct Case {
        const char *name;
        const char *text;
        bool colour;
    };
    // U+FE0F after a character asks for the emoji and U+FE0E for the text form. The last four
    // cases put an emoji of several code points directly behind letters of another script, where
    // the letters' run must not take in part of it.
    const std::vector<Case> cases = {
        {"☺ alone is text", "☺", false},
        {"☺ with U+FE0F is emoji", "☺️", true},
        {"© with U+FE0F is emoji", "©️", true},
        {"™ with U+FE0F is emoji", "™️", true},
        {"😀 with U+FE0E is text", "😀︎", false},
        {"❤ with U+FE0E is text", "❤︎", false},
        {"a plain digit is text", "1", false},
        {"a keycap is emoji", "1️⃣", true},
        {"#️⃣ is emoji", "#️⃣", true},
        {"a skin tone after Khmer joins its emoji", "ក👍🏽", true},
        {"a flag after Khmer", "ខ្មែ🇰🇭", true},
        {"a rainbow flag after Arabic", "عربي🏳️‍🌈", true},
        {"❤️‍🔥 after Thai", "ไทย❤️‍🔥", true},
    };
    for (const Font &font : {fontOf("MS Sans Serif", 10), fontOf("DejaVu Sans", 10)}) {
        for (const Case &c : cases) {
            int colourGlyphs = 0;
            int textGlyphs = 0;
            for (const platform::DrawnGlyph &glyph : platform::drawnGlyphs(font, c.text)) {
                // Glyphs without ink are passed over, so a selector that has a glyph of its own
                // counts for neither side.
                if (glyph.inked)
                    ++(glyph.face == emojiFace ? colourGlyphs : textGlyphs);
            }
            if (c.colour) {
                // Exactly one: a skin tone or half of a flag shown by itself would make two. The
                // letters in front are drawn in text faces and are not counted here.
                EXPECT_EQ(colourGlyphs, 1) << c.name << " in " << font.name();
            } else {
                EXPECT_EQ(colourGlyphs, 0) << c.name << " in " << font.name();
                // Having no colour glyph is not enough, since a character that vanished would pass
                // as well; something must be drawn in a text face.
                EXPECT_GE(textGlyphs, 1) << c.name << " in " << font.name();
            }
        }
    }
}

} // namespace
