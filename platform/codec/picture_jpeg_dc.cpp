// A progressive JPEG read at 1/8 from its DC scans alone. At that scale a
// block is one pixel (a subsampled component's block, as many pixels as it
// covers), whose value is the block's mean: its DC coefficient. libjpeg
// would hold every coefficient of the picture for a progressive file (2
// bytes a sample); here only the DC coefficients are decoded and kept (2
// bytes a block), the AC scans are never read, and the pixels are made
// with libjpeg's own arithmetic: its 1 x 1 inverse DCT and its YCbCr to RGB
// conversion.

#include "picture_jpeg_dc.h"

#include "codec/errors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace platform::picture {

namespace {

// Builds a 1/8-size picture from a progressive JPEG's DC coefficients. decodeProgressiveDc goes
// through the segments in file order: table segments fill the quantisation steps and Huffman
// tables, the frame header sizes a grid of blocks per component and begins the tile, and each DC
// scan then fills or refines those grids through BitReader and decode. Pixels are made only after
// the last segment, since a later scan may still add bits to a coefficient. Tables and the restart
// interval are state that a scan takes as it stands when the scan is reached, so the order of the
// segments matters.
struct HuffmanTable {
    bool defined = false;
    std::array<int, 18> maxCode{};   // per length 1..16, -1 when none; [17] sentinel
    std::array<int, 17> valueIndex{};
    std::array<int, 17> minCode{};
    std::vector<unsigned char> values;
};

// The dc grid is stored row by row, blocksWide to a row with the padding included, so an index is
// y * blocksWide + x even where only the used blocks are visited. The predictor is the running DC
// value of the current scan, before the scan's bit shift is applied.
struct Component {
    int id = 0;
    int h = 1, v = 1;
    int quantTable = 0;
    int dcTable = 0;
    int blocksWide = 0, blocksHigh = 0; // padded to whole MCUs
    int usedWide = 0, usedHigh = 0;     // the blocks the picture covers
    std::vector<std::int16_t> dc;
    int predictor = 0;
};

// Reads entropy-coded bits: 0xFF 0x00 is a data 0xFF; a marker ends the
// data (restart markers are taken by restart()).
class BitReader {
public:
    BitReader(const unsigned char *data, std::size_t size) : data_(data), size_(size) {}

    // Bits come out of each byte from the highest down.
    int bit()
    {
        if (count_ == 0)
            fill();
        --count_;
        return int(buffer_ >> count_) & 1;
    }

    // With n = 0 nothing is read and the result is 0, which is what a DC difference of size 0
    // needs.
    int bits(int n)
    {
        int value = 0;
        for (int i = 0; i < n; ++i)
            value = value << 1 | bit();
        return value;
    }

    // Moves past a restart marker, which must be RSTn with the n expected.
    void restart(int expected)
    {
        // Drops the bits that pad the last byte before the marker. As fill() takes one byte at a
        // time, position_ is then exactly at the marker's 0xFF.
        count_ = 0;
        if (position_ + 1 >= size_ || data_[position_] != 0xff || data_[position_ + 1] != 0xd0 + expected)
            throw invalidBitmap();
        position_ += 2;
    }

    // At the end of a scan: only its last byte's padding may be left, no
    // byte more (libjpeg warns of extraneous bytes before the marker).
    void finish() const
    {
        if (position_ != size_)
            throw invalidBitmap();
    }

private:
    void fill()
    {
        // Past the data or at a marker: the data is cut or corrupt.
        if (position_ >= size_)
            throw invalidBitmap();
        const unsigned char byte = data_[position_];
        if (byte == 0xff) {
            // position_ does not move when a marker is met, so data that runs out early throws
            // here, and a marker can only be passed by restart().
            if (position_ + 1 >= size_ || data_[position_ + 1] != 0x00)
                throw invalidBitmap();
            position_ += 2;
        } else {
            ++position_;
        }
        buffer_ = byte;
        count_ = 8;
    }

    const unsigned char *data_;
    std::size_t size_;
    std::size_t position_ = 0;
    unsigned buffer_ = 0;
    int count_ = 0;
};

// Canonical Huffman decoding: the code grows by a bit until it is no more than the largest code of
// its length. A length without codes has the maximum -1, which any code exceeds, so it is passed
// over.
int decode(BitReader &in, const HuffmanTable &table)
{
    int code = in.bit();
    int length = 1;
    while (length <= 16 && code > table.maxCode[std::size_t(length)]) {
        code = code << 1 | in.bit();
        ++length;
    }
    if (length > 16)
        throw invalidBitmap();
    // Codes of one length are consecutive, so the distance from the smallest gives the place among
    // the values. A negative index would wrap to a huge size_t and fail the same check as one past
    // the end.
    const std::size_t index =
        std::size_t(table.valueIndex[std::size_t(length)] + code - table.minCode[std::size_t(length)]);
    if (index >= table.values.size())
        throw invalidBitmap();
    return table.values[index];
}

// Gives a difference its sign: the lower half of a size's values stands for negatives. At size 3,
// 4 to 7 stay as they are and 0 to 3 become -7 to -4; so 2 gives 2 - 8 + 1 = -5.
int extend(int value, int size) { return size == 0 ? 0 : value < (1 << (size - 1)) ? value - (1 << size) + 1 : value; }

int u16(const unsigned char *p) { return p[0] << 8 | p[1]; }

} // namespace

bool decodeProgressiveDc(const Bytes &bytes, const std::vector<JpegSegment> &segments, Tile &tile, Layout layout)
{
    std::array<int, 4> quant{};           // each table's DC step
    std::array<HuffmanTable, 4> dcTables; // class 0
    std::vector<Component> components;
    int restartInterval = 0;
    int width = 0, height = 0, hMax = 1, vMax = 1, mcusWide = 0, mcusHigh = 0;
    bool frame = false;
    bool begun = false;

    for (const JpegSegment &segment : segments) {
        if (segment.end - segment.start < 4)
            continue; // markers without a length
        unsigned char head[2];
        bytes.read(segment.start, 2, head);
        const int marker = head[1];
        if (segment.acScan)
            continue; // never read
        const std::string_view whole = bytes.whole(segment.start, segment.end - segment.start);
        const auto *d = reinterpret_cast<const unsigned char *>(whole.data());
        const std::size_t size = std::size_t(whole.size());
        const std::size_t length = std::size_t(u16(d + 2)) + 2; // the header segment, marker included
        if (length > size)
            throw invalidBitmap();
        switch (marker) {
        case 0xdb: { // quantisation tables
            for (std::size_t at = 4; at < length;) {
                const int precision = d[at] >> 4, id = d[at] & 15;
                if (id > 3 || at + 1 + (precision ? 128 : 64) > length)
                    throw invalidBitmap();
                quant[std::size_t(id)] = precision ? u16(d + at + 1) : d[at + 1];
                at += 1 + (precision ? 128 : 64);
            }
            break;
        }
        case 0xc4: { // Huffman tables
            for (std::size_t at = 4; at < length;) {
                if (at + 17 > length)
                    throw invalidBitmap();
                const int kind = d[at] >> 4, id = d[at] & 15;
                int total = 0;
                for (int i = 1; i <= 16; ++i)
                    total += d[at + std::size_t(i)];
                if (id > 3 || at + 17 + std::size_t(total) > length)
                    throw invalidBitmap();
                if (kind == 0) {
                    HuffmanTable &t = dcTables[std::size_t(id)];
                    t = HuffmanTable{};
                    t.defined = true;
                    t.values.assign(d + at + 17, d + at + 17 + total);
                    int code = 0, index = 0;
                    for (int l = 1; l <= 16; ++l) {
                        const int n = d[at + std::size_t(l)];
                        t.valueIndex[std::size_t(l)] = index;
                        t.minCode[std::size_t(l)] = code;
                        t.maxCode[std::size_t(l)] = n > 0 ? code + n - 1 : -1;
                        code = (code + n) << 1;
                        index += n;
                    }
                    t.maxCode[17] = 0x7fffffff;
                }
                at += 17 + std::size_t(total);
            }
            break;
        }
        case 0xdd: // restart interval
            if (length < 6)
                throw invalidBitmap();
            restartInterval = u16(d + 4);
            break;
        case 0xc2: { // the progressive frame
            if (length < 8 || frame)
                throw invalidBitmap();
            height = u16(d + 5);
            width = u16(d + 7);
            const int count = d[9];
            if (d[4] != 8 || width == 0 || height == 0 || (count != 1 && count != 3) || length < 10 + 3 * std::size_t(count))
                return false;
            for (int c = 0; c < count; ++c) {
                Component comp;
                comp.id = d[10 + 3 * c];
                comp.h = d[11 + 3 * c] >> 4;
                comp.v = d[11 + 3 * c] & 15;
                comp.quantTable = d[12 + 3 * c] & 3;
                if (comp.h < 1 || comp.v < 1 || comp.h > 4 || comp.v > 4)
                    throw invalidBitmap();
                hMax = std::max(hMax, comp.h);
                vMax = std::max(vMax, comp.v);
                components.push_back(comp);
            }
            for (Component &comp : components) {
                // libjpeg makes a subsampled block as many pixels as it
                // covers only for ratios of powers of two.
                const int rh = hMax / comp.h, rv = vMax / comp.v;
                if (hMax % comp.h != 0 || vMax % comp.v != 0 || (rh & (rh - 1)) != 0 || (rv & (rv - 1)) != 0)
                    return false;
            }
            mcusWide = (width + 8 * hMax - 1) / (8 * hMax);
            mcusHigh = (height + 8 * vMax - 1) / (8 * vMax);
            for (Component &comp : components) {
                comp.blocksWide = mcusWide * comp.h;
                comp.blocksHigh = mcusHigh * comp.v;
                comp.usedWide = ((width * comp.h + hMax - 1) / hMax + 7) / 8;
                comp.usedHigh = ((height * comp.v + vMax - 1) / vMax + 7) / 8;
                comp.dc.assign(std::size_t(comp.blocksWide) * std::size_t(comp.blocksHigh), 0);
            }
            frame = true;
            layout.width = (width + 7) / 8;
            layout.height = (height + 7) / 8;
            layout.samples = components.size() == 1 ? Samples::Grey : Samples::Rgb;
            layout.bits = 8;
            tile.begin(layout);
            begun = true;
            break;
        }
        case 0xda: { // a DC scan
            if (!frame)
                throw invalidBitmap();
            const int count = d[4];
            if (count < 1 || count > 4 || length < 8 + 2 * std::size_t(count))
                throw invalidBitmap();
            std::vector<Component *> inScan;
            for (int i = 0; i < count; ++i) {
                const int id = d[5 + 2 * i];
                Component *found = nullptr;
                for (Component &comp : components)
                    if (comp.id == id)
                        found = &comp;
                if (found == nullptr)
                    throw invalidBitmap();
                found->dcTable = d[6 + 2 * i] >> 4 & 3;
                found->predictor = 0;
                inScan.push_back(found);
            }
            const std::size_t p = 5 + 2 * std::size_t(count);
            const int ah = d[p + 2] >> 4, al = d[p + 2] & 15;
            BitReader in(d + length, size - length);
            // MCUs: interleaved scans cover the padded grid, a scan of one
            // component the blocks it covers.
            const bool single = count == 1;
            const int unitsWide = single ? inScan[0]->usedWide : mcusWide;
            const int unitsHigh = single ? inScan[0]->usedHigh : mcusHigh;
            int untilRestart = restartInterval, nextRestart = 0;
            for (int my = 0; my < unitsHigh; ++my) {
                for (int mx = 0; mx < unitsWide; ++mx) {
                    if (restartInterval > 0 && untilRestart == 0) {
                        in.restart(nextRestart);
                        nextRestart = (nextRestart + 1) & 7;
                        untilRestart = restartInterval;
                        for (Component *comp : inScan)
                            comp->predictor = 0;
                    }
                    --untilRestart;
                    for (Component *comp : inScan) {
                        const int bh = single ? 1 : comp->h, bv = single ? 1 : comp->v;
                        for (int by = 0; by < bv; ++by) {
                            for (int bx = 0; bx < bh; ++bx) {
                                const int x = single ? mx : mx * comp->h + bx;
                                const int y = single ? my : my * comp->v + by;
                                std::int16_t &dc = comp->dc[std::size_t(y) * std::size_t(comp->blocksWide) + std::size_t(x)];
                                if (ah == 0) {
                                    const HuffmanTable &table = dcTables[std::size_t(comp->dcTable)];
                                    if (!table.defined)
                                        throw invalidBitmap();
                                    const int s = decode(in, table);
                                    if (s > 11)
                                        throw invalidBitmap();
                                    comp->predictor += extend(in.bits(s), s);
                                    dc = std::int16_t(comp->predictor * (1 << al));
                                } else if (in.bit() != 0) {
                                    dc = std::int16_t(dc | (1 << al));
                                }
                            }
                        }
                    }
                }
            }
            in.finish();
            break;
        }
        default: break;
        }
    }
    if (!begun)
        throw invalidBitmap();

    // Pixels as libjpeg makes them: the 1 x 1 inverse DCT, (DC * step + 4)
    // >> 3 about 128, then its fixed-point YCbCr to RGB.
    constexpr int kScale = 16;
    constexpr long kHalf = 1L << (kScale - 1);
    const auto fix = [](double x) { return long(x * (1L << kScale) + 0.5); };
    const auto sample = [&](const Component &comp, int x, int y) {
        const int bx = x * comp.h / hMax, by = y * comp.v / vMax;
        const long value = long(comp.dc[std::size_t(by) * std::size_t(comp.blocksWide) + std::size_t(bx)]) *
                           quant[std::size_t(comp.quantTable)];
        return std::clamp(int((value + 4) >> 3) + 128, 0, 255);
    };
    std::vector<unsigned char> row(std::size_t(layout.width) * (components.size() == 1 ? 1 : 3));
    for (int y = 0; y < layout.height; ++y) {
        for (int x = 0; x < layout.width; ++x) {
            if (components.size() == 1) {
                row[std::size_t(x)] = std::uint8_t(sample(components[0], x, y));
                continue;
            }
            const int luma = sample(components[0], x, y);
            const long cb = sample(components[1], x, y) - 128, cr = sample(components[2], x, y) - 128;
            const int r = luma + int((fix(1.40200) * cr + kHalf) >> kScale);
            const int g = luma + int((-fix(0.34414) * cb - fix(0.71414) * cr + kHalf) >> kScale);
            const int b = luma + int((fix(1.77200) * cb + kHalf) >> kScale);
            unsigned char *o = row.data() + 3 * std::size_t(x);
            o[0] = std::uint8_t(std::clamp(r, 0, 255));
            o[1] = std::uint8_t(std::clamp(g, 0, 255));
            o[2] = std::uint8_t(std::clamp(b, 0, 255));
        }
        tile.addRow(y, row.data());
    }
    return true;
}

} // namespace platform::picture
