// The card's text engine in the scripts people write: for each text of the
// table, what a reader of it checks. Its glyphs are HarfBuzz's own (the
// `hb-shape` tool run on the face the text was drawn in), all from one face,
// none missing; it runs in its direction and starts at the side it should;
// its line is as tall as its face needs and no ink leaves it. Then faces
// that cannot be opened for want of file descriptors, and Khmer, which
// breaks only with a dictionary.

#include "codec/errors.h"
#include "graphics/graphics.h"
#include "graphics/loaded_faces.h"
#include "graphics/text.h"
#include "qt_picture.h"

#include <QImage>
#include <QRect>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using platform::Bitmap;
using platform::DT_CALCRECT;
using platform::DT_WORD_ELLIPSIS;
using platform::DT_WORDBREAK;
using platform::Font;
using platform::Rect;

Font songFont(int points)
{
    Font font;
    font.setName("宋体");
    font.setSize(points);
    return font;
}

// The glyph indices HarfBuzz's own shaper gives `text` in `file` (face
// `index`) at `pixels` pixels, in visual order, as `hb-shape` prints them.
std::vector<unsigned> hbShape(const std::string &file, int index, int pixels,
                              const std::string &text)
{
    // hb-shape reads its arguments in the locale's encoding: UTF-8 here,
    // whatever the caller's locale (an unset LANG is ASCII).
    const std::string command = "LC_ALL=C.UTF-8 hb-shape --no-glyph-names --no-clusters --no-positions --face-index="
        + std::to_string(index) + " --font-size=" + std::to_string(pixels) + " '" + file + "' '"
        + text + "' 2>&1";
    std::vector<unsigned> glyphs;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return glyphs;
    std::string out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    ::pclose(pipe);
    // "[12|34|56]"
    unsigned value = 0;
    bool inNumber = false;
    for (const char c : out) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + unsigned(c - '0');
            inNumber = true;
        } else if (inNumber) {
            glyphs.push_back(value);
            value = 0;
            inNumber = false;
        }
    }
    return glyphs;
}

Bitmap whiteBitmap(int width, int height)
{
    Bitmap bitmap;
    bitmap.setHeight(height);
    bitmap.setWidth(width);
    return bitmap;
}

QRect inkBounds(const QImage &image, QRect within = {})
{
    if (within.isNull())
        within = image.rect();
    QRect bounds;
    for (int y = within.top(); y <= within.bottom(); ++y)
        for (int x = within.left(); x <= within.right(); ++x)
            if ((image.pixel(x, y) | 0xff000000u) != 0xffffffffu)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

struct ScriptText {
    const char *name;
    std::string text;
    bool rightToLeft = false;
    // Whether its face is taller than the Song face, so that its line is.
    bool tall = false;
};

// Texts of one direction each (so that HarfBuzz shapes them as one run).
const std::vector<ScriptText> &table()
{
    static const std::vector<ScriptText> texts = {
        {"Latin in the Song face", "Signature line, 2024!"},
        {"Vietnamese", "Người từ đời"},
        // The Song face lacks the accented letters: the run is another face's.
        {"Greek", "Καλημέρα κόσμε", false, true},
        {"Cyrillic", "Привет, мир"},
        {"Chinese", "签名：今天天气很好！"},
        {"Japanese", "こんにちは、世界"},
        {"Korean", "안녕하세요 세계", false, true},
        {"Thai", "สวัสดีครับ ภาษาไทย", false, true},
        {"Lao", "ສະບາຍດີ ພາສາລາວ", false, true},
        {"Khmer", "សួស្តី ភាសាខ្មែរ", false, true},
        {"Myanmar", "မင်္ဂလာပါ မြန်မာ", false, true},
        {"Tibetan", "བཀྲ་ཤིས་བདེ་ལེགས།", false, true},
        {"Devanagari with a conjunct", "नमस्ते ह्न", false, true},
        {"Bengali", "নমস্কার বাংলা", false, true},
        {"Tamil", "வணக்கம் தமிழ்", false, true},
        {"Sinhala", "ආයුබෝවන් සිංහල", false, true},
        {"Georgian", "გამარჯობა", false, true},
        {"Armenian", "Բարեւ աշխարհ", false, true},
        {"Ethiopic", "ሰላም ዓለም", false, true},
        {"Arabic", "مرحبا بالعالم", true, true},
        {"Urdu joining across ہ", "یہ اردو ہے", true, true},
        {"Persian", "سلام دنیا", true, true},
        {"Hebrew", "שלום עולם", true, true},
    };
    return texts;
}

TEST(Shaping, EachScriptIsShapedAsHarfBuzzShapesItInOneFace)
{
    const Font font = songFont(10);
    const int pixels = platform::pointsToPixels(10);
    for (const ScriptText &t : table()) {
        const std::vector<platform::DrawnGlyph> glyphs = platform::drawnGlyphs(font, t.text);
        ASSERT_FALSE(glyphs.empty()) << t.name;
        std::set<std::string> faces;
        std::vector<unsigned> indices;
        for (const platform::DrawnGlyph &glyph : glyphs) {
            faces.insert(glyph.file + "#" + std::to_string(glyph.faceIndex));
            indices.push_back(glyph.index);
            EXPECT_NE(glyph.index, 0u) << t.name << ": a missing glyph in " << glyph.face;
        }
        ASSERT_EQ(faces.size(), 1u) << t.name << ": drawn from " << faces.size() << " faces";
        const std::vector<unsigned> want =
            hbShape(glyphs.front().file, glyphs.front().faceIndex, pixels, t.text);
        EXPECT_EQ(indices, want) << t.name << " in " << glyphs.front().face;
    }
}

TEST(Shaping, LinesRunInTheirDirectionAreAsTallAsTheirFaceAndHoldTheirInk)
{
    Bitmap measure = whiteBitmap(10, 10);
    measure.canvas().font() = songFont(10);
    const int songLine = platform::lineHeight(songFont(10));
    for (const ScriptText &t : table()) {
        Rect box{0, 0, 0, 0};
        const int height = platform::DrawTextA(measure.canvas(), t.text, box, DT_CALCRECT);
        if (t.tall)
            EXPECT_GT(height, songLine) << t.name << ": as low as the Song face's line";
        else
            EXPECT_EQ(height, songLine) << t.name << ": not the Song face's line";

        // The text on the second of three lines: its ink lies within its
        // own line, and starts at the box's left or right edge.
        constexpr int kWidth = 320;
        Bitmap bitmap = whiteBitmap(kWidth, 120);
        bitmap.canvas().font() = songFont(10);
        bitmap.canvas().brush().style = platform::bsClear;
        Rect rect{10, 10, kWidth - 10, 120};
        const int all = platform::DrawTextA(bitmap.canvas(), "\r\n" + t.text + "\r\n", rect, DT_WORDBREAK);
        EXPECT_EQ(all, songLine + height) << t.name;
        const QRect ink = inkBounds(testing_support::toQImage(bitmap.image()));
        ASSERT_FALSE(ink.isEmpty()) << t.name << ": no ink";
        EXPECT_GE(ink.top(), 10 + songLine) << t.name << ": ink above its line";
        EXPECT_LT(ink.bottom(), 10 + songLine + height) << t.name << ": ink below its line";
        if (t.rightToLeft) {
            EXPECT_GE(ink.right(), kWidth - 10 - 3) << t.name << ": does not end at the box's right";
            EXPECT_GT(ink.left(), kWidth / 2) << t.name << ": starts at the left";
        } else {
            EXPECT_LE(ink.left(), 10 + 3) << t.name << ": does not start at the box's left";
        }
    }
}

TEST(Shaping, ARightToLeftParagraphOrdersItsRunsAndKeepsDigitsInItsFace)
{
    const Font font = songFont(10);
    const std::string text = "שלום! המחיר 120 ₪ עבור 3 פריטים";
    std::set<std::string> faces;
    for (const platform::DrawnGlyph &glyph : platform::drawnGlyphs(font, text))
        faces.insert(glyph.face);
    EXPECT_EQ(faces.size(), 1u) << "the digits are not in the Hebrew run's face";
    // In visual order the paragraph's first word is at the right and the
    // number reads left to right: "120" is drawn as '1', '2', '0'.
    const std::vector<platform::DrawnGlyph> glyphs = platform::drawnGlyphs(font, text);
    // The digits as a Hebrew run draws them: left of its letter.
    std::vector<platform::DrawnGlyph> digits = platform::drawnGlyphs(font, "ש120");
    ASSERT_EQ(digits.size(), 4u);
    const std::vector<platform::DrawnGlyph> shin{digits.back()};
    digits.pop_back();
    EXPECT_EQ(glyphs.back().index, shin.front().index) << "the first letter is not the rightmost";
    bool found = false;
    for (std::size_t i = 0; i + 2 < glyphs.size(); ++i) {
        found |= glyphs[i].index == digits[0].index && glyphs[i + 1].index == digits[1].index
            && glyphs[i + 2].index == digits[2].index && glyphs[i].face == digits[0].face;
    }
    EXPECT_TRUE(found) << "\"120\" does not read left to right";

    // Cut, the ellipsis is on the cut side: the left.
    const auto cut = platform::layoutLines(font, text, 80, DT_WORD_ELLIPSIS);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].rfind("…"), cut[0].size() - std::string("…\u200F").size()) << cut[0];
    Bitmap bitmap = whiteBitmap(120, 30);
    bitmap.canvas().font() = font;
    bitmap.canvas().brush().style = platform::bsClear;
    Rect rect{10, 5, 90, 30};
    platform::DrawTextA(bitmap.canvas(), text, rect, DT_WORD_ELLIPSIS);
    const QRect ink = inkBounds(testing_support::toQImage(bitmap.image()));
    EXPECT_GE(ink.left(), 10);
    EXPECT_LT(ink.right(), 90);
    EXPECT_GE(ink.right(), 86) << "a cut right-to-left line does not stand at its box's right";
}

TEST(Shaping, KhmerBreaksBetweenWordsItsDictionaryKnows)
{
    // Khmer writes no blanks between words: without a dictionary the whole
    // paragraph is one word, wider than the box.
    const Font font = songFont(10);
    const std::string text = "ប្រទេសកម្ពុជាមានប្រជាជនប្រមាណដប់ប្រាំមួយលាននាក់ហើយរាជធានីគឺភ្នំពេញ";
    const auto lines = platform::layoutLines(font, text, 120, DT_WORDBREAK);
    ASSERT_GE(lines.size(), 3u) << "Khmer was not broken into words";
    Bitmap measure = whiteBitmap(10, 10);
    measure.canvas().font() = font;
    std::string joined;
    for (const std::string &line : lines) {
        Rect box{0, 0, 0, 0};
        platform::DrawTextA(measure.canvas(), line, box, DT_CALCRECT);
        EXPECT_LE(box.Right, 120) << line;
        joined += line;
    }
    EXPECT_EQ(joined, text);
}

// Lowers the limit on open files for its scope so that no file can be
// opened: below the lowest free descriptor, which the next open would take.
class OpenFilesLimit {
public:
    OpenFilesLimit()
    {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit limit = before_;
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        limit.rlim_cur = rlim_t(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    OpenFilesLimit(const OpenFilesLimit &) = delete;
    OpenFilesLimit &operator=(const OpenFilesLimit &) = delete;

private:
    rlimit before_{};
};

std::string drawError(const Font &font, const std::string &text)
{
    Bitmap bitmap = whiteBitmap(200, 40);
    bitmap.canvas().font() = font;
    Rect rect{0, 0, 200, 40};
    try {
        platform::DrawTextA(bitmap.canvas(), text, rect, DT_WORDBREAK);
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

TEST(Shaping, AFaceThatCannotBeOpenedForWantOfFileDescriptorsIsAnErrorOfItsText)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check the error";
#endif
    Font serif;
    serif.setName("DejaVu Serif");
    serif.setSize(10);
    // Fontconfig has read its configuration and caches before the limit.
    ASSERT_EQ(drawError(songFont(10), "签名 text"), "");
    std::thread([&] {
        // A fresh thread has opened no face of its own.
        {
            const OpenFilesLimit limit;
            EXPECT_EQ(drawError(serif, "Signature"), platform::outOfResources().what());
        }
        // Nothing of the failure is kept: with descriptors back, it draws.
        EXPECT_EQ(drawError(serif, "Signature"), "");
    }).join();
}

} // namespace

namespace {

// The ink `text` leaves in the Song face at `points`, drawn at 2, 2.
platform::Picture songInk(const std::string &text, int points)
{
    Bitmap bitmap = whiteBitmap(100, 30);
    bitmap.canvas().font() = songFont(points);
    bitmap.canvas().brush().style = platform::bsClear;
    Rect rect{2, 2, 100, 30};
    platform::DrawTextA(bitmap.canvas(), text, rect, DT_WORD_ELLIPSIS);
    return bitmap.takePicture();
}

TEST(Shaping, VietnameseKeepsItsToneMarksAtEverySizeOfTheSongFace)
{
    // At 12 and 13 pixels (9 and 10 points) the Song face's one-bit "ừ" is
    // its "ư", and "ờ" has a dot for its grave: those glyphs are drawn from
    // their outlines, so that the words differ as they do at 15 pixels.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"ừ", "ư"}, {"ờ", "ơ"}, {"từ", "tư"}, {"Người", "Ngươi"}, {"đời", "đơi"}};
    for (const int points : {9, 10, 11}) {
        for (const auto &[marked, plain] : pairs) {
            EXPECT_NE(songInk(marked, points), songInk(plain, points))
                << "\"" << marked << "\" looks like \"" << plain << "\" at " << points << " pt";
        }
    }
    // A glyph drawn from its outline keeps the strike's advance: the line
    // is as wide as with the strike's glyph.
    Bitmap measure = whiteBitmap(10, 10);
    measure.canvas().font() = songFont(10);
    Rect a{0, 0, 0, 0};
    Rect b{0, 0, 0, 0};
    platform::DrawTextA(measure.canvas(), "từ từ", a, DT_CALCRECT);
    platform::DrawTextA(measure.canvas(), "tư tư", b, DT_CALCRECT);
    EXPECT_EQ(a.Right, b.Right);
}

} // namespace
