/*
 * Turns text into lines of positioned glyphs and paints those lines into a pixel view. Layout's
 * constructor picks the chain of faces, paragraph() analyses the text, shape() finds a face for
 * each stretch and shapes it with HarfBuzz, and lineOf() or cut() places the glyphs from left to
 * right; draw() then blends their FreeType pictures. Shaped runs and pictures sit in caches of the
 * calling thread, and segments point straight into them. The caches must therefore not be emptied
 * while a text is being laid out, which is why trimming happens in the constructor, before any
 * shaping. Positions and advances are in 1/64 pixel until a glyph is painted.
 */
#include "text_engine.h"

#include "emoji.h"
#include "text_analysis.h"

#include "codec/errors.h"

#include <hb-ft.h>
#include <hb-ot.h>
#include FT_ADVANCES_H
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>


#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace platform::engine {

namespace {

// What a thread keeps of shaped runs and glyph pictures, each bounded: past
// its cap a cache is emptied before the next text.
constexpr std::size_t kShapeCacheBytes = std::size_t{4} << 20;
// Both caps are compared in trimCaches() and nowhere else, so one long text may push a cache past
// its cap while it is laid out, and the next Layout pays for refilling it.
constexpr std::size_t kGlyphCacheBytes = std::size_t{16} << 20;
// Characters of context either side that a shaped run's cache key holds:
// joining and contextual forms look no further.
constexpr std::size_t kShapeContext = 8;

constexpr char16_t kEllipsis = 0x2026;
// Put after an ellipsis that follows right-to-left text. The ellipsis has no direction of its own;
// between two right-to-left characters the bidi algorithm gives it theirs, so it stays on the left
// of the word it cuts even in a left-to-right line.
constexpr char16_t kRightToLeftMark = 0x200F;

// Needs `i` below the text's size. The units D83D DE00 give U+1F600 with length 2; a surrogate
// without its partner gives its own value with length 1, so a loop stepping by `length` always
// moves on and never leaves the text.
char32_t codePointAt(std::u16string_view text, std::size_t i, std::size_t *length = nullptr)
{
    char32_t c = text[i];
    std::size_t n = 1;
    if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
        c = char32_t(U16_GET_SUPPLEMENTARY(c, text[i + 1]));
        n = 2;
    }
    if (length)
        *length = n;
    return c;
}

// Tested per UTF-16 unit, which is enough because each of these characters is below U+10000.
// No-break spaces count too: the test decides what may hang past a line's end or go before an
// ellipsis, not where a line may break.
bool isBlank(char16_t c)
{
    return c == u' ' || c == 0x00A0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F
        || c == 0x205F || c == 0x1680 || c == u'\t';
}

// Characters drawn as nothing that need no glyph of a run's face.
bool isIgnorable(char32_t c)
{
    // Joiners, direction marks, variation selectors and tags are among these. The face search
    // skips them, so a face that has the letters is not turned down for lacking, say, U+200D or
    // U+FE0F.
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F)
        || (c >= 0xE0000 && c <= 0xE0FFF) || c == 0x00AD || c == 0x034F
        || (c >= 0x180B && c <= 0x180F) || c == 0xFEFF;
}

// The blocks of combining marks that any script takes.
bool isCombiningMark(char32_t c)
{
    // These blocks lie below U+10000, so callers may pass single UTF-16 units. Marks that belong
    // to one script, such as the Arabic U+064E, are not in them and do not set off the placement
    // test.
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF)
        || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF)
        || (c >= 0xFE20 && c <= 0xFE2F);
}

// Whether `ref` places the combining marks of `cluster` (a base and its
// marks) on the base: shaped alone, each mark's ink is centred over the
// base's advance. A face without mark positioning for them sets them after
// their base, or after the mark before. Kept per thread.
bool placesMarks(const faces::FaceRef &ref, std::u16string_view cluster)
{
    thread_local std::unordered_map<std::string, bool> known;
    // The cluster's own text is part of the key, because a face may place one mark well and
    // another badly, or the same mark well on one base alone.
    std::string key = ref.file + '#' + std::to_string(ref.index) + '#';
    key.append(reinterpret_cast<const char *>(cluster.data()), cluster.size() * 2);
    if (auto it = known.find(key); it != known.end())
        return it->second;
    // Tested at 32 pixels whatever size is asked for: the tolerance below is a share of the base's
    // advance, and the answer is reused for other sizes.
    const faces::SizedFace &face = faces::sizedFace(ref, 32 * 64, false);
    hb_buffer_t *buffer = hb_buffer_create();
    hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t *>(cluster.data()), int(cluster.size()), 0,
                        int(cluster.size()));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(face.hb, buffer, nullptr, 0);
    const bool shaped = hb_buffer_allocation_successful(buffer);
    unsigned count = 0;
    const hb_glyph_info_t *info = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t *pos = hb_buffer_get_glyph_positions(buffer, nullptr);
    bool places = true;
    // With fewer than two glyphs there is no separate mark to test, for instance when the face has
    // one glyph for base and mark together, and the face passes.
    if (count >= 2) {
        const double left = 0;
        const double right = pos[0].x_advance;
        // A tenth of the advance is allowed on both sides. For a base 1280 wide, centres from -128
        // to 1408 pass: a mark with ink 640 wide and no offset has its centre at 1280 + 320 = 1600
        // and fails, while an offset of -960 brings it to 640 and passes.
        const double slack = 0.1 * (right - left);
        std::int64_t pen = pos[0].x_advance;
        for (unsigned i = 1; i < count; ++i) {
            hb_glyph_extents_t ink{};
            if (hb_font_get_glyph_extents(face.hb, info[i].codepoint, &ink) && ink.width != 0) {
                const double centre = double(pen + pos[i].x_offset) + ink.x_bearing + ink.width / 2.0;
                if (centre < left - slack || centre > right + slack)
                    places = false;
            }
            pen += pos[i].x_advance;
        }
    }
    // The buffer is released before the throw so that a failed shaping does not leak it, and the
    // throw comes before the map is filled so that no answer from a failed shaping is kept.
    hb_buffer_destroy(buffer);
    if (!shaped)
        throw outOfResources();
    if (known.size() > 1024)
        known.clear();
    known.emplace(std::move(key), places);
    return places;
}

bool isEastAsian(char32_t c)
{
    UErrorCode error = U_ZERO_ERROR;
    switch (uscript_getScript(UChar32(c), &error)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
        return true;
    default:
        // Punctuation and width forms need ranges because their script can be Common: U+3001 would
        // be missed by the script test above, yet in cut() it calls for the East Asian ellipsis.
        return (c >= 0x3000 && c <= 0x303f) || (c >= 0xff00 && c <= 0xffef)
            || (c >= 0xfe30 && c <= 0xfe4f);
    }
}

// ---------------------------------------------------------------------------
// Analysis of a paragraph (text_analysis.h): bidi levels and visual runs,
// script runs, line breaks, grapheme clusters.

struct Analysis {
    textanalysis::Paragraph paragraph;
    std::vector<hb_script_t> scripts;  // by UTF-16 unit

    // The text is copied into the Paragraph, so the analysis does not depend on the caller's view
    // afterwards. Script runs are spread out to one entry per unit so that shapeIn() can compare
    // neighbouring units directly.
    explicit Analysis(std::u16string_view text) : paragraph(std::u16string(text))
    {
        scripts.assign(text.size(), HB_SCRIPT_COMMON);
        for (const textanalysis::ScriptRun &run : paragraph.scriptRuns())
            std::fill(scripts.begin() + std::ptrdiff_t(run.start), scripts.begin() + std::ptrdiff_t(run.end),
                      hb_script_t(run.script));
    }

    bool rightToLeft() const
    {
        return paragraph.baseDirection() == textanalysis::Direction::RightToLeft;
    }
    // There are as many levels as units and none for an empty text, so `i` must be below the
    // text's size; shapeIn() returns early for an empty text before it asks.
    bool rightToLeftAt(std::size_t i) const { return (paragraph.levels()[i] & 1) != 0; }

    // Where lines may break, after the start; the last is the end.
    std::vector<std::size_t> lineBreaks() const
    {
        std::vector<std::size_t> ends;
        for (const textanalysis::LineBreak &b : paragraph.lineBreaks())
            ends.push_back(b.offset);
        return ends;
    }
    // Where grapheme clusters end; the last is the end.
    std::vector<std::size_t> clusterEnds() const
    {
        const std::vector<std::size_t> &starts = paragraph.graphemeBoundaries();
        // The boundaries start with 0, which ends no cluster: {0, 2, 3} becomes {2, 3}, and the
        // {0} of an empty text becomes an empty list.
        return std::vector<std::size_t>(starts.begin() + (starts.empty() ? 0 : 1), starts.end());
    }
};

// ---------------------------------------------------------------------------
// Caches

struct ShapedGlyph {
    unsigned index;
    // Relative to the run, not to the text, so that a cached run can be used again wherever the
    // same characters turn up; users add the segment's start to get back to text offsets.
    std::uint32_t cluster;  // from the run's start
    std::int32_t advance64, dx64, dy64;
};

// One glyph rendered at one size. `left` is the distance from the pen to the first column and
// `top` the height of the first row above the baseline, both in whole pixels. Empty `data` means
// there is nothing to paint, and callers test that rather than the width.
struct GlyphPicture {
    int left = 0, top = 0, width = 0, height = 0;
    bool colour = false;
    std::vector<std::uint8_t> data;  // grey coverage, or premultiplied BGRA
};

// Adding to an unordered_map does not move its elements, so references to shaped runs and pictures
// survive later insertions. Clearing a map ends them: a Segment's `glyphs` must not be read after
// that. The byte counts have to change together with their maps, or trimCaches() would judge by
// stale totals.
struct Caches {
    std::unordered_map<std::string, std::vector<ShapedGlyph>> shaped;
    std::size_t shapedBytes = 0;
    std::unordered_map<std::uint64_t, GlyphPicture> glyphs;
    std::size_t glyphBytes = 0;

    void clear()
    {
        shaped.clear();
        shapedBytes = 0;
        glyphs.clear();
        glyphBytes = 0;
    }
};

// One set per thread, so lookups and insertions need no lock, and a reference obtained here must
// stay on its thread.
Caches &caches()
{
    thread_local Caches kept;
    return kept;
}

// Handed to faces::onFacesDropped() as the callback. Entries in both maps are keyed by a face's
// id, so they are given up together with the faces.
void dropCaches() { caches().clear(); }

// Before each text: caches past their caps are emptied.
void trimCaches()
{
    // Called by Layout's constructor alone. Each cache is judged by its own total, so a flood of
    // large pictures does not cost the shaped runs.
    Caches &c = caches();
    if (c.shapedBytes > kShapeCacheBytes) {
        c.shaped.clear();
        c.shapedBytes = 0;
    }
    if (c.glyphBytes > kGlyphCacheBytes) {
        c.glyphs.clear();
        c.glyphBytes = 0;
    }
}

struct BufferDeleter {
    void operator()(hb_buffer_t *b) const { hb_buffer_destroy(b); }
};

// Shapes [start, end) of `text`, or finds it in the cache. The glyphs come in visual order, left
// to right, so their clusters fall in a right-to-left run. The reference returned lies in the
// thread's cache and ends when that is emptied.
const std::vector<ShapedGlyph> &shapeRun(std::u16string_view text, std::size_t start,
                                         std::size_t end, const faces::SizedFace &face,
                                         bool rightToLeft, hb_script_t script)
{
    // Clamped at both ends of the text, the test also keeping the unsigned subtraction from
    // wrapping. In a text of 30 units, a run [20, 25) has the context 12 to 30 and a run starting
    // at 3 has one from 0.
    const std::size_t from = start > kShapeContext ? start - kShapeContext : 0;
    const std::size_t to = std::min(text.size(), end + kShapeContext);
    std::string key;
    key.reserve(16 + (to - from) * 2);
    const auto put = [&](std::uint32_t v) { key.append(reinterpret_cast<const char *>(&v), 4); };
    put(face.id);
    // Shifting the script left by one makes room for the direction bit and loses nothing: a tag's
    // first letter is ASCII, so its highest bit is 0.
    put(std::uint32_t(script) << 1 | (rightToLeft ? 1 : 0));
    // The run's place inside its context belongs in the key. Without it and the length, two
    // different runs cut from the same stretch of characters would share one entry.
    put(std::uint32_t(start - from));
    put(std::uint32_t(end - start));
    key.append(reinterpret_cast<const char *>(text.data() + from), (to - from) * 2);
    Caches &c = caches();
    if (auto it = c.shaped.find(key); it != c.shaped.end())
        return it->second;

    // Reused for every run on the thread, sparing an allocation each time. Clearing also resets
    // direction, script and language, so those are set again before each shaping.
    thread_local std::unique_ptr<hb_buffer_t, BufferDeleter> buffer(hb_buffer_create());
    hb_buffer_t *b = buffer.get();
    hb_buffer_clear_contents(b);
    // HarfBuzz gets the whole text with the run marked as the item to shape, so letters at the
    // run's edges join according to their real neighbours. Clusters then count from the start of
    // the text, not of the run.
    hb_buffer_add_utf16(b, reinterpret_cast<const uint16_t *>(text.data()), int(text.size()),
                        unsigned(start), int(end - start));
    hb_buffer_set_direction(b, rightToLeft ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(b, script);
    hb_buffer_set_language(b, hb_language_get_default());
    hb_shape(face.hb, b, nullptr, 0);
    // HarfBuzz does not report a failed allocation from the shaping call itself; the buffer
    // remembers it. Checked before the glyphs are read, so that a partial result never enters the
    // cache.
    if (!hb_buffer_allocation_successful(b))
        throw outOfResources();
    unsigned count = 0;
    const hb_glyph_info_t *info = hb_buffer_get_glyph_infos(b, &count);
    const hb_glyph_position_t *pos = hb_buffer_get_glyph_positions(b, nullptr);
    std::vector<ShapedGlyph> glyphs(count);
    // From text offset to run offset: in a run that starts at 10, HarfBuzz's cluster 12 is kept as
    // 2.
    for (unsigned i = 0; i < count; ++i)
        glyphs[i] = {info[i].codepoint, std::uint32_t(info[i].cluster - start), pos[i].x_advance,
                     pos[i].x_offset, pos[i].y_offset};
    // Added up before the key and the glyphs are moved into the map, since both may be empty
    // afterwards. The flat 64 makes even a run without glyphs count towards the cap.
    c.shapedBytes += key.size() + glyphs.size() * sizeof(ShapedGlyph) + 64;
    return c.shaped.emplace(std::move(key), std::move(glyphs)).first->second;
}

[[noreturn]] void throwFor(FT_Error error)
{
    (void)error;
    // Whatever the code, the result is the same exception. Callers come here for
    // FT_Err_Out_Of_Memory alone; other FreeType errors leave a glyph without a picture.
    throw outOfResources();
}

// Scales premultiplied BGRA `in` (w x h) to (tw x th) by averaging the
// source pixels each target pixel covers.
std::vector<std::uint8_t> scaleColour(const std::uint8_t *in, int w, int h, int pitch, int tw, int th)
{
    std::vector<std::uint8_t> out(std::size_t(tw) * std::size_t(th) * 4);
    for (int ty = 0; ty < th; ++ty) {
        const double y0 = double(ty) * h / th;
        const double y1 = double(ty + 1) * h / th;
        for (int tx = 0; tx < tw; ++tx) {
            const double x0 = double(tx) * w / tw;
            const double x1 = double(tx + 1) * w / tw;
            double sum[4] = {0, 0, 0, 0};
            double area = 0;
            // The minimum with `h` keeps a rounding error in y1 from reading a row past the
            // bitmap; columns are bounded the same way.
            for (int sy = int(y0); sy < std::min(h, int(std::ceil(y1))); ++sy) {
                // The part of the source row inside the target row. Scaling 3 rows to 2, target
                // row 0 covers 0 to 1.5, so source row 0 weighs 1 and row 1 weighs 0.5. Colours
                // are premultiplied, so plain weighted averaging does not let transparent pixels
                // tint the edges.
                const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
                for (int sx = int(x0); sx < std::min(w, int(std::ceil(x1))); ++sx) {
                    const double wx = std::min(x1, sx + 1.0) - std::max(x0, double(sx));
                    const std::uint8_t *p = in + std::ptrdiff_t(sy) * pitch + sx * 4;
                    for (int k = 0; k < 4; ++k)
                        sum[k] += p[k] * wx * wy;
                    area += wx * wy;
                }
            }
            std::uint8_t *o = &out[(std::size_t(ty) * std::size_t(tw) + std::size_t(tx)) * 4];
            for (int k = 0; k < 4; ++k)
                o[k] = std::uint8_t(std::clamp(area > 0 ? sum[k] / area + 0.5 : 0.0, 0.0, 255.0));
        }
    }
    return out;
}

// The picture of glyph `index`, rendered at its first use. A glyph that FreeType cannot load or
// render gets an empty picture, which is cached as well, so the failure is not tried again for
// each drawing; running out of memory throws and caches nothing.
const GlyphPicture &glyphPicture(const faces::SizedFace &face, unsigned index)
{
    Caches &c = caches();
    // The face's id fills the upper 32 bits and the glyph index the lower ones, so equal indices
    // in two faces or sizes do not meet.
    const std::uint64_t key = std::uint64_t(face.id) << 32 | index;
    if (auto it = c.glyphs.find(key); it != c.glyphs.end())
        return it->second;
    if (faces::setAside(face, index)) {
        // Drawn from its grey outline at the same size, centred in the
        // strike's cell (the layout keeps the strike's advance).
        const faces::SizedFace &outline = faces::sizedFace(face.ref, face.size64, false);
        // A copy, because the shift below holds for this strike's cell; the outline face's own
        // cached picture has to keep its original `left`.
        GlyphPicture picture = glyphPicture(outline, index);
        FT_Fixed cell = 0;
        FT_Fixed shape = 0;
        // These advances are in 1/65536 pixel. A cell of 20 pixels around a shape of 16 moves the
        // picture right by (20 - 16) / 2 = 2. If either advance cannot be had, the picture stays
        // unshifted.
        if (FT_Get_Advance(face.ft, index, face.loadFlags, &cell) == 0
            && FT_Get_Advance(outline.ft, index, outline.loadFlags, &shape) == 0)
            picture.left += int(std::lround(double(cell - shape) / 65536.0 / 2));
        c.glyphBytes += picture.data.size() + 64;
        return c.glyphs.emplace(key, std::move(picture)).first->second;
    }
    GlyphPicture picture;
    FT_Error error = FT_Load_Glyph(face.ft, index, face.loadFlags);
    if (error == FT_Err_Out_Of_Memory)
        throwFor(error);
    FT_GlyphSlot slot = face.ft->glyph;
    if (error == 0 && slot->format != FT_GLYPH_FORMAT_BITMAP) {
        // A strike's outline glyphs are rendered in black and white and other outlines in grey.
        // Glyphs loaded as bitmaps skip this step and keep their own pixel mode.
        error = FT_Render_Glyph(slot, face.strike ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL);
        if (error == FT_Err_Out_Of_Memory)
            throwFor(error);
    }
    // A blank has no bitmap to copy, and its picture stays empty while its advance still counts in
    // the layout.
    if (error == 0 && slot->bitmap.buffer && slot->bitmap.width > 0 && slot->bitmap.rows > 0) {
        const FT_Bitmap &bitmap = slot->bitmap;
        const int w = int(bitmap.width);
        const int h = int(bitmap.rows);
        picture.left = slot->bitmap_left;
        picture.top = slot->bitmap_top;
        picture.width = w;
        picture.height = h;
        switch (bitmap.pixel_mode) {
        case FT_PIXEL_MODE_MONO:
            picture.data.resize(std::size_t(w) * std::size_t(h));
            // Each bit is a pixel, the highest bit leftmost: x = 10 is byte 1 under the mask 0x80
            // >> 2 = 0x20. Bits become 0 or 255 so that blend() can treat them as grey coverage.
            // Rows are found through the pitch, which may differ from the bytes in use.
            for (int y = 0; y < h; ++y) {
                const std::uint8_t *row = bitmap.buffer + std::ptrdiff_t(y) * bitmap.pitch;
                for (int x = 0; x < w; ++x)
                    picture.data[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                        (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
            }
            break;
        case FT_PIXEL_MODE_GRAY:
            picture.data.resize(std::size_t(w) * std::size_t(h));
            for (int y = 0; y < h; ++y)
                std::copy_n(bitmap.buffer + std::ptrdiff_t(y) * bitmap.pitch, w,
                            picture.data.begin() + std::ptrdiff_t(y) * w);
            break;
        case FT_PIXEL_MODE_BGRA: {
            picture.colour = true;
            const double s = face.bitmapScale;
            if (s == 1) {
                picture.data.resize(std::size_t(w) * std::size_t(h) * 4);
                for (int y = 0; y < h; ++y)
                    std::copy_n(bitmap.buffer + std::ptrdiff_t(y) * bitmap.pitch, w * 4,
                                picture.data.begin() + std::ptrdiff_t(y) * w * 4);
            } else {
                // At least one pixel each way, so a very small scale still leaves something to
                // draw: 136 pixels at 0.125 become 17, and 3 at 0.1 become 1, not 0.
                const int tw = std::max(1, int(std::lround(w * s)));
                const int th = std::max(1, int(std::lround(h * s)));
                picture.data = scaleColour(bitmap.buffer, w, h, bitmap.pitch, tw, th);
                picture.width = tw;
                picture.height = th;
                // The offsets shrink or grow with the bitmap, otherwise the glyph would leave the
                // baseline its bearings were made for.
                picture.left = int(std::lround(slot->bitmap_left * s));
                picture.top = int(std::lround(slot->bitmap_top * s));
            }
            break;
        }
        default:
            // The size and bearings were already filled in above, so the whole picture is reset; a
            // width without data would make blend() read past an empty vector.
            picture = GlyphPicture();
            break;
        }
    }
    c.glyphBytes += picture.data.size() + 64;
    return c.glyphs.emplace(key, std::move(picture)).first->second;
}

// Paints `picture` with its top left corner at (x, y). `clip` is left, top, right and bottom, the
// last two exclusive, and has to lie within the view, since no other bound is applied. `stride`
// counts pixels, not bytes. Written pixels are opaque, and the top byte of `colour` is not used.
void blend(PixelView view, const GlyphPicture &picture, int x, int y, std::uint32_t colour,
           const int (&clip)[4])
{
    const int x0 = std::max(x, clip[0]);
    const int y0 = std::max(y, clip[1]);
    const int x1 = std::min(x + picture.width, clip[2]);
    const int y1 = std::min(y + picture.height, clip[3]);
    const unsigned cr = (colour >> 16) & 0xff, cg = (colour >> 8) & 0xff, cb = colour & 0xff;
    for (int py = y0; py < y1; ++py) {
        std::uint32_t *row = view.pixels + std::ptrdiff_t(py) * view.stride;
        for (int px = x0; px < x1; ++px) {
            // Counted from the picture's own corner, not the clipped one, so a glyph cut off at
            // the left or top shows its remaining part and does not slide.
            const std::size_t at =
                std::size_t(py - y) * std::size_t(picture.width) + std::size_t(px - x);
            const std::uint32_t d = row[px];
            const unsigned dr = (d >> 16) & 0xff, dg = (d >> 8) & 0xff, db = d & 0xff;
            unsigned r, g, b;
            if (picture.colour) {
                const std::uint8_t *p = &picture.data[at * 4];
                const unsigned a = p[3];
                if (a == 0)
                    continue;
                // The source is premultiplied, so it is added as it is and the background alone is
                // weighted. With p = 100, a = 128 and a background of 200, that is 100 + (200 *
                // 127 + 127) / 255 = 200. The minimum stops a sum above 255 from spilling into the
                // next channel.
                b = std::min(255u, p[0] + (db * (255 - a) + 127) / 255);
                g = std::min(255u, p[1] + (dg * (255 - a) + 127) / 255);
                r = std::min(255u, p[2] + (dr * (255 - a) + 127) / 255);
            } else {
                const unsigned a = picture.data[at];
                if (a == 0)
                    continue;
                if (a == 255) {
                    row[px] = 0xff000000u | (cr << 16) | (cg << 8) | cb;
                    continue;
                }
                // Coverage weights the text colour against the background, and 127 makes the
                // division round to nearest: 255 over 0 at a = 128 gives (32640 + 127) / 255 =
                // 128.
                r = (cr * a + dr * (255 - a) + 127) / 255;
                g = (cg * a + dg * (255 - a) + 127) / 255;
                b = (cb * a + db * (255 - a) + 127) / 255;
            }
            row[px] = 0xff000000u | (r << 16) | (g << 8) | b;
        }
    }
}

bool endsRightToLeft(std::u16string_view text)
{
    // The last character with a strong direction decides. Digits, blanks and punctuation are
    // passed over, so Hebrew letters followed by " 12" still count as right to left; a text
    // without strong characters does not.
    for (std::size_t i = text.size(); i > 0; --i) {
        switch (u_charDirection(text[i - 1])) {
        case U_LEFT_TO_RIGHT:
            return false;
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
            return true;
        default:
            break;
        }
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Layout

struct Layout::Segment {
    // A stretch [start, end) of the text shaped as one piece: one face, one direction, one script.
    // shapeIn() returns segments in text order without gaps, and lineOf() relies on that order for
    // its binary searches.
    std::size_t start = 0, end = 0;
    const faces::SizedFace *face = nullptr;
    bool rightToLeft = false;
    const std::vector<ShapedGlyph> *glyphs = nullptr;  // in the thread's cache
};

// The advances of the first i UTF-16 units of a text of `size` units, for
// every i (a cluster's advance counts at its first unit).
std::vector<std::int64_t> Layout::advanceSums(std::size_t size, const std::vector<Segment> &segments)
{
    std::vector<std::int64_t> sums(size + 1, 0);
    for (const Segment &segment : segments) {
        // Booked one entry after the cluster's first unit, so that after summing, the width of [a,
        // b) is sums[b] - sums[a]. A cluster of two units with advance 640 followed by one with
        // 320 gives {0, 640, 640, 960}.
        for (const ShapedGlyph &g : *segment.glyphs)
            sums[segment.start + g.cluster + 1] += g.advance64;
    }
    for (std::size_t i = 0; i < size; ++i)
        sums[i + 1] += sums[i];
    return sums;
}

Layout::Layout(std::string_view face, int pixels, int boxWidth, bool wrap, bool ellipsis)
    : face_(face), pixels_(std::max(1, pixels)), boxWidth_(std::max(0, boxWidth)), wrap_(wrap),
      ellipsis_(!wrap && ellipsis)
{
    // The callback is registered before beginText(), so that faces dropped there would take this
    // thread's cached runs and pictures with them. Trimming comes last, while no segment of the
    // new text exists.
    faces::onFacesDropped(&dropCaches);
    faces::beginText();
    trimCaches();
    // Texts are shaped in the start of the face's chain first; the rest is
    // made when the start lacks a run (see shape).
    chain_ = &faces::firstOfChain(face_);
    if (chain_->empty()) {
        chain_ = &faces::fallbackChain(face_);
        wholeChain_ = true;
    }
    // After this the chain has at least one face, which front() here and the missing-glyph
    // fallback in shapeIn() count on.
    if (chain_->empty())
        throw outOfResources();
    chosen_ = &faces::sizedFace(chain_->front(), pixels_ * 64, true);
}

// `bidiPtr` must be the Analysis of exactly this `text`. If `forced` is set, the units from
// `forcedFrom` on are shaped in that face without a search; cut() uses this for its ellipsis.
std::vector<Layout::Segment> Layout::shape(std::u16string_view text, const void *bidiPtr,
                                           std::size_t forcedFrom,
                                           const faces::FaceRef *forced) const
{
    // In the start of the chain when that is where every run finds its
    // face, as it would in the whole chain: the first face, then the faces
    // of all the families, then the whole chain.
    const std::vector<faces::FaceRef> *chain = chain_;
    bool whole = wholeChain_;
    for (;;) {
        if (std::optional<std::vector<Segment>> segments =
                shapeIn(*chain, whole, text, bidiPtr, forcedFrom, forced))
            return std::move(*segments);
        // Each failed try moves to a longer chain. Once the leading chain itself has failed it is
        // no longer than the current one, so the whole chain follows; with `whole` set shapeIn()
        // always returns segments, which ends the loop.
        const std::vector<faces::FaceRef> &leading = faces::leadingChain(face_);
        if (leading.size() > chain->size()) {
            chain = &leading;
        } else {
            chain = &faces::fallbackChain(face_);
            whole = true;
        }
    }
}

// Marks the emoji, splits the text where script or emoji kind changes, finds a face for each
// stretch and shapes the result. An empty optional means that a longer chain might choose
// differently, and it is returned only while `whole` is false.
std::optional<std::vector<Layout::Segment>> Layout::shapeIn(const std::vector<faces::FaceRef> &chain, bool whole,
                                                            std::u16string_view text, const void *bidiPtr,
                                                            std::size_t forcedFrom,
                                                            const faces::FaceRef *forced) const
{
    const Analysis &bidi = *static_cast<const Analysis *>(bidiPtr);
    std::vector<Segment> segments;
    const std::size_t n = text.size();
    if (n == 0)
        return segments;
    const std::vector<hb_script_t> &scripts = bidi.scripts;
    // 0: ordinary text; 1: an emoji run drawn in colour; 2: emoji as text.
    std::vector<std::uint8_t> emoji(n, 0);
    if (mayHaveEmoji(text)) {
        for (const EmojiRun &run : emojiRuns(text)) {
            std::fill_n(emoji.begin() + run.start, run.length,
                        run.presentation == Presentation::Emoji ? 1 : 2);
        }
    }
    // A colour emoji run tries the colour faces of the whole chain first.
    if (!whole && std::find(emoji.begin(), emoji.end(), std::uint8_t(1)) != emoji.end())
        return std::nullopt;
    const std::string &colourFamily = faces::colourEmojiFamily();
    // Without a known colour family no face counts as colour, and emoji runs are tried in the
    // ordinary faces.
    const auto isColour = [&](const faces::FaceRef &ref) {
        return !colourFamily.empty() && ref.family == colourFamily;
    };
    // Filled at first need, by the marks test or the cluster fallback; most plain text gets by
    // without it.
    std::vector<std::size_t> clusters;
    const auto coversAll = [&](const faces::FaceRef &ref, std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b;) {
            std::size_t len = 1;
            const char32_t c = codePointAt(text, i, &len);
            if (!isIgnorable(c) && !ref.covers(c))
                return false;
            i += len;
        }
        // Marks go on their bases only in a face that places them there.
        bool anyMark = false;
        // Marks inside a colour emoji run, where U+20E3 may occur, are exempt from the placement
        // test.
        for (std::size_t i = a; i < b && !anyMark; ++i)
            anyMark = isCombiningMark(text[i]) && emoji[i] != 1;
        if (!anyMark)
            return true;
        if (clusters.empty())
            clusters = bidi.clusterEnds();
        std::size_t from = a;
        // The first cluster end after `a`: with ends {1, 3, 4} and a = 1 that is 3. Pieces are
        // capped at `b`, so a cluster reaching past the run is judged by its part inside it.
        for (auto it = std::upper_bound(clusters.begin(), clusters.end(), a); from < b; ++it) {
            const std::size_t to = it != clusters.end() ? std::min(*it, b) : b;
            bool marks = false;
            for (std::size_t i = from; i < to; ++i)
                marks |= isCombiningMark(text[i]);
            if (marks && !placesMarks(ref, text.substr(from, to - from)))
                return false;
            from = to;
            if (it == clusters.end())
                break;
        }
        return true;
    };
    // The faces in the order a run of kind `kind` tries them.
    const auto candidates = [&](std::uint8_t kind) {
        // Colour faces are listed for kind 1 alone, ahead of the others. Other kinds leave them
        // out, so digits or signs that a colour face happens to cover are not taken from it.
        std::vector<const faces::FaceRef *> order;
        if (kind == 1) {
            for (const faces::FaceRef &ref : chain)
                if (isColour(ref))
                    order.push_back(&ref);
        }
        for (const faces::FaceRef &ref : chain)
            if (!isColour(ref))
                order.push_back(&ref);
        return order;
    };
    // Face runs: [start, end) in one face.
    struct FaceRun {
        std::size_t start, end;
        const faces::FaceRef *face;
    };
    std::vector<FaceRun> runs;
    // Joins clusters that ended up in the same face, so they are shaped together and can kern or
    // form ligatures. Script and emoji kind must match as well, because shaping below takes both
    // from the first unit of a piece.
    const auto addRun = [&](std::size_t a, std::size_t b, const faces::FaceRef *face) {
        if (!runs.empty() && runs.back().end == a && runs.back().face == face
            && scripts[runs.back().start] == scripts[a] && emoji[runs.back().start] == emoji[a])
            runs.back().end = b;
        else
            runs.push_back({a, b, face});
    };
    for (std::size_t a = 0; a < n;) {
        std::size_t b = a + 1;
        // A stretch also ends at `forcedFrom`, so none is partly forced and partly searched.
        while (b < n && scripts[b] == scripts[a] && emoji[b] == emoji[a]
               && (forced == nullptr || (b < forcedFrom) == (a < forcedFrom)))
            ++b;
        if (forced && a >= forcedFrom) {
            runs.push_back({a, b, forced});
            a = b;
            continue;
        }
        std::vector<const faces::FaceRef *> order = candidates(emoji[a]);
        // Past the start of the chain, the faces after it come first (a
        // start without faces of this kind is not the whole chain's start).
        if (!whole && order.empty())
            return std::nullopt;
        // A run with combining marks: the faces known to place Latin, Greek
        // and Cyrillic marks well come right after the chosen one.
        bool marks = false;
        for (std::size_t i = a; i < b && !marks; ++i)
            marks = isCombiningMark(text[i]) && emoji[i] != 1;
        if (marks) {
            // The position is renewed from each insert, because inserting may move the vector's
            // storage, and stepping past the new entry keeps the families in the order listed.
            // With no candidates they simply become the list.
            auto at = order.empty() ? order.end() : order.begin() + 1;
            for (std::string_view family : {"DejaVu Sans", "DejaVu Serif", "Noto Sans", "Noto Serif"}) {
                if (const faces::FaceRef *ref = faces::installedFace(family)) {
                    at = order.insert(at, ref) + 1;
                }
            }
        }
        const faces::FaceRef *found = nullptr;
        // One face for the whole stretch wins over an earlier face that lacks a single character
        // of it, so a word is not set in two designs when a later candidate has it all.
        for (const faces::FaceRef *ref : order) {
            if (coversAll(*ref, a, b)) {
                found = ref;
                break;
            }
        }
        if (!found && !whole)
            return std::nullopt;  // the faces after the start may have it all
        if (found) {
            runs.push_back({a, b, found});
            a = b;
            continue;
        }
        // No face has all of the run: cluster by cluster, each in the first
        // face that has all of it (else its first character, else the
        // chosen face's missing-glyph box).
        if (clusters.empty())
            clusters = bidi.clusterEnds();
        std::size_t from = a;
        auto it = std::upper_bound(clusters.begin(), clusters.end(), a);
        while (from < b) {
            std::size_t to = it != clusters.end() ? std::min(*it, b) : b;
            if (it != clusters.end())
                ++it;
            // The face of the cluster before is tried first, to change faces as seldom as
            // possible. The test from > a limits this to the current stretch; otherwise text after
            // an emoji could carry on in the colour face.
            const faces::FaceRef *face = nullptr;
            if (!runs.empty() && runs.back().end == from && runs.back().face
                && coversAll(*runs.back().face, from, to) && from > a)
                face = runs.back().face;
            for (const faces::FaceRef *ref : order) {
                if (face)
                    break;
                if (coversAll(*ref, from, to))
                    face = ref;
            }
            if (!face && !whole)
                return std::nullopt;
            const char32_t first = codePointAt(text, from);
            for (const faces::FaceRef *ref : order) {
                if (face)
                    break;
                if (ref->covers(first))
                    face = ref;
            }
            addRun(from, to, face ? face : &chain.front());
            from = to;
        }
        a = b;
    }
    // Each face run shaped in pieces of one direction.
    for (const FaceRun &run : runs) {
        // Passed on so that the chain's first face is asked for with the same arguments as
        // `chosen_` in the constructor.
        const bool first = run.face->sameFace(chain.front());
        const faces::SizedFace &face = faces::sizedFace(*run.face, pixels_ * 64, first);
        for (std::size_t a = run.start; a < run.end;) {
            std::size_t b = a + 1;
            const bool rtl = bidi.rightToLeftAt(a);
            // Shaping depends on whether a level is odd or even, not on its value: levels 1 1 2 2
            // 0 give two pieces, 1 1 and 2 2 0. The order between levels is settled per line in
            // lineOf().
            while (b < run.end && bidi.rightToLeftAt(b) == rtl)
                ++b;
            Segment segment;
            segment.start = a;
            segment.end = b;
            segment.face = &face;
            segment.rightToLeft = rtl;
            // Emoji take the script of the text around them in the analysis; shaping them as
            // Common makes the same sequence come out alike next to any script.
            segment.glyphs = &shapeRun(text, a, b, face, rtl,
                                       emoji[a] == 1 ? HB_SCRIPT_COMMON : scripts[a]);
            segments.push_back(segment);
            a = b;
        }
    }
    return segments;
}

// Places the glyphs of [start, end) from left to right and measures the line. With `hangBlanks`,
// blanks at the end get no glyphs and no width, though `line.end` still includes them.
Line Layout::lineOf(std::u16string_view text, std::size_t start, std::size_t end, bool hangBlanks,
                    const std::vector<Segment> &segments, const void *bidiPtr) const
{
    const Analysis &bidi = *static_cast<const Analysis *>(bidiPtr);
    Line line;
    line.start = start;
    line.end = end;
    line.rightToLeft = bidi.rightToLeft();
    std::size_t contentEnd = end;
    if (hangBlanks) {
        while (contentEnd > start && isBlank(text[contentEnd - 1]))
            --contentEnd;
    }
    struct Run {
        std::size_t start, end;
        bool rtl;
    };
    std::vector<Run> runs;
    if (!bidi.paragraph.isLeftToRightOnly()) {
        for (const textanalysis::VisualRun &run : bidi.paragraph.visualRuns(start, end))
            runs.push_back({run.start, run.end, run.rightToLeft()});
    } else {
        runs.push_back({start, end, false});
    }
    std::int32_t pen = 0;
    // Starting from the chosen face gives a line without glyphs its normal height, and keeps a
    // line set wholly in a smaller fallback face from becoming lower than its neighbours.
    std::int32_t ascent = chosen_->ascent64;
    std::int32_t descent = chosen_->descent64;
    // A segment's glyphs are in visual order, their clusters rising left to
    // right and falling right to left, so the part of a long paragraph's
    // segment on this line is found by binary search, not by reading every
    // glyph of the paragraph for each of its lines.
    const auto take = [&](const Segment &segment, std::size_t from, std::size_t to) {
        const std::vector<ShapedGlyph> &all = *segment.glyphs;
        // The line's bounds as cluster offsets, 0 where the line starts before the segment: for a
        // segment at 10 and a line [14, 20), low is 4 and high is 10.
        const std::size_t low = from > segment.start ? from - segment.start : 0;
        const std::size_t high = to > segment.start ? to - segment.start : 0;
        auto inLine = all.begin();
        auto pastLine = all.end();
        if (!segment.rightToLeft) {
            inLine = std::partition_point(all.begin(), all.end(),
                                          [&](const ShapedGlyph &g) { return g.cluster < low; });
            pastLine = std::partition_point(inLine, all.end(),
                                            [&](const ShapedGlyph &g) { return g.cluster < high; });
        } else {
            // Clusters fall here, so the search first skips those at or past the line's end. With
            // clusters 5 4 3 2 1 0, low 2 and high 5, it keeps 4 3 2.
            inLine = std::partition_point(all.begin(), all.end(),
                                          [&](const ShapedGlyph &g) { return g.cluster >= high; });
            pastLine = std::partition_point(inLine, all.end(),
                                            [&](const ShapedGlyph &g) { return g.cluster >= low; });
        }
        for (auto it = inLine; it != pastLine; ++it) {
            const ShapedGlyph &g = *it;
            const std::size_t at = segment.start + g.cluster;
            // Hanging blanks are skipped before the pen moves. In a right-to-left line they would
            // come first on the left and push the text aside.
            if (at < from || at >= to || at >= contentEnd)
                continue;
            line.glyphs.push_back({segment.face, g.index, pen, g.dx64, g.dy64, g.advance64});
            pen += g.advance64;
            ascent = std::max(ascent, segment.face->ascent64);
            descent = std::max(descent, segment.face->descent64);
            if (segment.face != chosen_) {
                // A glyph of another face that reaches past its face's
                // ascent or descent (stacked marks) makes the line taller.
                const GlyphPicture &picture = glyphPicture(*segment.face, g.index);
                if (!picture.data.empty()) {
                    // The vertical offset is rounded to whole pixels: with dy64 = 40 it becomes
                    // 64, and a picture 12 pixels above the baseline needs 768 + 64 = 832, or 13
                    // pixels.
                    ascent = std::max(ascent, (picture.top * 64) + ((g.dy64 + 32) & ~63));
                    descent = std::max(descent, (picture.height - picture.top) * 64 - ((g.dy64 + 32) & ~63));
                }
            }
        }
    };
    for (const Run &run : runs) {
        // Segments are in logical order: those of the run are found by
        // binary search too.
        const auto first = std::partition_point(segments.begin(), segments.end(),
                                                [&](const Segment &s) { return s.end <= run.start; });
        const auto last = std::partition_point(first, segments.end(),
                                               [&](const Segment &s) { return s.start < run.end; });
        if (!run.rtl) {
            for (auto it = first; it != last; ++it)
                take(*it, run.start, run.end);
        } else {
            // In a right-to-left run the segment latest in the text stands leftmost, so segments
            // are taken backwards while the pen still moves right.
            for (auto it = last; it != first;) {
                --it;
                take(*it, run.start, run.end);
            }
        }
    }
    // As wide as its advances, or as its ink where that reaches further
    // (a glyph drawn past its advance), so that a box measured for the line
    // holds all of it.
    std::int32_t width = pen;
    for (const Glyph &glyph : line.glyphs) {
        const GlyphPicture &picture = glyphPicture(*glyph.face, glyph.index);
        if (picture.data.empty())
            continue;
        // For instance, a glyph at 512 with ink 4 pixels wide reaches 512 + 256 = 768, and makes a
        // line whose pen stopped at 640 twelve pixels wide.
        const std::int32_t x = (glyph.x64 + glyph.dx64 + 32) & ~63;
        width = std::max(width, x + (picture.left + picture.width) * 64);
    }
    line.width64 = width;
    line.ascent64 = ascent;
    // Adding 63 rounds up to a whole pixel: 700 + 200 = 900 needs 15 pixels, not 14.
    line.height = std::max(chosen_->lineHeight(), int((ascent + descent + 63) / 64));
    return line;
}

std::vector<Line> Layout::paragraph(std::u16string_view text) const
{
    std::vector<Line> lines;
    const Analysis bidi(text);
    if (text.empty()) {
        // An empty text still yields one line without glyphs, so it takes up height.
        lines.push_back(lineOf(text, 0, 0, false, {}, &bidi));
        return lines;
    }
    const std::vector<Segment> segments = shape(text, &bidi, text.size(), nullptr);
    if (!wrap_) {
        Line line = lineOf(text, 0, text.size(), false, segments, &bidi);
        if (ellipsis_ && line.width64 > std::int64_t(boxWidth_) * 64)
            line = cut(text, segments, &bidi);
        lines.push_back(std::move(line));
        return lines;
    }
    // Advances by UTF-16 unit (a cluster's at its first unit), summed; and
    // how far a cluster's ink reaches past its advance (a line ending in it
    // is that much wider).
    const std::vector<std::int64_t> sums = advanceSums(text.size(), segments);
    // -1 marks units where no glyph's cluster starts, which has to differ from 0, a cluster whose
    // ink stays within its advance.
    std::vector<std::int32_t> past(text.size(), -1);
    for (const Segment &segment : segments) {
        for (const ShapedGlyph &g : *segment.glyphs) {
            const std::size_t at = segment.start + g.cluster;
            const GlyphPicture &picture = glyphPicture(*segment.face, g.index);
            const std::int32_t ink = picture.data.empty()
                ? 0
                : ((g.dx64 + 32) & ~63) + (picture.left + picture.width) * 64 - g.advance64;
            past[at] = std::max(past[at], std::max(ink, 0));
        }
    }
    // Walks back from `to` to the last unit with a cluster of its own and adds that cluster's
    // overhang: advances of 960 and ink reaching 64 further make 1024. Overhangs inside the line
    // are covered by the clusters after them and are left out.
    const auto widthOf = [&](std::size_t from, std::size_t to) {
        std::size_t last = to;
        while (last > from && past[last - 1] < 0)
            --last;
        return sums[to] - sums[from] + (last > from ? past[last - 1] : 0);
    };
    const std::int64_t room = std::int64_t(boxWidth_) * 64;
    std::size_t lineStart = 0;
    std::size_t lineEnd = 0;
    for (const std::size_t b : bidi.lineBreaks()) {
        // Blanks before the break will hang, so they are not measured; a word is not pushed to the
        // next line because of the space after it.
        std::size_t content = b;
        while (content > lineStart && isBlank(text[content - 1]))
            --content;
        // `lineEnd` is the last break that fits, and the first piece of a line is taken
        // unmeasured, so a word wider than the box gets a line of its own. With room for 7 equal
        // letters, "aaa bbb ccc" has breaks at 4, 8 and 11: 4 and 8 are taken, 11 is too wide, and
        // the lines are [0, 8) and [8, 11).
        if (lineEnd == lineStart || widthOf(lineStart, content) <= room) {
            lineEnd = b;
            continue;
        }
        lines.push_back(lineOf(text, lineStart, lineEnd, true, segments, &bidi));
        lineStart = lineEnd;
        lineEnd = b;
    }
    if (lineStart < text.size())
        lines.push_back(lineOf(text, lineStart, text.size(), true, segments, &bidi));
    return lines;
}

// Finds the longest start of the text, in whole clusters, that fits the box with an ellipsis after
// it. Each try is analysed and shaped afresh, since cutting changes joining, direction and faces.
// If nothing fits, the line is the ellipsis alone, even where that is too wide.
Line Layout::cut(std::u16string_view text, const std::vector<Segment> &segments,
                 const void *bidiPtr) const
{
    // With 0 in front, ends[i] is where a start of i clusters ends, so the search below works on
    // cluster counts and never splits a cluster.
    std::vector<std::size_t> ends{0};
    for (const std::size_t end : static_cast<const Analysis *>(bidiPtr)->clusterEnds())
        ends.push_back(end);
    // Drops blanks at the cut so that the ellipsis stands directly after a visible character.
    const auto keptEnd = [&](std::size_t i) {
        std::size_t end = ends[i];
        while (end > 0 && (isBlank(text[end - 1]) || u_isspace(text[end - 1])))
            --end;
        return end;
    };
    // The face of the character at `at`.
    const auto faceAt = [&](std::size_t at) -> const faces::SizedFace * {
        for (const Segment &segment : segments) {
            if (at >= segment.start && at < segment.end)
                return segment.face;
        }
        return nullptr;
    };
    const std::int64_t room = std::int64_t(boxWidth_) * 64;
    const auto layOut = [&](std::size_t kept, Line &out) {
        std::u16string line(text.substr(0, kept));
        const faces::FaceRef *forced = nullptr;
        std::u16string ellipsis(1, kEllipsis);
        if (kept > 0) {
            // Steps back from the second half of a surrogate pair, so that the script test sees
            // the whole character.
            std::size_t last = kept - 1;
            if (U16_IS_TRAIL(text[last]) && last > 0)
                --last;
            const char32_t c = codePointAt(text, last);
            const faces::SizedFace *face = faceAt(last);
            if (!isEastAsian(c) && face) {
                // Drawn in the face of the character it follows: dots on
                // the baseline, three full stops where its own "…" is
                // centred on the line.
                forced = &face->ref;
                // The bearing minus the height is how far the ellipsis's lowest ink lies above the
                // baseline. At 20 pixels the limit is 0.15 * 64 * 20 = 192, so dots floating more
                // than 3 pixels up, like a missing or unloadable glyph, are replaced by full
                // stops.
                const FT_UInt glyph = FT_Get_Char_Index(face->ft, kEllipsis);
                if (glyph == 0 || FT_Load_Glyph(face->ft, glyph, face->loadFlags) != 0
                    || double(face->ft->glyph->metrics.horiBearingY - face->ft->glyph->metrics.height)
                        > 0.15 * 64 * pixels_)
                    ellipsis = u"...";
                // A forced face is not checked for coverage later, so without a full stop of its
                // own it is given up and the ellipsis goes through the normal search.
                if (!face->has(u'.'))
                    forced = nullptr;
            }
            if (endsRightToLeft(line))
                ellipsis += kRightToLeftMark;
        }
        const std::size_t at = line.size();
        line += ellipsis;
        const Analysis bidi(line);
        const std::vector<Segment> cutSegments = shape(line, &bidi, forced ? at : line.size(), forced);
        out = lineOf(line, 0, line.size(), false, cutSegments, &bidi);
        // The line was laid out from a temporary text with the ellipsis in it; its end is set back
        // to the kept length, so that offsets refer to the caller's text.
        out.end = kept;
        out.ellipsis = ellipsis;
        return out.width64 <= room;
    };
    // A start that fits (`fitting`) below one that does not (`tooWide`),
    // closing in on their border from a guess made from the whole line's
    // advances: as many layouts as the logarithm of the kept length.
    Line best;
    std::size_t bestEnd = SIZE_MAX;
    Line trial;
    // Lays out a start of `i` clusters and keeps the longest one that fitted, swapping it with
    // `trial` so that the winner need not be laid out again.
    const auto fits = [&](std::size_t i) {
        if (!layOut(keptEnd(i), trial))
            return false;
        if (bestEnd == SIZE_MAX || i > bestEnd) {
            std::swap(best, trial);
            bestEnd = i;
        }
        return true;
    };
    const std::vector<std::int64_t> sums = advanceSums(text.size(), segments);
    const std::u16string ellipsisText(1, kEllipsis);
    const Analysis plain(ellipsisText);
    std::int64_t ellipsisWidth = 0;
    for (const Segment &s : shape(ellipsisText, &plain, 1, nullptr))
        for (const ShapedGlyph &g : *s.glyphs)
            ellipsisWidth += g.advance64;
    // The number of clusters whose advances leave room for the ellipsis. With sums of 640 per
    // cluster, room 2240 and an ellipsis of 640, the limit is 1600: two clusters take 1280, three
    // take 1920, so the guess is 2. It is only a starting point, since ink, kerning and the
    // ellipsis's face can shift the border.
    const std::size_t guess = std::size_t(
        std::partition_point(ends.begin() + 1, ends.end(),
                             [&](std::size_t end) { return sums[end] <= room - ellipsisWidth; })
        - ends.begin() - 1);
    std::size_t fitting = 0;
    // One past the last index, standing for a start that does not fit until a real one is found.
    std::size_t tooWide = ends.size();
    if (guess == 0 || fits(guess)) {
        fitting = guess;
        // Doubling steps reach the border quickly when the guess was too low: from 5 the tries are
        // 6, 8 and 12, until one fails or the bound is reached.
        for (std::size_t step = 1; fitting + step < tooWide; step *= 2) {
            if (!fits(fitting + step)) {
                tooWide = fitting + step;
                break;
            }
            fitting += step;
        }
    } else {
        tooWide = guess;
        // The same downwards: from 9 the tries are 8, 6 and 2. If none fits, `fitting` stays 0,
        // which is accepted without a test.
        for (std::size_t step = 1; step < tooWide; step *= 2) {
            if (fits(tooWide - step)) {
                fitting = tooWide - step;
                break;
            }
            tooWide -= step;
        }
    }
    // Narrows the gap with `fitting` accepted and `tooWide` refused throughout, until they are
    // neighbours.
    while (tooWide - fitting > 1) {
        const std::size_t middle = fitting + (tooWide - fitting) / 2;
        if (fits(middle))
            fitting = middle;
        else
            tooWide = middle;
    }
    // Needed when `fitting` is a 0 that was never laid out; in that case `best` is still empty.
    if (bestEnd != fitting) {
        layOut(keptEnd(fitting), best);
    }
    return best;
}

// Tells whether painting the glyph could change a pixel. A blank's empty picture gives false, as
// does a bitmap of zeros.
bool Layout::inked(const Glyph &glyph)
{
    const GlyphPicture &picture = glyphPicture(*glyph.face, glyph.index);
    return std::any_of(picture.data.begin(), picture.data.end(), [](std::uint8_t v) { return v != 0; });
}

void Layout::draw(const Line &line, PixelView view, double x, double y, double scale,
                  std::uint32_t colour, const int (&clip)[4]) const
{
    // A line whose base direction is right to left is set against the box's right edge: 60 pixels
    // in a box of 100 start at x + 40. The box width is unscaled, hence the factor; a line wider
    // than its box sticks out on the left.
    const double left = line.rightToLeft ? x + scale * (boxWidth_ - line.width64 / 64.0) : x;
    const double baseline = y + scale * (line.ascent64 / 64.0);
    // Rounded once for the line, so at scale 1 glyphs without an offset share one pixel row as
    // their baseline.
    const int base = int(std::floor(baseline + 0.5));
    for (const Glyph &glyph : line.glyphs) {
        if (scale == 1) {
            const GlyphPicture &picture = glyphPicture(*glyph.face, glyph.index);
            if (picture.data.empty())
                continue;
            const int gx = int(std::floor(left + (glyph.x64 + glyph.dx64) / 64.0 + 0.5));
            // Offsets grow upwards while rows grow downwards, hence the subtraction.
            const int gy = base - int(std::floor(glyph.dy64 / 64.0 + 0.5));
            blend(view, picture, gx + picture.left, gy - picture.top, colour, clip);
            continue;
        }
        // Magnified: the glyph's outline at the scaled size, where the
        // layout put it; a bitmap strike's glyph centred in its cell.
        const faces::SizedFace &scaled = faces::sizedFace(
            glyph.face->ref, int(std::lround(glyph.face->size64 * scale)), false);
        double gx = left + scale * (glyph.x64 + glyph.dx64) / 64.0;
        if (glyph.face->strike) {
            FT_Fixed advance = 0;
            // Half the difference between the scaled layout advance and the outline's own. A
            // strike advance of 10 pixels at scale 2 makes a cell of 20; an outline 16 wide moves
            // right by 2.
            if (FT_Get_Advance(scaled.ft, glyph.index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP, &advance) == 0)
                gx += (scale * glyph.advance64 / 64.0 - double(advance) / 65536.0) / 2;
        }
        const GlyphPicture &picture = glyphPicture(scaled, glyph.index);
        if (picture.data.empty())
            continue;
        const int px = int(std::floor(gx + 0.5));
        const int py = int(std::floor(baseline - scale * glyph.dy64 / 64.0 + 0.5));
        blend(view, picture, px + picture.left, py - picture.top, colour, clip);
    }
}

void forgetThreadCaches()
{
    // Registered here too, because the thread may not have made a Layout yet. The caches are then
    // emptied directly, so the result does not depend on whether beginText() called back.
    faces::onFacesDropped(&dropCaches);
    faces::beginText(true);
    dropCaches();
}

} // namespace platform::engine
