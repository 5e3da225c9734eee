// Rendered cards, checked pixel by pixel: frame, band, body, avatar tile,
// texts that are cut or fitted, both sizing modes, empty cards and errors.
//
// With VELLORA_WRITE_CARDS naming a folder, every card rendered here is also
// written there as a PNG named after its test, for a person to look at.

#include "engine/CardDefaults.h"
#include "engine/DrawPicMessage.h"
#include "codec/errors.h"
#include "graphics/fonts.h"
#include "graphics/graphics.h"
#include "graphics/system_colors.h"
#include "graphics/text.h"
#include "address_space.h"
#include "qt_picture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <climits>
#include <cmath>
#include <ostream>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr platform::Rgb kBand = 0xfff7f7f7u;      // header band and tile background
constexpr platform::Rgb kWhite = 0xffffffffu;     // card body
constexpr platform::Rgb kFrame = 0xfffce9a0u;     // frame outline, RGB(252, 233, 160)
constexpr platform::Rgb kTileLine = 0xff0099ffu;  // tile outline, RGB(0, 153, 255)

constexpr platform::Rgb kTopLeft = 0xffff0000u;
constexpr platform::Rgb kTopRight = 0xff00ff00u;
constexpr platform::Rgb kBottomLeft = 0xff0000ffu;
constexpr platform::Rgb kBottomRight = 0xffffff00u;

const platform::LocalTime kShownTime{2024, 5, 3, 9, 5, 7};

std::string hex(platform::Rgb color)
{
    std::ostringstream out;
    out << std::hex << color;
    return out.str();
}

platform::Rgb btnFace() { return platform::clBtnFace.resolve(); }

// BMP file bytes, 24 bits a pixel, for a picture given top row first; rows
// are stored bottom-up unless `topDown`. Written here by hand so that the
// avatar does not depend on the program's own writer.
QByteArray bmpFile(const std::vector<std::vector<platform::Rgb>> &rows, bool topDown = false)
{
    const int height = int(rows.size());
    const int width = int(rows.front().size());
    const int stride = (width * 3 + 3) / 4 * 4;
    QByteArray pixels;
    for (int i = 0; i < height; ++i) {
        const auto &row = rows[std::size_t(topDown ? i : height - 1 - i)];
        QByteArray stored(stride, '\0');
        for (int x = 0; x < width; ++x) {
            stored[3 * x] = char(qBlue(row[std::size_t(x)]));
            stored[3 * x + 1] = char(qGreen(row[std::size_t(x)]));
            stored[3 * x + 2] = char(qRed(row[std::size_t(x)]));
        }
        pixels += stored;
    }
    QByteArray file;
    const auto put = [&file](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            file += char((value >> (8 * i)) & 0xff);
    };
    file += "BM";
    put(std::uint32_t(54 + pixels.size()), 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(std::uint32_t(width), 4);
    put(std::uint32_t(topDown ? -height : height), 4);
    put(1, 2);
    put(24, 2);
    file += QByteArray(24, '\0');  // no compression, sizes and colour counts
    return file + pixels;
}

// The avatar files of these tests, in a folder that lives as long as the run.
class Avatars {
public:
    static const Avatars &get()
    {
        static const Avatars avatars;
        return avatars;
    }

    std::string path(const char *name) const { return dir_.filePath(QString::fromLatin1(name)).toStdString(); }

private:
    Avatars()
    {
        write("quad.bmp", bmpFile({{kTopLeft, kTopRight}, {kBottomLeft, kBottomRight}}));
        write("quad-topdown.bmp",
              bmpFile({{kTopLeft, kTopRight}, {kBottomLeft, kBottomRight}}, true));
        // 94 x 47: red tells the column, green the row.
        std::vector<std::vector<platform::Rgb>> wide(47, std::vector<platform::Rgb>(94));
        for (int y = 0; y < 47; ++y)
            for (int x = 0; x < 94; ++x)
                wide[std::size_t(y)][std::size_t(x)] = platform::rgbOf(x, y, 7);
        write("wide.bmp", bmpFile(wide));
        write("empty.bmp", QByteArray());
        write("short.bmp", QByteArray("BM\x10\0\0", 5));
        write("signature.bmp", QByteArray("XY") + bmpFile({{kTopLeft}}).mid(2));
        write("red.bmp", bmpFile({{kTopLeft}}));
    }

    void write(const char *name, const QByteArray &bytes) const
    {
        QFile file(dir_.filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            ADD_FAILURE() << "cannot write avatar " << name;
    }

    QTemporaryDir dir_;
};

TPicMSG defaultCard()
{
    return CardDefaults::message(Avatars::get().path("quad.bmp"));
}

TPicMSG fixedCard(int width, int height)
{
    TPicMSG msg = defaultCard();
    msg.ImageWidth = width;
    msg.ImageHeight = height;
    return msg;
}

// Renders a card at the fixed time and, when asked to, writes it out.
platform::Bitmap render(const TPicMSG &msg, bool autoFit, const char *suffix = "",
                        double scale = 1)
{
    platform::Bitmap card = BuildPicMessage(msg, autoFit, kShownTime, scale);
    const QByteArray folder = qgetenv("VELLORA_WRITE_CARDS");
    if (!folder.isEmpty() && !card.isEmpty()) {
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        QString name = QString::fromLatin1(test->test_suite_name()) + u'.' +
                       QString::fromLatin1(test->name()) + QString::fromLatin1(suffix);
        name.replace(u'/', u'_');
        QDir().mkpath(QString::fromLocal8Bit(folder));
        testing_support::toQImage(card.image()).save(QDir(QString::fromLocal8Bit(folder)).filePath(name + ".png"));
    }
    return card;
}

platform::Rgb pixel(const platform::Bitmap &card, int x, int y) { return card.image().pixel(x, y); }

struct Probe {
    int x, y;
    platform::Rgb want;
    const char *why;
};

void expectPixels(const platform::Bitmap &card, const std::vector<Probe> &probes)
{
    for (const Probe &p : probes) {
        const platform::Rgb have = pixel(card, p.x, p.y);
        EXPECT_EQ(have, p.want) << "(" << p.x << "," << p.y << ") " << p.why << ": have "
                                << hex(have) << ", want " << hex(p.want);
    }
}

// Text ink: any pixel that is none of the card's plain colours.
bool isInk(platform::Rgb p) { return p != kBand && p != kWhite && p != kFrame; }

// The rightmost column with ink in rows [top, bottom), or -1.
int rightmostInk(const platform::Bitmap &card, int top, int bottom, int fromX = 0)
{
    for (int x = card.width() - 1; x >= fromX; --x)
        for (int y = top; y < bottom; ++y)
            if (isInk(pixel(card, x, y)))
                return x;
    return -1;
}

// The lowest row with ink in columns [left, right), or -1.
int lowestInk(const platform::Bitmap &card, int left, int right)
{
    for (int y = card.height() - 1; y >= 0; --y)
        for (int x = left; x < right; ++x)
            if (isInk(pixel(card, x, y)))
                return y;
    return -1;
}

// Whether two cards agree over [left, right) x [top, bottom).
::testing::AssertionResult sameRegion(const platform::Bitmap &a, const platform::Bitmap &b,
                                      int left, int top, int right, int bottom)
{
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (pixel(a, x, y) != pixel(b, x, y))
                return ::testing::AssertionFailure()
                       << "(" << x << "," << y << "): have " << hex(pixel(a, x, y)) << ", want "
                       << hex(pixel(b, x, y));
    return ::testing::AssertionSuccess();
}

// --- The default card ------------------------------------------------------------

TEST(Card, FixedSizeCardHasFrameBandBodyAndTileWhereTheyBelong)
{
    const platform::Bitmap card = render(defaultCard(), false);
    ASSERT_EQ(card.width(), 400);
    ASSERT_EQ(card.height(), 300);
    expectPixels(card, {
        {0, 0, btnFace(), "top left corner outside the frame's rounding is the button face"},
        {399, 0, btnFace(), "top right corner outside the rounding"},
        {0, 299, btnFace(), "bottom left corner outside the rounding"},
        {399, 299, btnFace(), "bottom right corner outside the rounding"},
        {200, 0, kFrame, "frame outline on the top row"},
        {0, 150, kFrame, "frame outline on the left column"},
        {399, 150, kFrame, "frame outline on the right column"},
        {200, 299, kFrame, "frame outline on the bottom row"},
        {4, 0, kFrame, "the top row's outline begins after the 8 x 8 rounding"},
        {395, 3, kBand, "header band near the top right, inside the frame"},
        {395, 56, kBand, "last row of the header band"},
        {395, 57, kWhite, "first row of the body below the band"},
        {200, 290, kWhite, "body near the bottom"},
        {1, 56, kBand, "band reaches the frame on the left"},
        {4, 4, kBand, "band just outside the avatar tile"},
        {52, 52, kBand, "band just past the tile's bottom right"},
    });
}

TEST(Card, AvatarTileIsFramedInBlueWithBandColouredCorners)
{
    const platform::Bitmap card = render(defaultCard(), false);
    // The tile covers (5, 5) to (51, 51); its 5 x 5 rounding leaves tile
    // pixels (0, 0), (1, 0) and (0, 1) in each corner on the tile's grey.
    expectPixels(card, {
        {5, 5, kBand, "tile's top left corner outside its rounding"},
        {6, 5, kBand, "next to the tile's corner, still outside"},
        {51, 5, kBand, "tile's top right corner"},
        {5, 51, kBand, "tile's bottom left corner"},
        {51, 51, kBand, "tile's bottom right corner"},
        {7, 5, kTileLine, "tile outline begins on its top row"},
        {28, 5, kTileLine, "middle of the tile's top edge"},
        {5, 28, kTileLine, "middle of the tile's left edge"},
        {51, 28, kTileLine, "middle of the tile's right edge"},
        {28, 51, kTileLine, "middle of the tile's bottom edge"},
        {6, 6, kTileLine, "the tile's corner outline steps inwards"},
    });
}

struct AvatarCase {
    const char *name;
    const char *file;
};

class AvatarRows : public ::testing::TestWithParam<AvatarCase> {};

TEST_P(AvatarRows, AvatarIsStretchedIntoTheTileTopRowFirst)
{
    TPicMSG msg = defaultCard();
    msg.HeadFile = Avatars::get().path(GetParam().file);
    const platform::Bitmap card = render(msg, false);
    // 47 tile pixels over 2 source pixels: tile columns and rows 0 to 22 take
    // the first source pixel, 23 to 46 the second.
    expectPixels(card, {
        {5 + 2, 5 + 2, kTopLeft, "inside the tile, top left quarter"},
        {5 + 22, 5 + 22, kTopLeft, "last pixel of the top left quarter"},
        {5 + 23, 5 + 2, kTopRight, "first pixel of the top right quarter"},
        {5 + 44, 5 + 2, kTopRight, "top right quarter"},
        {5 + 2, 5 + 23, kBottomLeft, "first row of the bottom left quarter"},
        {5 + 44, 5 + 44, kBottomRight, "bottom right quarter"},
    });
}

INSTANTIATE_TEST_SUITE_P(Files, AvatarRows,
                         ::testing::Values(AvatarCase{"BottomUp", "quad.bmp"},
                                           AvatarCase{"TopDown", "quad-topdown.bmp"}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(Card, WideAvatarIsSqueezedToHalfItsWidth)
{
    TPicMSG msg = defaultCard();
    msg.HeadFile = Avatars::get().path("wide.bmp");
    const platform::Bitmap card = render(msg, false);
    // Tile pixel (x, y) shows source column 2x + 1 (the pixel under its
    // centre) and source row y; only the inside, within the outline.
    for (int y = 3; y < 44; ++y)
        for (int x = 3; x < 44; ++x) {
            const platform::Rgb want = platform::rgbOf(2 * x + 1, y, 7);
            const platform::Rgb have = pixel(card, 5 + x, 5 + y);
            ASSERT_EQ(have, want) << "tile (" << x << "," << y << "): have " << hex(have)
                                  << ", want " << hex(want);
        }
}

// --- Texts that are cut -------------------------------------------------------

TEST(Card, LongNicknameEndsInsideTheCard)
{
    TPicMSG msg = fixedCard(200, 120);
    msg.NickName = "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";
    const platform::Bitmap card = render(msg, false);
    // Nickname rows: y 5 to 19. The header lies under the frame's outline,
    // so the last column stays outline and ink ends before it.
    for (int y = 5; y < 20; ++y)
        EXPECT_EQ(pixel(card, 199, y), kFrame) << "frame outline over the nickname at y " << y;
    const int ink = rightmostInk(card, 5, 20, 57);
    EXPECT_LT(ink, 199) << "have ink at x " << ink << ", want none past the card";
    EXPECT_GE(ink, 199 - 20) << "have the nickname end at x " << ink
                             << ", want it to run on with its ellipsis to the card's edge";
}

TEST(Card, BodyTooLongForAFixedCardIsCutAtTheBottomEdge)
{
    TPicMSG msg = fixedCard(400, 100);
    msg.Content.clear();
    for (int i = 0; i < 20; ++i)
        msg.Content += "第" + std::to_string(i) + "行 line HHHH\r\n";
    const platform::Bitmap cut = render(msg, false, "-cut");
    msg.ImageHeight = 500;
    const platform::Bitmap whole = render(msg, false, "-whole");
    // Same lines in the same places, just cut off at row 99.
    EXPECT_TRUE(sameRegion(cut, whole, 10, 62, 390, 99));
    EXPECT_GT(lowestInk(whole, 10, 390), 120) << "the taller card shows the lines the short one cuts";
    EXPECT_GE(lowestInk(cut, 10, 390), 90) << "text reaches the bottom edge";
}

TEST(Card, CardLowerThanTheBandShowsOnlyTheBandAndNoBody)
{
    TPicMSG msg = fixedCard(400, 40);
    const platform::Bitmap card = render(msg, false);
    expectPixels(card, {
        {395, 30, kBand, "band row in a card 40 pixels high"},
        {200, 39, kFrame, "frame outline on the bottom row"},
        {0, 0, btnFace(), "corner"},
    });
}

TEST(Card, SmallCardStillGetsTheClippedTile)
{
    const platform::Bitmap card = render(fixedCard(30, 20), false);
    expectPixels(card, {
        {5, 5, kBand, "tile corner at (5, 5)"},
        {7, 5, kTileLine, "tile outline"},
        {5, 7, kTileLine, "tile outline"},
        {10, 10, kTopLeft, "avatar inside the tile"},
        {29, 19, kTopRight, "the tile runs past the card's edges and is cut there"},
        {0, 0, btnFace(), "the card's own corner outside its rounding"},
        {3, 10, kBand, "band left of the tile"},
    });
}

// --- Auto-fit -------------------------------------------------------------------

struct FitCase {
    const char *name;
    const char *nickName;
    const char *signature;
};

class AutoFitWidth : public ::testing::TestWithParam<FitCase> {};

TEST_P(AutoFitWidth, EndsAtTheWidestHeaderLine)
{
    TPicMSG msg = defaultCard();
    msg.NickName = GetParam().nickName;
    msg.Signature = GetParam().signature;
    msg.Content = "短";
    const platform::Bitmap fitted = render(msg, true, "-fitted");
    const int w = fitted.width();

    // On a wider card the header lines are drawn whole. The fitted card
    // shows them the same, so it holds them; one pixel less and the widest
    // is cut, so no margin was added.
    const auto fixedWidth = [&](int width, const char *suffix) {
        TPicMSG fixed = msg;
        fixed.ImageWidth = width;
        fixed.ImageHeight = fitted.height();
        return render(fixed, false, suffix);
    };
    const platform::Bitmap whole = fixedWidth(w + 100, "-whole");
    const platform::Bitmap narrower = fixedWidth(w - 1, "-narrower");
    EXPECT_TRUE(sameRegion(fitted, whole, 57, 5, w - 1, 40)) << "header drawn whole";
    EXPECT_FALSE(sameRegion(narrower, whole, 57, 5, w - 2, 40))
        << "one pixel narrower, the widest header line must be cut";
    const int ink = rightmostInk(whole, 5, 40, 57);
    EXPECT_LE(ink, w - 1) << "have header ink at x " << ink << " on a card " << w << " wide";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AutoFitWidth,
    ::testing::Values(FitCase{"NicknameWider", "A long nickname, wider", "短"},
                      FitCase{"SignatureWider", "QENTO", CardDefaults::kSignature},
                      FitCase{"DefaultCard", CardDefaults::kNickName, CardDefaults::kSignature}),
    [](const auto &param) { return std::string(param.param.name); });

// A body of many wrapped lines under a nickname and a signature far
// narrower than it: the auto-fit card is narrow and tall.
TPicMSG longBodyUnderAShortNickname()
{
    TPicMSG msg = defaultCard();
    msg.NickName = "Q";
    msg.Signature = "短签名";
    msg.Content = "这是一段很长的正文，用来检查自动适应的卡片能不能放下全部的文字，"
                  "不管它在多窄的卡片上换成多少行。The quick brown fox jumps over the lazy dog.\r\n"
                  "最后一行";
    return msg;
}

TEST(AutoFit, CardHoldsAllOfALongBodyUnderAShortNickname)
{
    TPicMSG msg = longBodyUnderAShortNickname();
    msg.ImageWidth = 2000;  // takes no part in auto-fit
    const platform::Bitmap fitted = render(msg, true, "-fitted");
    TPicMSG taller = msg;
    taller.ImageWidth = fitted.width();
    taller.ImageHeight = fitted.height() + 200;
    const platform::Bitmap reference = render(taller, false, "-reference");

    const int lastInk = lowestInk(reference, 10, fitted.width() - 10);
    EXPECT_LT(lastInk, fitted.height()) << "have body ink down to y " << lastInk << " on a card "
                                        << fitted.height() << " high";
    EXPECT_GE(lastInk, fitted.height() - 6) << "have the body end at y " << lastInk
                                            << ", want the card to end just below it";
    EXPECT_TRUE(sameRegion(fitted, reference, 10, 62, fitted.width() - 10, fitted.height() - 1));
}

TEST(AutoFit, IgnoresBothRequestedSizes)
{
    TPicMSG msg = defaultCard();
    msg.ImageWidth = 100;
    msg.ImageHeight = -7;
    const platform::Bitmap narrow = render(msg, true);
    msg.ImageWidth = 5000;
    msg.ImageHeight = 0;
    const platform::Bitmap wide = render(msg, true);
    ASSERT_EQ(narrow.width(), wide.width());
    ASSERT_EQ(narrow.height(), wide.height());
    EXPECT_TRUE(sameRegion(narrow, wide, 0, 0, wide.width(), wide.height()));
}

TEST(AutoFit, EmptyTextsGiveTheSmallestCard)
{
    TPicMSG msg = defaultCard();
    msg.NickName.clear();
    msg.Signature.clear();
    msg.Content.clear();
    const platform::Bitmap card = render(msg, true);
    EXPECT_EQ(card.width(), 57) << "the header lines begin at x 57";
    EXPECT_EQ(card.height(), 62) << "the body begins at y 62";
    expectPixels(card, {
        {28, 0, kFrame, "frame outline"},
        {56, 30, kFrame, "frame outline on the right"},
        {55, 30, kBand, "band inside the frame"},
        {28, 58, kWhite, "body below the band"},
        {5 + 44, 5 + 44, kBottomRight, "the avatar in its tile"},
    });
}

// --- Empty cards and errors -------------------------------------------------------

struct SizeCase {
    const char *name;
    int width, height;
    bool empty;  // an empty card; otherwise "Out of system resources"
};

class FixedSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FixedSize, ZeroGivesAnEmptyCardAndImpossibleSizesFail)
{
    const SizeCase &c = GetParam();
    const TPicMSG msg = fixedCard(c.width, c.height);
    if (c.empty) {
        const platform::Bitmap card = render(msg, false);
        EXPECT_TRUE(card.isEmpty());
        EXPECT_TRUE(card.image().isNull());
        return;
    }
    try {
        render(msg, false);
        ADD_FAILURE() << "have a card, want \"Out of system resources\"";
    } catch (const platform::Error &e) {
        EXPECT_STREQ(e.what(), "Out of system resources");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FixedSize,
    ::testing::Values(SizeCase{"ZeroWidth", 0, 300, true}, SizeCase{"ZeroHeight", 400, 0, true},
                      SizeCase{"BothZero", 0, 0, true},
                      SizeCase{"NegativeHeightZeroWidth", 0, -5, true},
                      SizeCase{"NegativeWidthZeroHeight", -5, 0, true},
                      SizeCase{"NegativeWidth", -1, 300, false},
                      SizeCase{"NegativeHeight", 400, -1, false},
                      SizeCase{"BothNegative", -400, -300, false},
                      SizeCase{"TooManyPixels", 20000, 20000, false},
                      SizeCase{"Largest", 2147483647, 2147483647, false}),
    [](const auto &param) { return std::string(param.param.name); });

struct AvatarErrorCase {
    const char *name;
    const char *file;
    const char *want;  // the error text; the path is put in for %s
};

class AvatarErrors : public ::testing::TestWithParam<AvatarErrorCase> {};

TEST_P(AvatarErrors, UnreadableAvatarFailsTheCard)
{
    const AvatarErrorCase &c = GetParam();
    TPicMSG msg = defaultCard();
    msg.HeadFile = Avatars::get().path(c.file);
    std::string want = c.want;
    if (const auto at = want.find("%s"); at != std::string::npos)
        want.replace(at, 2, msg.HeadFile);
    for (const bool autoFit : {false, true}) {
        try {
            BuildPicMessage(msg, autoFit, kShownTime);
            ADD_FAILURE() << "have a card, want \"" << want << "\"";
        } catch (const platform::Error &e) {
            EXPECT_EQ(e.what(), want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, AvatarErrors,
    ::testing::Values(
        AvatarErrorCase{"Missing", "missing.bmp",
                        "Cannot open file \"%s\". No such file or directory"},
        AvatarErrorCase{"Folder", "", "Cannot open file \"%s\". Is a directory"},
        AvatarErrorCase{"FiveBytes", "short.bmp", "Stream read error"},
        AvatarErrorCase{"BadSignature", "signature.bmp", "Bitmap image is not valid"}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(Card, ZeroByteAvatarShowsAWhiteSquareInItsBlueOutline)
{
    TPicMSG msg = defaultCard();
    msg.HeadFile = Avatars::get().path("empty.bmp");
    const platform::Bitmap card = render(msg, false);
    expectPixels(card, {
        {5 + 23, 5 + 23, kWhite, "middle of the tile: nothing was stretched"},
        {5 + 2, 5 + 2, kWhite, "inside the tile near its corner"},
        {5 + 23, 5, kTileLine, "tile outline"},
        {5, 5, kBand, "tile corner"},
    });
}

TEST(Card, EmptyCardStillReadsTheAvatar)
{
    TPicMSG msg = fixedCard(0, 300);
    msg.HeadFile = Avatars::get().path("missing.bmp");
    EXPECT_THROW(BuildPicMessage(msg, false, kShownTime), platform::Error);
}

// An avatar held in memory is read from its bytes exactly as from its
// file: the same card, and the same errors for the same content.
TEST(Card, AvatarBytesDrawAndFailAsTheirFile)
{
    const auto bytesOf = [](const std::string &path) {
        QFile file(QString::fromStdString(path));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
        const QByteArray bytes = file.readAll();
        return std::make_shared<const std::string>(bytes.constData(), std::size_t(bytes.size()));
    };
    for (const char *name : {"quad.bmp", "wide.bmp", "empty.bmp", "short.bmp", "signature.bmp"}) {
        TPicMSG fromFile = defaultCard();
        fromFile.HeadFile = Avatars::get().path(name);
        TPicMSG fromBytes = defaultCard();
        fromBytes.HeadFile = Avatars::get().path("missing.bmp");  // not read
        fromBytes.HeadBytes = bytesOf(fromFile.HeadFile);
        const auto outcome = [](const TPicMSG &msg) -> std::pair<std::string, platform::Picture> {
            try {
                return {"", BuildPicMessage(msg, false, kShownTime).takePicture()};
            } catch (const platform::Error &e) {
                return {e.what(), platform::Picture()};
            }
        };
        const auto [fileError, fileCard] = outcome(fromFile);
        const auto [bytesError, bytesCard] = outcome(fromBytes);
        EXPECT_EQ(bytesError, fileError) << name;
        EXPECT_TRUE(bytesCard == fileCard) << name << ": the cards differ";
    }
}

// --- Colours from the palette ----------------------------------------------------

TEST(Card, SystemColoursAreReadWhenPainting)
{
    platform::setSystemPalette({0xff0a781eu, {0xff0000c8u}});
    const platform::Bitmap card = render(defaultCard(), false);
    platform::setSystemPalette({});

    expectPixels(card, {{0, 0, 0xff0a781eu, "corner in the palette's button colour"}});
    // The signature and the date are drawn in the grey-text colour, here
    // blue; the nickname and body in black.
    const auto bluish = [&](int top, int bottom) {
        int count = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 57; x < 399; ++x) {
                const platform::Rgb p = pixel(card, x, y);
                if (isInk(p) && platform::blueOf(p) > platform::redOf(p) + 40)
                    ++count;
            }
        return count;
    };
    EXPECT_GT(bluish(24, 40), 20) << "signature in the grey-text colour";
    EXPECT_GT(bluish(40, 56), 20) << "date in the grey-text colour";
    EXPECT_EQ(bluish(5, 20), 0) << "nickname in black";
    EXPECT_EQ(bluish(62, 299), 0) << "body in black";
}

} // namespace

// --- A card after one that ran out of room -----------------------------------------

// A card that fails for want of room (here its face cannot be mapped) leaves
// nothing behind on its thread: with room back, the next card is the one
// drawn where nothing failed, at the first try.
TEST(Card, TheCardAfterOneThatRanOutOfRoomIsDrawnAsIfItHadNotBeenTried)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator ends the process when a mapping is refused";
#endif
    if (platform::fontFamiliesForFace("BabelStone Han").front() != "BabelStone Han")
        GTEST_SKIP() << "BabelStone Han is not installed";
    // One malloc arena: else each fresh thread's first allocation reserves
    // 64 MiB of the limit, or fails to and shares one, by turns.
    ::mallopt(M_ARENA_MAX, 1);
    TPicMSG msg = defaultCard();
    // BabelStone Han's file is about 51 MB: under a tight limit it cannot be
    // mapped, while the room a text asks for before it is laid out is there.
    msg.FontName = "BabelStone Han";
    msg.Content = "签名 text \U00030000";
    platform::Picture reference;
    std::thread([&] { reference = render(msg, false).takePicture(); }).join();
    ASSERT_FALSE(reference.isNull());

    int failed = 0;
    for (int mib = 24; mib <= 100; mib += 4) {
        std::thread([&] {
            bool ranOut = false;
            {
                const AddressSpaceLimit limit(std::size_t(mib) << 20);
                try {
                    render(msg, false);
                } catch (const std::bad_alloc &) {
                    ranOut = true;
                } catch (const platform::Error &e) {
                    ranOut = e.kind() == platform::Error::Kind::OutOfResources;
                    EXPECT_TRUE(ranOut) << mib << " MiB: " << e.what();
                }
            }
            if (!ranOut)
                return;
            ++failed;
            // Room is back, the limit stays, as a process's does.
            const AddressSpaceLimit roomy(std::size_t{1} << 30);
            try {
                EXPECT_TRUE(render(msg, false).image() == reference)
                    << mib << " MiB: the next card is another picture";
            } catch (const std::exception &e) {
                ADD_FAILURE() << mib << " MiB: the next card failed too: " << e.what();
            }
        }).join();
    }
    EXPECT_GT(failed, 0) << "no limit kept the face from loading";
}

// Whether `file` is mapped into this process, as /proc/self/maps lists it.
bool isMapped(const std::string &file)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() > file.size() && line.ends_with(" " + file))
            return true;
    }
    return false;
}

// A card that fails for want of room lets go of the faces its thread loaded,
// whichever part of it failed: here its texts are drawn, and then its
// avatar, too large to be held, fails.
TEST(Card, ACardThatRanOutOfRoomLetsGoOfTheFacesItsThreadLoaded)
{
    if (platform::fontFamiliesForFace("BabelStone Han").front() != "BabelStone Han")
        GTEST_SKIP() << "BabelStone Han is not installed";
    QByteArray huge = bmpFile({{kTopLeft}});
    for (int i = 0; i < 4; ++i) {
        huge[18 + i] = char((30000 >> (8 * i)) & 0xff);  // 30000 x 30000 pixels
        huge[22 + i] = char((30000 >> (8 * i)) & 0xff);
    }
    // On a thread of its own, whose faces no other thread shares.
    std::thread([&] {
        TPicMSG msg = defaultCard();
        msg.FontName = "BabelStone Han";
        platform::Font font;
        font.setName(msg.FontName);
        font.setSize(10);
        const std::vector<platform::DrawnGlyph> glyphs = platform::drawnGlyphs(font, "签名");
        ASSERT_FALSE(glyphs.empty());
        const std::string file = glyphs.front().file;
        ASSERT_NE(file.find("BabelStone"), std::string::npos) << file;
        const platform::Picture before = render(msg, false).takePicture();
        EXPECT_TRUE(isMapped(file)) << "a card drawn keeps its faces for the next";

        TPicMSG failing = msg;
        failing.HeadBytes = std::make_shared<const std::string>(huge.constData(), std::size_t(huge.size()));
        try {
            render(failing, false);
            ADD_FAILURE() << "have a card, want \"Out of system resources\"";
        } catch (const platform::Error &e) {
            EXPECT_EQ(e.kind(), platform::Error::Kind::OutOfResources) << e.what();
        }
        EXPECT_FALSE(isMapped(file)) << "the faces stayed loaded after the card failed";
        EXPECT_TRUE(render(msg, false).image() == before) << "the next card is another picture";
    }).join();
}

// --- Cards at a scale ---------------------------------------------------------------

// A box of pixels, right and bottom exclusive; empty when left >= right.
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return left >= right; }
};

std::ostream &operator<<(std::ostream &out, const Box &b)
{
    return out << "(" << b.left << "," << b.top << ")-(" << b.right << "," << b.bottom << ")";
}

// Where two cards of the same size differ within `area`: the ink of the one
// text that only one of them has.
Box differenceBox(const platform::Bitmap &a, const platform::Bitmap &b, const Box &area)
{
    Box box{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x)
            if (pixel(a, x, y) != pixel(b, x, y)) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
    return box.left == INT_MAX ? Box{} : box;
}

// Whether ink box `big`, at scale s, lies where `one`, at scale 1, puts it:
// each edge of `one` is only known to the pixel, whose s x s block holds the
// edge at scale s, and the edge found there may be one pixel off for the
// smoothing of the glyphs' outlines. At scale 2 each edge is within a pixel
// of twice its place. `extra` pixels more are allowed on every side.
::testing::AssertionResult withinScaledPixels(const Box &big, const Box &one, int s, int extra = 0)
{
    // Hinting snaps a glyph's edges to whole pixels at each size on its
    // own, so at 3 and 4 an edge may lie a pixel further off; at 2 the
    // pixel of slack above covers it.
    const int snap = (s - 1) / 2;
    const auto near = [s, snap, extra](int have, int onePixel, bool far) {
        const int d = have - s * onePixel;
        return far ? d >= 1 - s - snap - extra && d <= 1 + snap + extra
                   : d >= -1 - snap - extra && d <= s - 1 + snap + extra;
    };
    if (near(big.left, one.left, false) && near(big.top, one.top, false) &&
        near(big.right, one.right, true) && near(big.bottom, one.bottom, true))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "have ink " << big << " at scale " << s << ", want it within a pixel of the blocks of " << one << " (and " << extra << " more)";
}

// The pixels more than withinScaledPixels() allows at scale s for text in
// `face` at `points`: none, unless the face is drawn from its own bitmaps at
// that size. Those are laid out and drawn at scale 1; at other scales the
// face's outlines are drawn in their places, each centred in its bitmap's
// cell. The bitmaps are a design of their own, whose ink reaches up to 2
// pixels past the outlines' at scale 1 (the card's texts here: a Chinese
// glyph's right side, the digits' tops), so the ink may lie 2 s further.
int bitmapInkSlack(const std::string &face, int points, int s)
{
    platform::Font font;
    font.setName(face);
    font.setSize(points);
    const std::vector<std::string> families = platform::fontFamiliesForFace(font.name());
    if (families.empty() || !platform::hasBitmapsAt(families.front(), platform::pointsToPixels(points)))
        return 0;
    return 2 * s;
}

class ScaledCard : public ::testing::TestWithParam<int> {};

// Every pixel of a card without texts but the date, away from the rounded
// corners, is the s x s block of the card at scale s: the frame's outline,
// the band's edge, the tile and its outline lie at s times their places.
TEST_P(ScaledCard, FrameBandAndTileLieAtScaleTimesTheirPlaces)
{
    const int s = GetParam();
    TPicMSG msg = fixedCard(200, 100);
    msg.HeadFile = Avatars::get().path("red.bmp");
    msg.NickName.clear();
    msg.Signature.clear();
    msg.Content.clear();
    const platform::Bitmap one = render(msg, false, "-1x");
    const platform::Bitmap big = render(msg, false, "-scaled", s);
    ASSERT_EQ(big.width(), 200 * s);
    ASSERT_EQ(big.height(), 100 * s);

    const auto inCorner = [](int x, int y, int left, int top, int size, int corner) {
        const int dx = std::min(x - left, left + size - 1 - x);
        const int dy = std::min(y - top, top + size - 1 - y);
        return dx >= 0 && dy >= 0 && dx < corner && dy < corner;
    };
    int checked = 0;
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            const bool frameCorner = (std::min(x, 199 - x) < 8) && (std::min(y, 99 - y) < 8);
            const bool dateLine = x >= 57 && y >= 40 && y < 57 && x < 199;
            if (frameCorner || dateLine || inCorner(x, y, 5, 5, 47, 5))
                continue;
            const platform::Rgb want = pixel(one, x, y);
            for (int by = 0; by < s; ++by)
                for (int bx = 0; bx < s; ++bx) {
                    const platform::Rgb have = pixel(big, s * x + bx, s * y + by);
                    ASSERT_EQ(have, want) << "(" << s * x + bx << "," << s * y + by
                                          << ") at scale " << s << ": have " << hex(have)
                                          << ", want " << hex(want) << " as at (" << x << ","
                                          << y << ") at scale 1";
                }
            ++checked;
        }
    }
    EXPECT_GT(checked, 15000);
    expectPixels(big, {
        {0, 0, btnFace(), "the frame's corner is rounded at every scale"},
        {s, s, btnFace(), "the rounding is s times as large"},
        {5 * s, 5 * s, kBand, "the tile's corner is rounded too"},
    });
}

// Each text's ink is where it is at scale 1, s times as far and as large,
// within a pixel: each text is found as what changes when it is left out.
TEST_P(ScaledCard, EachTextsInkLiesWithinAPixelOfScaleTimesItsPlace)
{
    const int s = GetParam();
    // In the default face, drawn from its bitmaps at scale 1, and in a face
    // of outlines only, where nothing but the pixel of smoothing is allowed.
    for (const char *face : {CardDefaults::kFontName, "DejaVu Sans"}) {
    SCOPED_TRACE(face);
    TPicMSG full = fixedCard(400, 120);
    full.FontName = face;
    struct Text {
        const char *name;
        std::string TPicMSG::*field;
        Box area;  // at scale 1
        int points;
    };
    const Text texts[] = {
        {"nickname", &TPicMSG::NickName, {52, 0, 400, 57}, 11},
        {"signature", &TPicMSG::Signature, {52, 0, 400, 57}, 9},
        {"body", &TPicMSG::Content, {0, 57, 400, 120}, 10},
    };
    const auto inkAt = [&](const Text &t, int scale) {
        TPicMSG without = full;
        without.*t.field = "";
        const platform::Bitmap with = render(full, false, "-with", scale);
        const platform::Bitmap less = render(without, false, "-without", scale);
        return differenceBox(with, less,
                             Box{t.area.left * scale, t.area.top * scale, t.area.right * scale,
                                 t.area.bottom * scale});
    };
    for (const Text &t : texts) {
        const Box one = inkAt(t, 1);
        ASSERT_FALSE(one.empty()) << t.name;
        EXPECT_TRUE(withinScaledPixels(inkAt(t, s), one, s, bitmapInkSlack(full.FontName, t.points, s)))
            << t.name;
    }

    // The date line has no field to leave out; it is the only ink between
    // the signature's line and the band's end when the nickname and
    // signature are empty.
    TPicMSG dateOnly = full;
    dateOnly.NickName.clear();
    dateOnly.Signature.clear();
    const auto dateInk = [&](int scale) {
        const platform::Bitmap card = render(dateOnly, false, "-date", scale);
        Box box{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
        for (int y = 40 * scale; y < 57 * scale; ++y)
            for (int x = 57 * scale; x < 399 * scale; ++x)
                if (pixel(card, x, y) != kBand) {
                    box.left = std::min(box.left, x);
                    box.top = std::min(box.top, y);
                    box.right = std::max(box.right, x + 1);
                    box.bottom = std::max(box.bottom, y + 1);
                }
        return box;
    };
    EXPECT_TRUE(withinScaledPixels(dateInk(s), dateInk(1), s, bitmapInkSlack(full.FontName, 9, s)))
        << "date";
    }
}

// A header line cut short ends in its ellipsis after the same character at
// every scale: its ink ends where s times its scale-1 ink ends.
TEST_P(ScaledCard, ACutLineEndsAtTheSameCharacter)
{
    const int s = GetParam();
    TPicMSG full = fixedCard(160, 70);
    full.NickName = "Ellipsis cut nickname here";
    TPicMSG without = full;
    without.NickName.clear();
    const auto inkAt = [&](int scale) {
        return differenceBox(render(full, false, "-cut", scale), render(without, false, "-uncut", scale),
                             Box{52 * scale, 0, 160 * scale, 24 * scale});
    };
    const Box one = inkAt(1);
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(withinScaledPixels(inkAt(s), one, s, bitmapInkSlack(full.FontName, 11, s)));
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledCard, ::testing::Values(2, 3, 4),
                         [](const auto &param) { return "x" + std::to_string(param.param); });

// Auto-fit measures at scale 1, so a card at scale s is s times that size
// (rounded for a screen's fractional scale) and its texts break at the same
// characters: the long body fills the scaled card as it fills the 1x one.
TEST(ScaledAutoFit, IsScaleTimesTheCardAtScale1)
{
    TPicMSG msg = longBodyUnderAShortNickname();
    const platform::Bitmap one = render(msg, true);
    for (const double s : {1.25, 1.5, 1.75, 2.0, 3.0, 4.0}) {
        const platform::Bitmap card = render(msg, true, "-scaled", s);
        EXPECT_EQ(card.width(), std::lround(one.width() * s)) << "at scale " << s;
        EXPECT_EQ(card.height(), std::lround(one.height() * s)) << "at scale " << s;
        const int lastInk = lowestInk(card, 10, card.width() - 10);
        EXPECT_GE(lastInk, card.height() - 6 * s) << "at scale " << s << ": have the body end at y "
                                                  << lastInk << " on a card " << card.height()
                                                  << " high";
    }
}

TEST(ScaledCard, ScalesOutsideOneToFourAreRefused)
{
    for (const double s : {0.0, 0.5, 0.999, 4.001, 8.0, std::nan("")}) {
        try {
            BuildPicMessage(defaultCard(), true, kShownTime, s);
            ADD_FAILURE() << "scale " << s << " was accepted";
        } catch (const platform::Error &e) {
            EXPECT_STREQ(e.what(), "The card's scale must lie between 1 and 4") << "scale " << s;
        }
    }
}

// A scaled card that would pass the largest picture fails as a big card does.
TEST(ScaledCard, TooManyPixelsOnceScaledFails)
{
    EXPECT_THROW(BuildPicMessage(fixedCard(12000, 12000), false, kShownTime, 2), platform::Error);
}

// The header lines are painted on a layer that holds only the band and the
// lines: a nickname of several lines still shows below the band, as at any
// card height.
TEST(Card, NicknameLinesBelowTheBandAreShown)
{
    TPicMSG msg = fixedCard(300, 200);
    msg.NickName = "ONE\r\nTWO\r\nTHREE\r\nFOUR\r\nFIVE\r\nSIX";
    msg.Content.clear();
    const platform::Bitmap card = render(msg, false);
    TPicMSG taller = msg;
    taller.ImageHeight = 400;
    const platform::Bitmap reference = render(taller, false, "-taller");
    const int lowest = lowestInk(card, 57, 290);
    EXPECT_GT(lowest, 80) << "have the nickname's ink end at y " << lowest
                          << ", want its sixth line well below the band";
    EXPECT_TRUE(sameRegion(card, reference, 0, 0, 300, 190));
}
