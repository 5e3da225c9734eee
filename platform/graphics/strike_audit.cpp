#include "strike_audit.h"

#include "codec/errors.h"

#include FT_OUTLINE_H
#include FT_SIZES_H

#include <unicode/unorm2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace platform {

namespace {

// How much finer than the strike the outline is rendered to find its parts.
constexpr int kFine = 4;
// Outline parts lighter than this, in pixels of the strike, are specks of
// anti-aliasing, not parts.
constexpr double kSpeckMass = 0.1;
// A part at least this heavy (in the strike's pixels) must have ink of the
// bitmap beside it.
constexpr double kPartMass = 0.3;
// ... and at least this share of the glyph's ink.
constexpr double kPartShare = 0.06;
// What another scale than the strike's own must gain in agreement
// (of at most 2.5) to be taken.
constexpr double kOtherScaleHandicap = 0.15;
// An agreement at the strike's own size that needs no other scale tried.
constexpr double kGoodAgreement = 2.1;
// The pixels a part lays at least this much ink on are where it is.
constexpr float kFootprint = 0.25f;
// A mark whose outline is a stroke at least this long (in the strike's
// pixels) is not shown by a single dot.
constexpr double kStrokeLength = 1.5;
// A stroke is at least this many times longer than wide; a dot is not.
constexpr double kStrokeElongation = 2.0;

void check(FT_Error error)
{
    if (error == FT_Err_Out_Of_Memory)
        throw outOfResources();
}

// A picture of ink on the strike's pixel grid, y upwards: pixel (x, y)
// covers [x, x + 1) × [y, y + 1) from the glyph's origin.
struct Grid {
    int left = 0;
    int bottom = 0;
    int width = 0;
    int height = 0;
    std::vector<float> values;

    Grid() = default;
    Grid(int l, int b, int w, int h)
        : left(l), bottom(b), width(w), height(h), values(std::size_t(w) * std::size_t(h), 0.0f)
    {
    }
    bool contains(int x, int y) const
    {
        return x >= left && x < left + width && y >= bottom && y < bottom + height;
    }
    float at(int x, int y) const
    {
        return contains(x, y) ? values[std::size_t(y - bottom) * std::size_t(width) + std::size_t(x - left)]
                              : 0.0f;
    }
    float &operator()(int x, int y)
    {
        return values[std::size_t(y - bottom) * std::size_t(width) + std::size_t(x - left)];
    }
    // 1 where the pixel or one of its eight neighbours has at least
    // `threshold`, else 0; a pixel larger on every side.
    Grid dilated(float threshold) const
    {
        Grid out(left - 1, bottom - 1, width + 2, height + 2);
        for (int y = bottom; y < bottom + height; ++y)
            for (int x = left; x < left + width; ++x)
                if (at(x, y) >= threshold)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx)
                            out(x + dx, y + dy) = 1;
        return out;
    }
    // The most of the pixel and its eight neighbours.
    float nearby(int x, int y) const
    {
        float most = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                most = std::max(most, at(x + dx, y + dy));
        return most;
    }
};

int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The strike's bitmap of the glyph in the slot, as 0 and 1.
Grid strikeInk(FT_GlyphSlot slot)
{
    const FT_Bitmap &bitmap = slot->bitmap;
    Grid ink(slot->bitmap_left, slot->bitmap_top - int(bitmap.rows), int(bitmap.width), int(bitmap.rows));
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        const unsigned char *line = bitmap.buffer + std::ptrdiff_t(row) * bitmap.pitch;
        for (unsigned col = 0; col < bitmap.width; ++col) {
            const bool on = bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? (line[col / 8] >> (7 - col % 8)) & 1
                                                                    : line[col] >= 128;
            if (on)
                ink(ink.left + int(col), slot->bitmap_top - 1 - int(row)) = 1;
        }
    }
    return ink;
}

// One separate piece of the outline's ink.
struct Part {
    Grid coverage;       // on the strike's grid, 0 to 1 a pixel
    double mass = 0;     // in the strike's pixels
    // Sums over its fine pixels, weighted by their ink, for its shape.
    double sumWeight = 0, sumX = 0, sumY = 0, sumXX = 0, sumYY = 0, sumXY = 0;

    // The length of the stroke it is, in the strike's pixels, and how many
    // times longer than wide it is (a dot is about as long as wide).
    std::pair<double, double> stroke() const
    {
        if (sumWeight <= 0)
            return {0, 1};
        const double mx = sumX / sumWeight;
        const double my = sumY / sumWeight;
        const double xx = sumXX / sumWeight - mx * mx;
        const double yy = sumYY / sumWeight - my * my;
        const double xy = sumXY / sumWeight - mx * my;
        const double mean = (xx + yy) / 2;
        const double spread = std::sqrt(std::max(0.0, (xx - yy) * (xx - yy) / 4 + xy * xy));
        const double major = mean + spread;
        const double minor = std::max(mean - spread, 1.0 / 12);
        // A uniform line of length L has a variance of L^2 / 12 along it.
        return {std::sqrt(12 * major) / kFine, std::sqrt(major / minor)};
    }
};

// The outline, in font units in `outline`, rendered grey `kFine` times finer
// than the strike, and its pixels grouped into pieces of ink that touch (a
// blank fine pixel apart is apart), each brought onto the strike's grid.
class FineOutline {
public:
    FineOutline(FT_Library library, const FT_Outline &outline, double xUnitsToFine, double yUnitsToFine)
    {
        FT_Outline copy{};
        check(FT_Outline_New(library, FT_UInt(outline.n_points), outline.n_contours, &copy));
        FT_Outline_Copy(&outline, &copy);
        const FT_Matrix scale{FT_Fixed(std::lround(xUnitsToFine * 64 * 65536)), 0, 0,
                              FT_Fixed(std::lround(yUnitsToFine * 64 * 65536))};
        FT_Outline_Transform(&copy, &scale);
        FT_BBox box;
        FT_Outline_Get_CBox(&copy, &box);
        left_ = int(std::floor(double(box.xMin) / 64));
        bottom_ = int(std::floor(double(box.yMin) / 64));
        width_ = int(std::ceil(double(box.xMax) / 64)) - left_;
        height_ = int(std::ceil(double(box.yMax) / 64)) - bottom_;
        if (width_ > 0 && height_ > 0 && width_ < 4096 && height_ < 4096) {
            FT_Outline_Translate(&copy, -left_ * 64, -bottom_ * 64);
            pixels_.assign(std::size_t(width_) * std::size_t(height_), 0);
            FT_Bitmap bitmap{};
            bitmap.rows = unsigned(height_);
            bitmap.width = unsigned(width_);
            bitmap.pitch = width_;
            bitmap.buffer = pixels_.data();
            bitmap.num_grays = 256;
            bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
            const FT_Error error = FT_Outline_Get_Bitmap(library, &copy, &bitmap);
            FT_Outline_Done(library, &copy);
            check(error);
        } else {
            FT_Outline_Done(library, &copy);
            width_ = height_ = 0;
        }
    }

    bool empty() const { return width_ == 0; }

    // Where row y (upwards from the origin) of the fine pixels starts.
    std::size_t rowStart(int y) const { return std::size_t(bottom_ + height_ - 1 - y) * std::size_t(width_); }

    // An empty grid on the strike's pixels that holds the outline.
    Grid strikeGrid() const
    {
        return Grid(floorDiv(left_, kFine), floorDiv(bottom_, kFine), (width_ + kFine - 1) / kFine + 2,
                    (height_ + kFine - 1) / kFine + 2);
    }

    // The whole outline's coverage on the strike's grid.
    Grid coverage() const
    {
        Grid grid = strikeGrid();
        for (int y = bottom_; y < bottom_ + height_; ++y) {
            const unsigned char *row = &pixels_[rowStart(y)];
            for (int x = left_; x < left_ + width_; ++x)
                if (const unsigned char v = row[x - left_])
                    grid(floorDiv(x, kFine), floorDiv(y, kFine)) += float(v) / (255.0f * kFine * kFine);
        }
        return grid;
    }

    std::vector<Part> parts() const
    {
        std::vector<int> label(pixels_.size(), -1);
        std::vector<Part> found;
        std::vector<std::pair<int, int>> stack;
        const auto index = [&](int x, int y) { return rowStart(y) + std::size_t(x - left_); };
        for (int y = bottom_; y < bottom_ + height_; ++y) {
            for (int x = left_; x < left_ + width_; ++x) {
                if (!pixels_[index(x, y)] || label[index(x, y)] >= 0)
                    continue;
                Part part;
                part.coverage = strikeGrid();
                const int id = int(found.size());
                label[index(x, y)] = id;
                stack.emplace_back(x, y);
                while (!stack.empty()) {
                    const auto [px, py] = stack.back();
                    stack.pop_back();
                    const float v = float(pixels_[index(px, py)]) / (255.0f * kFine * kFine);
                    part.coverage(floorDiv(px, kFine), floorDiv(py, kFine)) += v;
                    part.mass += v;
                    part.sumWeight += double(v);
                    part.sumX += double(v) * px;
                    part.sumY += double(v) * py;
                    part.sumXX += v * double(px) * px;
                    part.sumYY += v * double(py) * py;
                    part.sumXY += v * double(px) * py;
                    // The eight neighbours and the pixel itself, row by
                    // row from below.
                    for (int ny = std::max(py - 1, bottom_); ny <= std::min(py + 1, bottom_ + height_ - 1); ++ny) {
                        const std::size_t row = rowStart(ny);
                        for (int nx = std::max(px - 1, left_); nx <= std::min(px + 1, left_ + width_ - 1); ++nx) {
                            const std::size_t n = row + std::size_t(nx - left_);
                            if (pixels_[n] && label[n] < 0) {
                                label[n] = id;
                                stack.emplace_back(nx, ny);
                            }
                        }
                    }
                }
                found.push_back(std::move(part));
            }
        }
        return found;
    }

    // The ink's extent in the strike's pixels.
    double heightInPixels() const { return double(height_) / kFine; }
    double widthInPixels() const { return double(width_) / kFine; }

private:
    int left_ = 0;
    int bottom_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<unsigned char> pixels_;
};

struct Pixel {
    int x;
    int y;
    float value;
};

// A picture with what agreement() asks of it at every shift.
struct Prepared {
    Grid ink;                  // ink, or the outline's coverage
    Grid near;                 // 1 within a pixel of it
    std::vector<Pixel> inked;  // its pixels with ink
    // On near's pixels: kNear where near is, kOn where ink is (ink lies
    // within near), so that a shift asks one look of a pixel.
    static constexpr std::uint8_t kNear = 1, kOn = 2;
    std::vector<std::uint8_t> marks;

    explicit Prepared(Grid picture) : ink(std::move(picture))
    {
        near = ink.dilated(0.1f);
        for (int y = ink.bottom; y < ink.bottom + ink.height; ++y)
            for (int x = ink.left; x < ink.left + ink.width; ++x)
                if (const float v = ink.at(x, y); v > 0)
                    inked.push_back({x, y, v});
        marks.resize(near.values.size());
        for (int y = near.bottom; y < near.bottom + near.height; ++y)
            for (int x = near.left; x < near.left + near.width; ++x)
                marks[std::size_t(y - near.bottom) * std::size_t(near.width) + std::size_t(x - near.left)] =
                    std::uint8_t((near.at(x, y) > 0 ? kNear : 0) | (ink.at(x, y) > 0 ? kOn : 0));
    }

    // The marks of pixel (x, y); none outside near.
    std::uint8_t marksAt(int x, int y) const
    {
        const unsigned column = unsigned(x - near.left);
        const unsigned row = unsigned(y - near.bottom);
        return column < unsigned(near.width) && row < unsigned(near.height)
                   ? marks[std::size_t(row) * std::size_t(near.width) + column]
                   : 0;
    }
};

// How well the outline, moved by (dx, dy) pixels, lies on the bitmap: the
// share of its ink within a pixel of the bitmap's, and of the bitmap's inked
// pixels within a pixel of its ink, with a little of the share of its ink
// right on the bitmap's to choose among shifts that are all near.
double agreement(const Prepared &outline, const Prepared &bitmap, int dx, int dy)
{
    double total = 0, near = 0, on = 0;
    for (const Pixel &p : outline.inked) {
        total += p.value;
        const std::uint8_t marks = bitmap.marksAt(p.x + dx, p.y + dy);
        if (marks & Prepared::kNear)
            near += p.value;
        if (marks & Prepared::kOn)
            on += p.value;
    }
    int met = 0;
    for (const Pixel &p : bitmap.inked)
        if (outline.marksAt(p.x - dx, p.y - dy) & Prepared::kNear)
            ++met;
    if (total <= 0 || bitmap.inked.empty())
        return 0;
    return near / total + double(met) / double(bitmap.inked.size()) + 0.5 * on / total;
}

// Where a part lays much of its ink: at least `kFootprint`, or half its
// most where it is lighter.
float footprintOf(const Part &part)
{
    const std::vector<float> &v = part.coverage.values;
    return std::min(kFootprint, *std::max_element(v.begin(), v.end()) / 2);
}

// Whether the bitmap shows parts[i]: has ink within a pixel of where the
// part lays its ink, or within two pixels where no other part lays any (a
// hand-drawn strike may move a dot or a stroke a little).
bool isShown(const std::vector<Part> &parts, std::size_t i, const Grid &ink)
{
    const Grid &c = parts[i].coverage;
    const float footprint = footprintOf(parts[i]);
    const auto claimedByOther = [&](int x, int y) {
        for (std::size_t j = 0; j < parts.size(); ++j)
            if (j != i && parts[j].coverage.nearby(x, y) >= 0.1f)
                return true;
        return false;
    };
    for (int y = c.bottom; y < c.bottom + c.height; ++y) {
        for (int x = c.left; x < c.left + c.width; ++x) {
            if (c.at(x, y) < footprint)
                continue;
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    if (ink.at(x + dx, y + dy) <= 0)
                        continue;
                    if (std::max(std::abs(dx), std::abs(dy)) <= 1 || !claimedByOther(x + dx, y + dy))
                        return true;
                }
            }
        }
    }
    return false;
}

// Whether `mark` lies wholly above or wholly below `letter` in the columns
// it takes.
bool isAboveOrBelow(const Part &mark, const Part &letter)
{
    const Grid &m = mark.coverage;
    const float footprint = footprintOf(mark);
    int left = INT32_MAX, right = INT32_MIN, bottom = INT32_MAX, top = INT32_MIN;
    for (int y = m.bottom; y < m.bottom + m.height; ++y)
        for (int x = m.left; x < m.left + m.width; ++x)
            if (m.at(x, y) >= footprint) {
                left = std::min(left, x);
                right = std::max(right, x);
                bottom = std::min(bottom, y);
                top = std::max(top, y);
            }
    bool above = true;
    bool below = true;
    const Grid &l = letter.coverage;
    for (int x = left; x <= right; ++x) {
        for (int y = l.bottom; y < l.bottom + l.height; ++y) {
            if (l.at(x, y) < kFootprint)
                continue;
            if (y >= bottom)
                above = false;
            if (y <= top)
                below = false;
        }
    }
    return above || below;
}

// The bitmap's inked pixels that show `mark`: beside the mark's ink and off
// the letter's.
int markPixels(const Part &mark, const Part &letter, const Grid &ink)
{
    int count = 0;
    for (int y = ink.bottom; y < ink.bottom + ink.height; ++y)
        for (int x = ink.left; x < ink.left + ink.width; ++x)
            if (ink.at(x, y) > 0 && mark.coverage.nearby(x, y) >= 0.1f && letter.coverage.at(x, y) < 0.1f)
                ++count;
    return count;
}

// The centre of a grid's ink.
std::pair<double, double> centreOf(const Grid &grid)
{
    double sum = 0, sx = 0, sy = 0;
    for (int y = grid.bottom; y < grid.bottom + grid.height; ++y)
        for (int x = grid.left; x < grid.left + grid.width; ++x)
            if (const float v = grid.at(x, y); v > 0) {
                sum += v;
                sx += v * (x + 0.5);
                sy += v * (y + 0.5);
            }
    return sum > 0 ? std::pair{sx / sum, sy / sum} : std::pair{0.0, 0.0};
}

struct InkBox {
    int left = 0, right = -1, bottom = 0, top = -1;
    bool empty() const { return right < left; }
    int width() const { return right - left + 1; }
    int height() const { return top - bottom + 1; }
};

InkBox boxOf(const Grid &ink)
{
    InkBox box{INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
    for (int y = ink.bottom; y < ink.bottom + ink.height; ++y)
        for (int x = ink.left; x < ink.left + ink.width; ++x)
            if (ink.at(x, y) > 0) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.bottom = std::min(box.bottom, y);
                box.top = std::max(box.top, y);
            }
    if (box.left == INT32_MAX)
        return {};
    return box;
}

// Activates a size of a face for a while, and the one before it again after.
class ActiveSize {
public:
    ActiveSize(FT_Face face, FT_Size size) : previous_(face->size)
    {
        FT_Activate_Size(size);
    }
    ~ActiveSize()
    {
        if (previous_)
            FT_Activate_Size(previous_);
    }
    ActiveSize(const ActiveSize &) = delete;
    ActiveSize &operator=(const ActiveSize &) = delete;

private:
    FT_Size previous_;
};

} // namespace

std::vector<int> bitmapStrikeSizes(FT_Face face)
{
    std::vector<int> sizes;
    for (int i = 0; i < face->num_fixed_sizes; ++i)
        sizes.push_back(int((face->available_sizes[i].y_ppem + 32) >> 6));
    return sizes;
}

StrikeAudit::StrikeAudit(FT_Face face, int pixelSize) : face_(face), pixelSize_(pixelSize)
{
    const std::vector<int> sizes = bitmapStrikeSizes(face);
    const auto strike = std::find(sizes.begin(), sizes.end(), pixelSize);
    if (strike == sizes.end() || !FT_IS_SCALABLE(face))
        return;
    FT_Size size = nullptr;
    check(FT_New_Size(face, &size));
    {
        ActiveSize active(face, size);
        if (FT_Select_Size(face, int(strike - sizes.begin())) != 0) {
            FT_Done_Size(size);
            return;
        }
    }
    strikeSize_ = size;
    verdicts_.assign(std::size_t(face->num_glyphs), 0);
}

StrikeAudit::~StrikeAudit()
{
    if (strikeSize_)
        FT_Done_Size(strikeSize_);
}

bool StrikeAudit::isSetAside(unsigned glyph)
{
    if (!strikeSize_ || glyph >= verdicts_.size())
        return false;
    std::uint8_t &verdict = verdicts_[glyph];
    if (verdict == 0)
        verdict = judge(glyph) ? 2 : 1;
    return verdict == 2;
}

std::vector<unsigned> StrikeAudit::setAsideGlyphs()
{
    std::vector<unsigned> glyphs;
    for (unsigned glyph = 0; glyph < verdicts_.size(); ++glyph)
        if (isSetAside(glyph))
            glyphs.push_back(glyph);
    return glyphs;
}

bool StrikeAudit::isAccented(unsigned glyph)
{
    if (accented_.empty()) {
        accented_.assign(verdicts_.size(), false);
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2 *nfd = unorm2_getNFDInstance(&status);
        if (U_FAILURE(status))
            return false;
        FT_UInt index = 0;
        for (FT_ULong c = FT_Get_First_Char(face_, &index); index != 0; c = FT_Get_Next_Char(face_, c, &index)) {
            if (index >= accented_.size() || accented_[index] || c > 0x10FFFF)
                continue;
            std::array<UChar, 32> decomposition{};
            status = U_ZERO_ERROR;
            const std::int32_t length = unorm2_getDecomposition(nfd, UChar32(c), decomposition.data(),
                                                                std::int32_t(decomposition.size()), &status);
            for (std::int32_t i = 0; U_SUCCESS(status) && i < length; ++i) {
                const UChar mark = decomposition[std::size_t(i)];
                if (mark >= 0x0300 && mark <= 0x036F) {
                    accented_[index] = true;
                    break;
                }
            }
        }
    }
    return accented_[glyph];
}

bool StrikeAudit::judge(unsigned glyph)
{
    Grid ink;
    {
        ActiveSize active(face_, strikeSize_);
        const FT_Error error = FT_Load_Glyph(face_, glyph, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO);
        check(error);
        if (error != 0 || face_->glyph->format != FT_GLYPH_FORMAT_BITMAP)
            return false;
        ink = strikeInk(face_->glyph);
    }
    const FT_Error error = FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE);
    check(error);
    if (error != 0 || face_->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face_->glyph->outline.n_points == 0)
        return false;
    const FT_Outline &outline = face_->glyph->outline;
    const double unitsToFine = double(pixelSize_) * kFine / face_->units_per_EM;

    // The scale and shift that lay the outline best on the bitmap: the
    // outline at the strike's size, or grown or shrunk to the bitmap's
    // height, its width or both where the strike was drawn at another size
    // (as this face's Latin letters and punctuation are).
    // The outline at each scale tried, rendered once: the first is the
    // strike's own size.
    std::vector<FineOutline> outlines;
    outlines.reserve(4);
    outlines.emplace_back(face_->glyph->library, outline, unitsToFine, unitsToFine);
    const FineOutline &plain = outlines.front();
    if (plain.empty())
        return false;
    const InkBox box = boxOf(ink);
    std::vector<std::pair<double, double>> scales{{1.0, 1.0}};
    if (!box.empty()) {
        const double tall = box.height() / plain.heightInPixels();
        const double wide = box.width() / plain.widthInPixels();
        const auto plausible = [](double scale) { return scale > 0.5 && scale < 2.2; };
        for (const auto &[sx, sy] : {std::pair{tall, tall}, std::pair{wide, wide}, std::pair{wide, tall}}) {
            if (plausible(sx) && plausible(sy) && (std::abs(sx - 1) > 0.08 || std::abs(sy - 1) > 0.08))
                scales.emplace_back(sx, sy);
        }
    }
    const Prepared bitmap(ink);
    double bestScore = -1e9;
    std::size_t bestScale = 0;
    int bestDx = 0;
    int bestDy = 0;
    for (std::size_t s = 0; s < scales.size(); ++s) {
        // An outline that lies well on the bitmap at the strike's own size
        // (the first scale; the others differ from it) is taken as it is.
        if (s != 0 && bestScore >= kGoodAgreement)
            break;
        // Another scale must lay the outline clearly better than the
        // strike's own size: a bitmap that lacks a part would otherwise
        // have the outline squeezed until the part lies on the rest.
        const double handicap = s == 0 ? 0 : kOtherScaleHandicap;
        if (s != 0)
            outlines.emplace_back(face_->glyph->library, outline, unitsToFine * scales[s].first,
                                  unitsToFine * scales[s].second);
        const Prepared shape(outlines[s].coverage());
        const auto consider = [&](int dx, int dy) {
            const double score = agreement(shape, bitmap, dx, dy) - handicap;
            if (score > bestScore + 1e-6) {
                bestScore = score;
                bestScale = s;
                bestDx = dx;
                bestDy = dy;
            }
        };
        // Shifts near none (nearest first, so that a tie keeps the
        // smaller), then near the one that brings the outline's centre onto
        // the bitmap's (a strike may place a sign elsewhere).
        for (const int distance : {0, 1, 2})
            for (int dy = -distance; dy <= distance; ++dy)
                for (int dx = -distance; dx <= distance; ++dx)
                    if (std::max(std::abs(dx), std::abs(dy)) == distance)
                        consider(dx, dy);
        const auto [cx, cy] = centreOf(shape.ink);
        const auto [ix, iy] = centreOf(ink);
        const int farX = int(std::lround(ix - cx));
        const int farY = int(std::lround(iy - cy));
        if (std::max(std::abs(farX), std::abs(farY)) > 2)
            for (int dy = farY - 1; dy <= farY + 1; ++dy)
                for (int dx = farX - 1; dx <= farX + 1; ++dx)
                    consider(dx, dy);
    }

    std::vector<Part> parts = outlines[bestScale].parts();
    // The bitmap moved onto the outline.
    ink.left -= bestDx;
    ink.bottom -= bestDy;
    std::erase_if(parts, [](const Part &p) { return p.mass < kSpeckMass; });
    if (parts.empty())
        return false;

    const auto largest = std::size_t(
        std::max_element(parts.begin(), parts.end(), [](const Part &a, const Part &b) { return a.mass < b.mass; })
        - parts.begin());
    const Part &letter = parts[largest];
    double total = 0;
    for (const Part &part : parts)
        total += part.mass;
    // In a character of many strokes a small strike leaves out a dot or
    // merges two strokes as a matter of course; a part that small of the
    // whole is not asked for.
    const double least = std::max(kPartMass, kPartShare * total);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part &part = parts[i];
        if (part.mass < least)
            continue;
        if (!isShown(parts, i, ink))
            return true;
        if (i == largest)
            continue;
        // A mark above or below its letter, drawn as a stroke, shown by one
        // dot at most: a dot is another mark (a dot above), and one pixel
        // cannot tell a grave from an acute.
        const auto [length, elongation] = part.stroke();
        if (length >= kStrokeLength && elongation >= kStrokeElongation && isAboveOrBelow(part, letter)
            && markPixels(part, letter, ink) <= 1 && isAccented(glyph))
            return true;
    }
    return false;
}

} // namespace platform
