/*
 * Averages the rows a decoder hands over into a picture of the asked size, and gives decoders
 * their byte source, a buffered scanner and the EXIF orientation. A Tile goes through its calls in
 * order: begin() fixes the layout, the overlap tables and the colour transform, addRow() adds
 * weighted samples to running totals, and finish() divides them, lays them over the background and
 * turns the picture upright. Until then everything is kept in the stored orientation. The totals
 * are whole numbers, so rows may come in any order, and tiles made by part() can be filled
 * separately and summed with absorb().
 */
#include "picture_decode.h"
#include "picture_library.h"

#include "codec/bmp.h"
#include "codec/errors.h"
#include "codec/input_file.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>

namespace platform::picture {

namespace {

// lcms2, opened on the first picture with a colour profile (or of CMYK)
// (picture_library.h), so that a card whose avatar has none does not map
// it.
#define VELLORA_LCMS_FUNCTIONS(X)                                                                   \
    X(cmsCreateContext) X(cmsDeleteContext) X(cmsSetLogErrorHandlerTHR) X(cmsOpenProfileFromMemTHR) \
    X(cmsCreate_sRGBProfileTHR) X(cmsCloseProfile) X(cmsGetColorSpace) X(cmsCreateTransformTHR)   \
    X(cmsDeleteTransform) X(cmsDoTransform)
VELLORA_LIBRARY(Lcms, "liblcms2.so.2", VELLORA_LCMS_FUNCTIONS)

const Lcms &lcms() { return Lcms::get(); }

} // namespace

// A standard CMYK profile (a press of the usual coated stock), for CMYK
// pictures that carry none; generated at build time from Debian's copy.
extern const unsigned char kDefaultCmykProfile[];
extern const std::size_t kDefaultCmykProfileSize;

// --- Bytes ---

Bytes::Bytes(const InputFile &file)
{
    // Only a pointer to a regular file is kept, so the InputFile must outlive this object.
    if (file.isRegular()) {
        file_ = &file;
        fileSize_ = file.size();
        return;
    }
    // A FIFO or device is held whole: the decoders go back and forth.
    if (file.readStart(held_, std::size_t(kMostLibraryBytes) + 1) || u64(held_.size()) > kMostLibraryBytes)
        throw outOfResources();
    // The view borrows held_, which must stay unchanged from here on.
    view_ = held_;
}

// Returns how many bytes were asked of the source after cutting at the end: of 100 bytes, 20 from
// offset 90 give 10, and any offset from 100 on gives 0.
u64 Bytes::read(u64 offset, u64 count, unsigned char *into) const
{
    if (offset >= size())
        return 0;
    // Subtracting from the size cannot wrap after the check above, whereas offset + count could.
    count = std::min(count, size() - offset);
    if (file_ != nullptr)
        file_->readAt(offset, count, into);
    else
        std::memcpy(into, view_.data() + offset, count);
    return count;
}

// A range past the end is cut short, down to an empty view. For a regular file the view points
// into copy_, so the next call on the same object overwrites it; for bytes in memory it points
// into them directly.
std::string_view Bytes::whole(u64 offset, u64 count) const
{
    if (offset > size())
        offset = size();
    count = std::min(count, size() - offset);
    if (count > kMostLibraryBytes)
        throw outOfResources();
    if (file_ == nullptr)
        return view_.substr(std::size_t(offset), std::size_t(count));
    copy_.resize(std::size_t(count));
    read(offset, count, reinterpret_cast<unsigned char *>(copy_.data()));
    return copy_;
}

// --- Scanner ---

bool Scanner::fill()
{
    // piece_ holds the bytes from start_ up to, but not including, end_, both counted from the
    // beginning of the source. A position outside that window, as skip() can leave, makes the next
    // piece start right there.
    if (position_ >= start_ && position_ < end_)
        return true;
    constexpr u64 kPiece = u64(1) << 18;
    piece_.resize(kPiece);
    start_ = position_;
    // At the end of the source read() gives 0, so end_ equals start_ and the result is false.
    end_ = position_ + bytes_.read(position_, kPiece, piece_.data());
    return end_ > start_;
}

// Gives 0 to 255, or -1 at the end without moving on.
int Scanner::next()
{
    if (!fill())
        return -1;
    return piece_[position_++ - start_];
}

bool Scanner::skip(u64 count)
{
    // The inner min keeps the subtraction from wrapping when the position is past the end. A skip
    // that is too long moves nothing; one that lands exactly on the end succeeds.
    if (count > bytes_.size() - std::min(position_, bytes_.size()))
        return false;
    // Nothing is read here: fill() fetches a new piece only if the position has left the present
    // one.
    position_ += count;
    return true;
}

// Stops on the 0xff itself, not after it, so the following next() returns 255. When none is left,
// the position stays at the end.
bool Scanner::findFF()
{
    while (fill()) {
        const unsigned char *from = piece_.data() + (position_ - start_);
        const void *ff = std::memchr(from, 0xff, std::size_t(end_ - position_));
        if (ff != nullptr) {
            position_ += u64(static_cast<const unsigned char *>(ff) - from);
            return true;
        }
        position_ = end_;
    }
    return false;
}

// The bytes 0x12 0x34 give 0x1234, or 4660. Running out gives -1 with the bytes before it already
// consumed; up to seven bytes the value cannot itself be negative.
std::int64_t Scanner::bigEndian(int count)
{
    std::int64_t value = 0;
    for (int i = 0; i < count; ++i) {
        const int byte = next();
        if (byte < 0)
            return -1;
        value = value << 8 | byte;
    }
    return value;
}

// --- EXIF ---

int exifOrientation(std::string_view exif)
{
    // The header is optional. It must be dropped because the offsets inside count from the
    // byte-order mark after it; the length 6 is spelled out since the literal holds zero bytes.
    if (exif.starts_with(std::string_view("Exif\0\0", 6)))
        exif.remove_prefix(6);
    if (exif.size() < 8)
        return 1;
    const auto *d = reinterpret_cast<const unsigned char *>(exif.data());
    const bool little = d[0] == 'I' && d[1] == 'I';
    if (!little && !(d[0] == 'M' && d[1] == 'M'))
        return 1;
    // Neither reader checks bounds, so each use below comes after a test that its bytes are there.
    const auto u16 = [&](std::size_t at) {
        return little ? unsigned(d[at] | d[at + 1] << 8) : unsigned(d[at] << 8 | d[at + 1]);
    };
    const auto u32 = [&](std::size_t at) {
        return little ? u64(u16(at)) | u64(u16(at + 2)) << 16 : u64(u16(at)) << 16 | u64(u16(at + 2));
    };
    // Held in 64 bits, so adding to even the largest 32-bit offset cannot wrap past the size test.
    const u64 directory = u32(4);
    if (directory + 2 > u64(exif.size()))
        return 1;
    const unsigned entries = u16(std::size_t(directory));
    for (unsigned i = 0; i < entries; ++i) {
        // The directory is a 2-byte count and then 12-byte entries: tag, type, count, and the
        // value at byte 8. With the directory at 8, the second entry starts at 8 + 2 + 12 = 22.
        const u64 at = directory + 2 + 12 * u64(i);
        if (at + 12 > u64(exif.size()))
            return 1;
        if (u16(std::size_t(at)) == 0x0112 && u16(std::size_t(at) + 2) == 3) { // Orientation, a SHORT
            const unsigned value = u16(std::size_t(at) + 8);
            // A value outside 1 to 8 counts as upright, like a missing tag.
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

int channelsOf(Samples samples)
{
    switch (samples) {
    case Samples::Grey: return 1;
    case Samples::GreyAlpha: return 2;
    case Samples::Rgb: return 3;
    case Samples::Rgba: return 4;
    case Samples::Cmyk:
    case Samples::CmykInverted: return 4;
    }
    return 0;
}

// --- Tile ---

namespace {

// CMYK has four channels too, but its fourth is ink and must not be taken for alpha.
bool hasAlpha(Samples s) { return s == Samples::GreyAlpha || s == Samples::Rgba; }

// Which target cells one source cell lies in and how much of each, when
// `source` cells and `target` cells span the same length: in units of
// 1 / (source * target) of it, every overlap is a whole number, a source
// cell is `target` units and a target cell `source` units.
struct Coverage {
    // Three source cells over two target cells make 6 units. The cells overlap by 2, by 1 and 1,
    // and by 2, so first is 0, 0, 1, start is 0, 1, 3, 4 and weights are 2, 1, 1, 2. Each target
    // cell gets 3 in all, the source count, which finish() relies on.
    std::vector<std::uint32_t> first; // per source cell: its first target cell
    std::vector<std::uint32_t> start; // per source cell, and one past: into weights
    std::vector<u64> weights;         // the overlaps, target cell by target cell

    // Both counts must be at least 1: with a target of 0, `to - 1` would wrap.
    Coverage(u64 source, u64 target)
    {
        first.resize(source);
        start.resize(source + 1);
        for (u64 s = 0; s < source; ++s) {
            const u64 from = s * target, to = (s + 1) * target;
            // `to` is exclusive, so a source cell that ends exactly on a target border does not
            // reach into the next target cell.
            const u64 t0 = from / source, t1 = (to - 1) / source;
            first[s] = std::uint32_t(t0);
            start[s] = std::uint32_t(weights.size());
            for (u64 t = t0; t <= t1; ++t)
                weights.push_back(std::min(to, (t + 1) * source) - std::max(from, t * source));
        }
        // The extra entry lets start[s + 1] end the last cell's weights like any other's.
        start[source] = std::uint32_t(weights.size());
    }
};

cmsUInt32Number lcmsFormat(Samples samples, int bits)
{
    const bool wide = bits == 16;
    switch (samples) {
    case Samples::Grey: return wide ? TYPE_GRAY_16 : TYPE_GRAY_8;
    case Samples::GreyAlpha: return wide ? TYPE_GRAYA_16 : TYPE_GRAYA_8;
    case Samples::Rgb: return wide ? TYPE_RGB_16 : TYPE_RGB_8;
    case Samples::Rgba: return wide ? TYPE_RGBA_16 : TYPE_RGBA_8;
    case Samples::Cmyk: return wide ? TYPE_CMYK_16 : TYPE_CMYK_8;
    // The reversed formats make lcms2 take the inks as inverted, so no pass over the samples is
    // needed.
    case Samples::CmykInverted: return wide ? TYPE_CMYK_16_REV : TYPE_CMYK_8_REV;
    }
    return 0;
}

cmsColorSpaceSignature spaceOf(Samples samples)
{
    switch (samples) {
    case Samples::Grey:
    case Samples::GreyAlpha: return cmsSigGrayData;
    case Samples::Rgb:
    case Samples::Rgba: return cmsSigRgbData;
    default: return cmsSigCmykData;
    }
}

// A failure already shows as a null handle in makeTransform, so the message is dropped.
void silent(cmsContext, cmsUInt32Number, const char *) {}

} // namespace

struct Tile::Impl {
    Layout layout;
    int channels = 0;
    bool alpha = false;
    // Width and height are swapped against the finished picture for orientations 5 to 8.
    u64 tw = 0, th = 0; // the tile in stored orientation
    std::unique_ptr<Coverage> columns, rows;
    // With alpha a total can reach 65535 * 65535 times the source's pixel count, which fits 64
    // bits for up to 2 to the power 32 pixels; the pixel limit has to stay within that.
    std::vector<u64> totals;   // per stored tile pixel: alpha, red, green, blue
    std::vector<u64> rowSums;  // one row reduced to the tile's width
    // Alpha comes last here but first in the sums.
    std::vector<std::uint16_t> converted; // a row as 16-bit RGBA
    cmsContext context = nullptr;
    cmsHTRANSFORM transform = nullptr;
    bool direct = false; // 8-bit samples summed as they are

    ~Impl()
    {
        // The transform was made in the context, so it goes first.
        if (transform != nullptr)
            lcms().cmsDeleteTransform(transform);
        if (context != nullptr)
            lcms().cmsDeleteContext(context);
    }

    // Makes the colour transform into sRGB from `icc`, when it fits the
    // samples; false when it does not.
    bool makeTransform(const void *icc, std::size_t size)
    {
        // Kept between calls: begin() may try the picture's own profile and then the standard CMYK
        // one.
        if (context == nullptr) {
            context = lcms().cmsCreateContext(nullptr, nullptr);
            if (context == nullptr)
                throw outOfResources();
            lcms().cmsSetLogErrorHandlerTHR(context, silent);
        }
        cmsHPROFILE in = lcms().cmsOpenProfileFromMemTHR(context, icc, cmsUInt32Number(size));
        if (in == nullptr)
            return false;
        // A profile for another kind of colour, such as an RGB one in a grey picture, would make
        // lcms2 misread the samples.
        if (lcms().cmsGetColorSpace(in) != spaceOf(layout.samples)) {
            lcms().cmsCloseProfile(in);
            return false;
        }
        cmsHPROFILE out = lcms().cmsCreate_sRGBProfileTHR(context);
        const cmsUInt32Number outFormat = alpha ? TYPE_RGBA_16 : TYPE_RGB_16;
        // Output is 16-bit whatever the input, so rounding to 8 bits happens once, in finish().
        // Without the copy flag lcms2 would leave the alpha channel unwritten. The finished
        // transform no longer needs the profiles, so both are closed below.
        transform = lcms().cmsCreateTransformTHR(context, in, lcmsFormat(layout.samples, layout.bits), out,
                                                 outFormat, INTENT_RELATIVE_COLORIMETRIC,
                                                 alpha ? cmsFLAGS_COPY_ALPHA : 0);
        lcms().cmsCloseProfile(in);
        lcms().cmsCloseProfile(out);
        return transform != nullptr;
    }

    // `count` pixels of samples as 16-bit RGBA in `converted`.
    void convert(const void *samples, int count)
    {
        // Four values a pixel even where the transform writes three, since the spreading happens
        // in place.
        converted.resize(std::size_t(count) * 4);
        std::uint16_t *out = converted.data();
        if (transform != nullptr) {
            if (alpha) {
                lcms().cmsDoTransform(transform, samples, out, cmsUInt32Number(count));
            } else {
                // RGB out, spread to RGBA from the end backwards.
                lcms().cmsDoTransform(transform, samples, out, cmsUInt32Number(count));
                // Going forwards, pixel 0's alpha at index 3 would overwrite pixel 1's red before
                // it was read. Blue is moved before green and red for the same reason: for pixel
                // 1, index 5 goes to 6, then 4 to 5, then 3 to 4.
                for (int i = count - 1; i >= 0; --i) {
                    out[4 * i + 2] = out[3 * i + 2];
                    out[4 * i + 1] = out[3 * i + 1];
                    out[4 * i] = out[3 * i];
                    out[4 * i + 3] = 0xffff;
                }
            }
            return;
        }
        // The scale is 257 for 8-bit samples, which maps 0 to 0 and 255 to exactly 65535, and 1
        // for 16-bit ones.
        const auto put = [&](auto *in, unsigned scale) {
            for (int i = 0; i < count; ++i, out += 4) {
                const auto *p = in + std::ptrdiff_t(i) * channels;
                switch (layout.samples) {
                case Samples::Grey: out[0] = out[1] = out[2] = std::uint16_t(p[0] * scale); out[3] = 0xffff; break;
                case Samples::GreyAlpha:
                    out[0] = out[1] = out[2] = std::uint16_t(p[0] * scale);
                    out[3] = std::uint16_t(p[1] * scale);
                    break;
                case Samples::Rgb:
                    out[0] = std::uint16_t(p[0] * scale);
                    out[1] = std::uint16_t(p[1] * scale);
                    out[2] = std::uint16_t(p[2] * scale);
                    out[3] = 0xffff;
                    break;
                default: // RGBA; CMYK always has a transform
                    out[0] = std::uint16_t(p[0] * scale);
                    out[1] = std::uint16_t(p[1] * scale);
                    out[2] = std::uint16_t(p[2] * scale);
                    out[3] = std::uint16_t(p[3] * scale);
                    break;
                }
            }
        };
        if (layout.bits == 16)
            put(static_cast<const std::uint16_t *>(samples), 1);
        else
            put(static_cast<const std::uint8_t *>(samples), 257);
    }
};

// Nothing is allocated for the pixels until begin(). A negative limit becomes 0, with which
// begin() refuses every picture.
Tile::Tile(Size size, Rgb background, std::int64_t maxPixels)
    : impl_(std::make_unique<Impl>()), size_(size), background_(background),
      maxPixels_(std::clamp<std::int64_t>(maxPixels, 0, kMaxBmpPixels))
{
}

// Defaulted here, where Impl is complete, as the unique_ptr needs to delete it.
Tile::~Tile() = default;

// Orientations 5 to 8 swap the sides: a 100 by 50 picture is then gathered as 50 by 100.
Size Tile::storedSize(int orientation) const
{
    return orientation >= 5 ? Size{size_.height, size_.width} : size_;
}

void Tile::begin(const Layout &layout)
{
    Impl &d = *impl_;
    if (layout.width <= 0 || layout.height <= 0)
        throw invalidBitmap();
    if (std::int64_t(layout.width) * layout.height > maxPixels_)
        throw outOfResources();
    d.layout = layout;
    // An unknown orientation is taken as upright; the code below must use the corrected copy in
    // d.layout, not the argument.
    if (d.layout.orientation < 1 || d.layout.orientation > 8)
        d.layout.orientation = 1;
    d.channels = channelsOf(layout.samples);
    d.alpha = hasAlpha(layout.samples);
    const Size stored = storedSize(d.layout.orientation);
    d.tw = u64(stored.width);
    d.th = u64(stored.height);
    d.columns = std::make_unique<Coverage>(u64(layout.width), d.tw);
    d.rows = std::make_unique<Coverage>(u64(layout.height), d.th);
    d.totals.assign(4 * d.tw * d.th, 0);
    d.rowSums.assign(4 * d.tw, 0);
    const bool cmyk = layout.samples == Samples::Cmyk || layout.samples == Samples::CmykInverted;
    // A profile that cannot be opened or does not fit is ignored, and grey or RGB samples are then
    // taken as they are. CMYK must have a transform, because convert() would otherwise read its
    // four inks as RGBA.
    bool made = !layout.icc.empty() && d.makeTransform(layout.icc.data(), layout.icc.size());
    if (!made && cmyk && !d.makeTransform(kDefaultCmykProfile, kDefaultCmykProfileSize))
        throw outOfResources();
    d.direct = d.transform == nullptr && layout.bits == 8;
}

// Takes `count` pixels of stored row y, at columns x, x + step and so on; a negative count means
// the layout's width. Each source pixel should come once, since finish() divides by the whole
// area: one given twice weighs double, and one left out adds nothing, which shows the background
// if there is alpha and darkens the cell if not.
void Tile::addRow(int y, const void *samples, int x, int step, int count)
{
    Impl &d = *impl_;
    if (count < 0)
        count = d.layout.width;
    // Checked in 64 bits before any table is indexed. With x 4, step 3 and count 2 the last column
    // is 7, so the width must be at least 8.
    if (count == 0 || y < 0 || y >= d.layout.height || x < 0 || step < 1 ||
        std::int64_t(x) + std::int64_t(step) * (count - 1) >= d.layout.width)
        throw invalidBitmap();
    const Coverage &columns = *d.columns;
    const u64 lastColumn = u64(x) + u64(step) * u64(count - 1);
    const u64 c0 = columns.first[std::size_t(x)];
    // One past the last target column touched: the last pixel's first cell plus the number of
    // cells it overlaps.
    const u64 c1 = columns.first[lastColumn] + (columns.start[lastColumn + 1] - columns.start[lastColumn]);
    u64 *sums = d.rowSums.data();
    // The whole range is cleared, with columns a wide step passes over, because the loop at the
    // end adds all of it to the totals.
    std::fill(sums + 4 * c0, sums + 4 * c1, u64(0));
    // Each pixel's alpha and (premultiplied) colour, weighted into the
    // tile columns it covers. `at(k, c)` is channel c of pixel k, 0 to 3
    // (alpha), on the scale the sums are kept at.
    const auto add = [&](auto at) {
        for (int k = 0; k < count; ++k) {
            const std::size_t s = std::size_t(x) + std::size_t(step) * std::size_t(k);
            u64 *cell = sums + 4 * std::size_t(columns.first[s]);
            const u64 a = at(k, 3);
            // Colour is weighted by its alpha, so the hidden colour of a transparent pixel does
            // not bleed into its neighbours' average.
            const u64 r = d.alpha ? a * at(k, 0) : at(k, 0);
            const u64 g = d.alpha ? a * at(k, 1) : at(k, 1);
            const u64 b = d.alpha ? a * at(k, 2) : at(k, 2);
            for (std::uint32_t e = columns.start[s]; e < columns.start[s + 1]; ++e, cell += 4) {
                const u64 w = columns.weights[e];
                cell[0] += w * a;
                cell[1] += w * r;
                cell[2] += w * g;
                cell[3] += w * b;
            }
        }
    };
    if (d.direct) {
        // 8-bit samples as they are, without a transform: summed at 8
        // bits, and the sums widened to 16 bits in finish().
        const auto *in = static_cast<const std::uint8_t *>(samples);
        switch (d.layout.samples) {
        case Samples::Grey: add([&](int k, int c) { return u64(c == 3 ? 255 : in[k]); }); break;
        case Samples::GreyAlpha: add([&](int k, int c) { return u64(in[2 * k + (c == 3 ? 1 : 0)]); }); break;
        case Samples::Rgb: add([&](int k, int c) { return u64(c == 3 ? 255 : in[3 * k + c]); }); break;
        default: add([&](int k, int c) { return u64(in[4 * k + c]); }); break;
        }
    } else {
        d.convert(samples, count);
        const std::uint16_t *p = d.converted.data();
        add([&](int k, int c) { return u64(p[4 * k + c]); });
    }
    const Coverage &rows = *d.rows;
    // The row, already narrowed to tile columns, is added to every tile row it overlaps, so the
    // row weight is applied per tile cell rather than per source pixel.
    u64 t = rows.first[std::size_t(y)];
    for (std::uint32_t e = rows.start[std::size_t(y)]; e < rows.start[std::size_t(y) + 1]; ++e, ++t) {
        const u64 w = rows.weights[e];
        u64 *total = d.totals.data() + 4 * (t * d.tw);
        for (u64 i = 4 * c0; i < 4 * c1; ++i)
            total[i] += w * sums[i];
    }
}

// The new tile has the same layout but its own totals and colour transform, sharing no sums with
// this one. begin() must have run here first, as its layout is what gets copied.
std::unique_ptr<Tile> Tile::part() const
{
    auto part = std::make_unique<Tile>(size_, background_, maxPixels_);
    part->begin(impl_->layout);
    return part;
}

// Both tiles must be of the same layout, as those from part() are, and a source row belongs in
// just one of them or it counts twice.
void Tile::absorb(const Tile &part)
{
    std::vector<u64> &totals = impl_->totals;
    const std::vector<u64> &more = part.impl_->totals;
    if (more.size() != totals.size())
        throw invalidBitmap();
    for (std::size_t i = 0; i < totals.size(); ++i)
        totals[i] += more[i];
}

Picture Tile::finish() const
{
    const Impl &d = *impl_;
    // The pixels start out unset; the loops below write every one.
    Picture out = Picture::uninitialized(size_.width, size_.height);
    if (out.isNull())
        throw outOfResources();
    __extension__ typedef unsigned __int128 u128;
    // The weights of any tile pixel add up to this. From 4 by 4 to 2 by 2, each of its four source
    // pixels weighs 2 * 2 = 4, and 4 * 4 = 16 is the source's area.
    const u64 area = u64(d.layout.width) * u64(d.layout.height);
    const u64 back[3] = {u64(redOf(background_)) * 257, u64(greenOf(background_)) * 257,
                         u64(blueOf(background_)) * 257};
    // A stored tile pixel's colour: 16-bit sums reduced to 8 bits once,
    // rounded to nearest.
    const auto stored = [&](u64 sx, u64 sy) {
        const u64 *sum = d.totals.data() + 4 * (sy * d.tw + sx);
        // Sums of 8-bit samples widened to 16 bits: alpha and colour by
        // 257, premultiplied colour by 257 squared.
        const u128 alphaSum = u128(sum[0]) * (d.direct ? 257 : 1);
        // Premultiplied colour is a product of two 8-bit values, so it is widened twice; 257 * 257
        // brings 255 * 255 up to 65535 * 65535.
        const u128 colourScale = d.direct ? (d.alpha ? 257 * 257 : 257) : 1;
        int channel[3];
        for (int c = 0; c < 3; ++c) {
            u128 numerator, divisor;
            if (d.alpha) {
                // The alpha missing from full cover is the background's share, so the result is
                // opaque. Alpha 128 and red 255 over black sum to 32640 of 65025, which gives red
                // 128.
                numerator = u128(sum[c + 1]) * colourScale + (u128(65535) * area - alphaSum) * back[c];
                divisor = u128(65535) * 65535 * area;
            } else {
                numerator = u128(sum[c + 1]) * colourScale;
                divisor = u128(65535) * area;
            }
            // Half the divisor rounds to nearest: an opaque grey 100 gives (25700 * 255 + 32767) /
            // 65535, which is 100. The product with 255 can outgrow 64 bits, hence the wider type.
            channel[c] = int(std::min<u128>(255, (numerator * 255 + divisor / 2) / divisor));
        }
        return rgbOf(channel[0], channel[1], channel[2]);
    };
    const u64 sw = d.tw, sh = d.th;
    for (int y = 0; y < size_.height; ++y) {
        Rgb *line = out.row(y);
        for (int x = 0; x < size_.width; ++x) {
            const u64 ux = u64(x), uy = u64(y);
            u64 sx = ux, sy = uy;
            // Goes from each upright pixel back to its stored one. For orientation 6 the top left
            // pixel comes from stored column 0 of the last stored row, a quarter turn clockwise.
            // In cases 5 to 8 x runs along stored rows, which storedSize() made as many as the
            // picture is wide.
            switch (d.layout.orientation) {
            case 2: sx = sw - 1 - ux; break;
            case 3: sx = sw - 1 - ux; sy = sh - 1 - uy; break;
            case 4: sy = sh - 1 - uy; break;
            case 5: sx = uy; sy = ux; break;
            case 6: sx = uy; sy = sh - 1 - ux; break;
            case 7: sx = sw - 1 - uy; sy = sh - 1 - ux; break;
            case 8: sx = sw - 1 - uy; sy = ux; break;
            default: break;
            }
            line[x] = stored(sx, sy);
        }
    }
    return out;
}

} // namespace platform::picture
