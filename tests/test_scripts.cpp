// Cards in the scripts people write signatures in: every script of the table
// leaves ink in the nickname, the signature and the body, two of its
// characters look different (neither is a missing-glyph box), the auto-fit
// card holds the ink, and emoji are drawn in colour at the line's size.

#include "engine/CardDefaults.h"
#include "engine/DrawPicMessage.h"
#include "graphics/text.h"
#include "qt_picture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const platform::LocalTime kShownTime{2024, 5, 3, 9, 5, 7};

// A 0-byte avatar file: no error, a white tile.
const std::string &blankAvatar()
{
    static QTemporaryDir dir;
    static const std::string path = [] {
        const QString name = dir.filePath(QStringLiteral("blank.bmp"));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly))
            ADD_FAILURE() << "cannot write " << name.toStdString();
        return QFile::encodeName(name).toStdString();
    }();
    return path;
}

enum class Field { Nickname, Signature, Body };

const char *nameOf(Field field)
{
    switch (field) {
    case Field::Nickname: return "nickname";
    case Field::Signature: return "signature";
    case Field::Body: return "body";
    }
    return "?";
}

// A default-face card with `text` in `field` and the other two texts empty.
TPicMSG cardWith(Field field, const std::string &text)
{
    TPicMSG msg = CardDefaults::message(blankAvatar());
    msg.NickName.clear();
    msg.Signature.clear();
    msg.Content.clear();
    (field == Field::Nickname ? msg.NickName
                              : field == Field::Signature ? msg.Signature : msg.Content) = text;
    return msg;
}

QImage render(const TPicMSG &msg, bool autoFit, int width = 0, int height = 0)
{
    TPicMSG copy = msg;
    if (!autoFit) {
        copy.ImageWidth = width;
        copy.ImageHeight = height;
    }
    const QImage image = testing_support::toQImage(BuildPicMessage(copy, autoFit, kShownTime).image());
    const QByteArray folder = qgetenv("VELLORA_WRITE_CARDS");
    if (!folder.isEmpty() && !image.isNull()) {
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        static int count = 0;
        QDir().mkpath(QString::fromLocal8Bit(folder));
        image.save(QDir(QString::fromLocal8Bit(folder))
                       .filePath(QString::fromLatin1(test->name()) + QString::number(++count)
                                 + QStringLiteral(".png")));
    }
    return image;
}

// The pixels where `a` and `b` (of one size) differ, as a box of them all.
QRect differences(const QImage &a, const QImage &b)
{
    QRect box;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                box |= QRect(x, y, 1, 1);
    return box;
}

// The ink of `text` in `field` on a fixed card large enough for it: where the
// card differs from the same card without the text.
struct Ink {
    QImage card;
    QRect box;
};

Ink inkOf(Field field, const std::string &text, int width = 400, int height = 140)
{
    const QImage with = render(cardWith(field, text), false, width, height);
    const QImage without = render(cardWith(field, ""), false, width, height);
    return {with, differences(with, without)};
}

bool isColourful(QRgb pixel)
{
    const int r = qRed(pixel);
    const int g = qGreen(pixel);
    const int b = qBlue(pixel);
    return std::max({r, g, b}) - std::min({r, g, b}) >= 60;
}

enum class Emoji { No, InColour, Grey };

struct Script {
    const char *name;
    std::string first;   // two texts of the script that must look different
    std::string second;
    Emoji emoji = Emoji::No;
    // Whether the text, three times over, fits on one line of the body of a
    // card as wide as its empty header: a wider one wraps there, so the ink
    // it leaves on a wide card tells nothing of the fitted one.
    bool narrow = true;
};

const std::vector<Script> &scripts()
{
    static const std::vector<Script> table = {
        {"Latin with accents", "é", "ø"},
        {"Greek", "α", "Ω"},
        {"Cyrillic", "Ж", "я"},
        {"simplified Chinese", "汉", "简"},
        {"traditional Chinese", "體", "龍"},
        {"kana", "か", "ア"},
        {"Hangul", "한", "글"},
        {"Thai", "ก", "ษ"},
        {"Devanagari", "न", "क्ष"},
        {"Khmer", "ក", "ខ្មែ"},
        {"Arabic", "ب", "ع"},
        {"Hebrew", "ש", "א"},
        {"emoji", "😀", "🚀", Emoji::InColour},
        {"emoji with a skin tone", "👍🏽", "👋🏿", Emoji::InColour},
        // The colour face draws families as grey figures.
        {"emoji ZWJ family", "👨‍👩‍👧", "👩‍👩‍👦‍👦", Emoji::Grey},
        {"flag", "🇨🇳", "🇯🇵", Emoji::InColour},
        // As keyboards send them: with U+FE0F inside.
        {"emoji with U+FE0F", "❤️", "🏳️‍🌈", Emoji::InColour},
        {"ZWJ sequence with U+FE0F", "❤️‍🔥", "🏳️‍⚧️", Emoji::InColour},
        {"keycap", "1️⃣", "#️⃣", Emoji::InColour},
        {"emoji presentation selector (VS16)", "☺️", "✌️", Emoji::InColour},
        {"text presentation selector (VS15)", "😀︎", "❤︎"},
        {"Khmer with emoji", "ក👍🏽", "ខ🇰🇭", Emoji::InColour, false},
        {"CJK Extension B", "𠀀", "𪚥"},
        {"CJK Extension A's edges", "\u3400", "\u4DB5"},
        {"halfwidth katakana", "ｶﾀ", "ﾅﾆ"},
        {"era name square", "㋿", "㍻"},
        {"stacked combining marks", "e\u0301\u0302", "a\u0336\u0323"},
        {"cut right-to-left nickname", "שלום עולם ומלואו ועוד מילים רבות מאוד מאוד ארוכות",
         "مرحبا بالعالم الجميل والكبير جدا جدا والطويل", Emoji::No, false},
    };
    return table;
}

TEST(Scripts, EveryScriptLeavesDistinctInkInEveryText)
{
    for (const Script &s : scripts()) {
        for (Field field : {Field::Nickname, Field::Signature, Field::Body}) {
            const std::string what = std::string(s.name) + " in the " + nameOf(field);
            const Ink first = inkOf(field, s.first);
            const Ink second = inkOf(field, s.second);
            ASSERT_FALSE(first.box.isEmpty()) << what << ": \"" << s.first << "\" left no ink";
            ASSERT_FALSE(second.box.isEmpty()) << what << ": \"" << s.second << "\" left no ink";
            // Two missing-glyph boxes would be the same picture.
            EXPECT_FALSE(differences(first.card, second.card).isEmpty())
                << what << ": \"" << s.first << "\" and \"" << s.second << "\" look alike";
        }
    }
}

TEST(Scripts, ACharacterNoFaceHasIsDrawnAsABox)
{
    // U+0378 is unassigned: no face has it, and it must show, not vanish.
    for (Field field : {Field::Nickname, Field::Signature, Field::Body}) {
        const Ink ink = inkOf(field, "\u0378");
        EXPECT_FALSE(ink.box.isEmpty()) << nameOf(field) << ": nothing drawn for U+0378";
        EXPECT_GE(ink.box.height(), 5) << nameOf(field) << ": have ink " << ink.box.height()
                                       << " rows high, want a box";
    }
}

TEST(Scripts, TheAutoFitCardHoldsTheInk)
{
    for (const Script &s : scripts()) {
        // A text a few characters long, so that shaping joins or reorders them.
        const std::string text = s.first + s.second + s.first;
        for (Field field : {Field::Nickname, Field::Signature, Field::Body}) {
            if (field == Field::Body && !s.narrow)
                continue;
            const std::string what = std::string(s.name) + " in the " + nameOf(field);
            TPicMSG msg = cardWith(field, text);
            msg.ImageWidth = 400;
            const QImage fitted = render(msg, true);
            ASSERT_FALSE(fitted.isNull()) << what;
            const Ink ink = inkOf(field, text);
            ASSERT_FALSE(ink.box.isEmpty()) << what << ": no ink";
            // Hebrew and Arabic (U+0590 to U+06FF) stand at their box's
            // right edge: on a card of the fitted size, all their ink is
            // there, as much as on a wider card.
            const auto lead = static_cast<unsigned char>(text[0]);
            if (lead >= 0xD6 && lead <= 0xDB) {
                const Ink held = inkOf(field, text, fitted.width(), fitted.height());
                const Ink wider = inkOf(field, text, fitted.width() + 100, fitted.height());
                EXPECT_EQ(held.box.width(), wider.box.width())
                    << what << ": have ink " << held.box.width()
                    << " wide on the fitted card, want all of it, " << wider.box.width();
                continue;
            }
            EXPECT_LT(ink.box.right(), fitted.width())
                << what << ": have ink to column " << ink.box.right()
                << ", want it left of the fitted width " << fitted.width();
        }
    }
}

TEST(Scripts, EmojiAreInColourAtTheLinesSize)
{
    struct Line {
        Field field;
        int points;
    };
    for (const Script &s : scripts()) {
        if (s.emoji == Emoji::No)
            continue;
        for (const Line line :
             {Line{Field::Nickname, 11}, Line{Field::Signature, 9}, Line{Field::Body, 10}}) {
            const std::string what = std::string(s.name) + " in the " + nameOf(line.field);
            const Ink ink = inkOf(line.field, s.first);
            ASSERT_FALSE(ink.box.isEmpty()) << what << ": no ink";
            int colourful = 0;
            for (int y = ink.box.top(); y <= ink.box.bottom(); ++y)
                for (int x = ink.box.left(); x <= ink.box.right(); ++x)
                    colourful += isColourful(ink.card.pixel(x, y)) ? 1 : 0;
            if (s.emoji == Emoji::InColour) {
                EXPECT_GE(colourful, 10) << what << ": have " << colourful
                                         << " saturated pixels, want colour";
            }
            platform::Font font;
            font.setName(CardDefaults::kFontName);
            font.setSize(line.points);
            const int lineHeight = platform::lineHeight(font);
            const int pixels = platform::pointsToPixels(line.points);
            EXPECT_GE(ink.box.height(), pixels * 2 / 3)
                << what << ": have " << ink.box.height() << " rows, want about " << pixels;
            EXPECT_LE(ink.box.height(), lineHeight + 1)
                << what << ": have " << ink.box.height() << " rows, want at most the line's "
                << lineHeight;
            // One picture, not its parts side by side.
            EXPECT_LE(ink.box.width(), 2 * pixels)
                << what << ": have " << ink.box.width() << " columns, want one emoji's";
        }
    }
}

} // namespace
