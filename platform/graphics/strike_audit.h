#pragma once

// Which glyphs of a face's one-bit strike at a size do not show the
// character their outline shows. A glyph "from the strike" is what FreeType
// gives at that size in one bit: the strike's own bitmap, or, for a glyph the
// strike has none for, the outline rasterised in one bit. Either can lose a
// part: "AR PL UMing" has no bitmaps for Vietnamese, and at 12 and 13 pixels
// the one-bit "ừ" loses its grave (it is the "ư" beside it) and the grave
// of "ờ" is a single dot that could as well be an acute. Such a glyph is to
// be drawn from its grey outline, at the strike's advance, instead.
//
// Each glyph's one-bit image is compared with its outline rendered four
// times finer and laid on it by the shift, and if need be the scale, that
// fits best (this face's strikes draw Latin letters and punctuation larger
// than its outlines). The glyph is set aside when
// - a separate piece of the outline's ink (not a speck, and not a small share
//   of a character of many strokes) has no ink of the image within a pixel,
//   nor within two pixels where no other piece is; or
// - a mark of an accented letter (a piece wholly above or below the letter,
//   of a character whose decomposition has a mark of U+0300 to U+036F) that
//   the outline draws as a stroke is one pixel or none in the image: a dot
//   is another mark, and one pixel cannot tell a grave from an acute.
// Parts that are simplified, moved a little, thinned or merged, as
// hand-drawn strikes do with Han characters, are not set aside.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <vector>

namespace platform {

// The pixel sizes (vertical pixels per em) of `face`'s bitmap strikes, in
// the face's order; none for a face of outlines only.
std::vector<int> bitmapStrikeSizes(FT_Face face);

class StrikeAudit {
public:
    // The audit of `face`'s strike of `pixelSize` pixels. `face` must
    // outlive the audit and is used by one thread at a time, the audit's
    // with it: glyphs are loaded into face->glyph, and the face's active size
    // is left as it was. A face without that strike, or without outlines,
    // sets nothing aside.
    // Throws platform::Error (OutOfResources) when FreeType runs out of
    // memory.
    StrikeAudit(FT_Face face, int pixelSize);
    ~StrikeAudit();
    StrikeAudit(const StrikeAudit &) = delete;
    StrikeAudit &operator=(const StrikeAudit &) = delete;

    int pixelSize() const { return pixelSize_; }
    bool hasStrike() const { return strikeSize_ != nullptr; }

    // Whether `glyph` is set aside: judged the first time it is asked for
    // (about 0.15 ms) and remembered. An index past the face's glyphs, a
    // glyph without ink in its outline and one that fails to load are not
    // set aside.
    bool isSetAside(unsigned glyph);

    // Every glyph of the face that is set aside, in increasing order (all
    // glyphs judged: a few seconds for a face of 30,000 glyphs).
    std::vector<unsigned> setAsideGlyphs();

private:
    bool judge(unsigned glyph);
    bool isAccented(unsigned glyph);

    FT_Face face_;
    int pixelSize_;
    FT_Size strikeSize_ = nullptr;
    // Per glyph: 0 not yet judged, 1 kept, 2 set aside.
    std::vector<std::uint8_t> verdicts_;
    // Glyphs of characters that decompose with a combining mark, found
    // from the character map when first needed.
    std::vector<bool> accented_;
};

} // namespace platform
