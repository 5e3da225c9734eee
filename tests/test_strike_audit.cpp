// The strike audit on the real Song face, "AR PL UMing" (fonts-arphic-uming):
// the Vietnamese letters whose one-bit glyphs lose their tone mark at the
// body's and signature's sizes are set aside, and no glyph of plain Latin,
// Greek, Cyrillic or GB2312 Han is.

#include "strike_audit.h"
#include "utf8_text.h"

#include <fontconfig/fontconfig.h>
#include <iconv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using platform::StrikeAudit;

using testsupport::utf8;

// The face as fontconfig finds it for the name the card's "宋体" becomes.
class SongFace : public ::testing::Test {
protected:
    void SetUp() override
    {
        FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>("AR PL UMing CN"));
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern *match = FcFontMatch(nullptr, pattern, &result);
        FcPatternDestroy(pattern);
        ASSERT_NE(match, nullptr);
        FcChar8 *family = nullptr;
        FcChar8 *file = nullptr;
        int index = 0;
        FcPatternGetString(match, FC_FAMILY, 0, &family);
        FcPatternGetString(match, FC_FILE, 0, &file);
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        ASSERT_NE(family, nullptr);
        ASSERT_EQ(std::string(reinterpret_cast<const char *>(family)), "AR PL UMing CN")
            << "fonts-arphic-uming is not installed";
        ASSERT_EQ(FT_Init_FreeType(&library_), 0);
        ASSERT_EQ(FT_New_Face(library_, reinterpret_cast<const char *>(file), index, &face_), 0);
        FcPatternDestroy(match);
    }
    void TearDown() override
    {
        if (face_)
            FT_Done_Face(face_);
        if (library_)
            FT_Done_FreeType(library_);
    }

    // The characters of `text` whose glyphs `audit` sets aside.
    std::string setAside(StrikeAudit &audit, const std::u32string &text)
    {
        std::string out;
        for (const char32_t c : text) {
            const FT_UInt glyph = FT_Get_Char_Index(face_, c);
            EXPECT_NE(glyph, 0u) << "the face has no " << utf8(c);
            if (audit.isSetAside(glyph))
                out += utf8(c);
        }
        return out;
    }

    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

// Every character of GB2312 (its 87 rows of 94), as iconv decodes them.
std::u32string gb2312Characters(bool hanOnly)
{
    std::u32string characters;
    iconv_t cd = iconv_open("UTF-32LE", "GB2312");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return characters;
    for (int row = 0xA1; row <= 0xF7; ++row) {
        for (int cell = 0xA1; cell <= 0xFE; ++cell) {
            std::array<char, 2> in{char(row), char(cell)};
            std::array<unsigned char, 4> out{};
            char *inPtr = in.data();
            char *outPtr = reinterpret_cast<char *>(out.data());
            std::size_t inLeft = in.size();
            std::size_t outLeft = out.size();
            if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == std::size_t(-1))
                continue;
            const char32_t c = char32_t(out[0]) | char32_t(out[1]) << 8 | char32_t(out[2]) << 16;
            if (!hanOnly || (c >= 0x4E00 && c <= 0x9FFF))
                characters += c;
        }
    }
    iconv_close(cd);
    return characters;
}

TEST_F(SongFace, HasTheStrikesTheCardIsDrawnIn)
{
    EXPECT_EQ(platform::bitmapStrikeSizes(face_), (std::vector<int>{11, 12, 13, 14, 15, 16}));
}

TEST_F(SongFace, VietnameseThatLosesItsToneMarkIsSetAside)
{
    const struct {
        int size;
        std::u32string setAside;
        std::u32string kept;
    } cases[] = {
        // At 12 (the signature) and 13 pixels (the body) the one-bit "ừ" has
        // no grave and the grave of "ờ" is a lone dot; "ư", "ơ" and the
        // plain letters are whole. "ở" keeps its hook above (three pixels)
        // and its horn, and is kept.
        {12, U"ừờ", U"ươởoaui"},
        {13, U"ừờ", U"ươởoaui"},
    };
    for (const auto &c : cases) {
        StrikeAudit audit(face_, c.size);
        ASSERT_TRUE(audit.hasStrike()) << c.size;
        std::string want;
        for (const char32_t ch : c.setAside)
            want += utf8(ch);
        EXPECT_EQ(setAside(audit, c.setAside), want) << c.size << " px";
        EXPECT_EQ(setAside(audit, c.kept), "") << c.size << " px";
    }
}

TEST_F(SongFace, NoGlyphOfPlainLatinGreekOrCyrillicIsSetAside)
{
    std::u32string text;
    for (char32_t c = 0x21; c < 0x7F; ++c)
        text += c;
    text += U"ÀÁÂÃÄÅÇÈÉÊËÌÍÎÏÑÒÓÔÕÖÙÚÛÜÝàáâãäåçèéêëìíîïñòóôõöùúûüýÿ";
    text += U"ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩαβγδεζηθικλμνξοπρστυφχψω";
    text += U"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдеёжзийклмнопрстуфхцчшщъыьэюя";
    // The card's sizes at scale 1: signature, body, nickname.
    for (const int size : {12, 13, 15}) {
        StrikeAudit audit(face_, size);
        EXPECT_EQ(setAside(audit, text), "") << size << " px";
    }
}

TEST_F(SongFace, NoGb2312HanIsSetAsideAtTheCardsSizes)
{
    const std::u32string han = gb2312Characters(true);
    ASSERT_EQ(han.size(), 6763u);
    for (const int size : {12, 13, 15}) {
        StrikeAudit audit(face_, size);
        EXPECT_EQ(setAside(audit, han), "") << size << " px";
    }
}

TEST_F(SongFace, LeavesTheFacesSizeAsItWasAndRemembersItsVerdicts)
{
    ASSERT_EQ(FT_Set_Pixel_Sizes(face_, 0, 40), 0);
    const FT_UInt glyph = FT_Get_Char_Index(face_, U'ừ');
    StrikeAudit audit(face_, 12);
    EXPECT_TRUE(audit.isSetAside(glyph));
    EXPECT_EQ(face_->size->metrics.y_ppem, 40);
    EXPECT_TRUE(audit.isSetAside(glyph));
    EXPECT_FALSE(audit.isSetAside(FT_UInt(face_->num_glyphs) + 5));
    const std::vector<unsigned> all = audit.setAsideGlyphs();
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), glyph));
    EXPECT_EQ(face_->size->metrics.y_ppem, 40);
}

TEST_F(SongFace, ASizeWithoutAStrikeSetsNothingAside)
{
    StrikeAudit audit(face_, 20);
    EXPECT_FALSE(audit.hasStrike());
    EXPECT_FALSE(audit.isSetAside(FT_Get_Char_Index(face_, U'ừ')));
    EXPECT_TRUE(audit.setAsideGlyphs().empty());
}

} // namespace
