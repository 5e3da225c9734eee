#include "engine/DrawPicMessage.h"

#include "graphics/datetime.h"
#include "codec/errors.h"
#include "codec/memory.h"
#include "codec/picture_reader.h"
#include "graphics/loaded_faces.h"
#include "graphics/text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <string_view>

using platform::Bitmap;
using platform::Canvas;
using platform::Rect;

namespace {

// Layout of the card, in pixels from its top left.
constexpr int kBandHeight = 57;        // the header band covers rows 0 to 56
constexpr int kHeaderLeft = 57;        // left edge of the three header lines
constexpr int kNickNameTop = 5;
constexpr int kSignatureTop = 24;
constexpr int kDateTop = 40;
constexpr int kBodyLeft = 10;          // the body text's box: x 10 to W - 10
constexpr int kBodyRightMargin = 10;
constexpr int kBodyTop = 62;
constexpr int kFrameCorner = 8;        // corner ellipse of the card's frame

// Avatar tile.
constexpr int kTileX = 5;
constexpr int kTileY = 5;
constexpr int kTileSize = 47;
constexpr int kTileCorner = 5;

// Font sizes in points.
constexpr int kNickNamePoints = 11;
constexpr int kSmallPoints = 9;        // signature and date
constexpr int kBodyPoints = 10;

constexpr platform::Color kBandColor = platform::RGB(247, 247, 247);
// The signature and the date: the system's grey text, readable on the band.
constexpr platform::Color kHeaderGrey = platform::Color::grayTextOn(kBandColor);
constexpr platform::Color kFrameColor = platform::RGB(252, 233, 160);
constexpr platform::Color kTileBackground = platform::RGB(247, 247, 247);
constexpr platform::Color kTileOutline = platform::RGB(0, 153, 255);

// A working bitmap, white.
Bitmap makeLayer(int width, int height)
{
    Bitmap layer;
    layer.setWidth(width);
    layer.setHeight(height);
    return layer;
}

// The card's lengths at scale 1 turned into pixels at a scale.
class Scale {
public:
    explicit Scale(double factor) : factor_(factor) {}

    double factor() const { return factor_; }

    // A length or a place: `factor` times it, to the nearest pixel, halves
    // away from zero.
    int operator()(int length) const
    {
        if (factor_ == 1)
            return length;
        return int(std::clamp<double>(std::round(length * factor_), INT_MIN, INT_MAX));
    }

    // A text box from its edges at scale 1, its bottom at `bottom` (pixels
    // at this scale): the top left is placed and the width scaled, so that
    // the text, laid out in a box of width / factor, finds the width it has
    // at scale 1.
    Rect textBox(int left, int top, int right, int bottom) const
    {
        const int x = (*this)(left);
        return Rect{x, (*this)(top), x + (*this)(right - left), bottom};
    }

private:
    double factor_;
};

void setFont(Canvas &canvas, const std::string &fontName, int points)
{
    canvas.font().setName(fontName);
    canvas.font().setSize(points);
}

// The bottom edge of the body text wrapped in `box` from x 10 to box.Right,
// its top at y 62.
int MeasureBodyHeight(Canvas &canvas, Rect box, const std::string &content,
                      const std::string &fontName)
{
    box.Left = kBodyLeft;
    box.Top = kBodyTop;
    setFont(canvas, fontName, kBodyPoints);
    platform::DrawTextA(canvas, content, box, platform::DT_CALCRECT | platform::DT_WORDBREAK);
    return box.Bottom;
}

// The right edge of the wider of the two header lines, nickname and
// signature, each unwrapped from x 57.
int MeasureHeaderWidth(Canvas &canvas, Rect box, const std::string &nickName,
                       const std::string &signature, const std::string &fontName)
{
    box.Left = kHeaderLeft;
    box.Top = kNickNameTop;
    box.Right = 0;
    setFont(canvas, fontName, kNickNamePoints);
    platform::DrawTextA(canvas, nickName, box, platform::DT_CALCRECT);
    const int nickNameRight = box.Right;

    canvas.font().setSize(kSmallPoints);
    box.Top = kSignatureTop;
    box.Right = 0;
    platform::DrawTextA(canvas, signature, box, platform::DT_CALCRECT);
    const int signatureRight = box.Right;

    return nickNameRight > signatureRight ? nickNameRight : signatureRight;
}

// One of the header lines: its text, where its box begins and its font size.
struct HeaderLine {
    std::string_view text;
    int top;
    int points;
    platform::Color color;
};

// The lowest row, at scale 1, that the header lines may paint: the bottom
// of their last lines, with one more line of room for glyphs that reach
// below their line.
int HeaderInkBottom(const HeaderLine (&lines)[3], const std::string &fontName)
{
    Bitmap scratch;
    Canvas &canvas = scratch.canvas();
    int bottom = 0;
    for (const HeaderLine &line : lines) {
        setFont(canvas, fontName, line.points);
        Rect box{kHeaderLeft, line.top, kHeaderLeft, line.top};
        const int height = platform::DrawTextA(canvas, line.text, box, platform::DT_CALCRECT);
        if (height > 0)
            bottom = std::max(bottom, line.top + height + platform::lineHeight(canvas.font()));
    }
    return bottom;
}

// `box` moved by (dx, dy).
Rect offset(Rect box, int dx, int dy)
{
    box.Left += dx;
    box.Right += dx;
    box.Top += dy;
    box.Bottom += dy;
    return box;
}

// The card's place on its canvas, in pixels at its scale, with its size at
// scale 1, which the texts are laid out in.
struct CardArea {
    int left, top;   // top left, scaled
    int w, h;        // size, scaled
    int w1;          // width at scale 1
};

// The header layer: the band and the three header lines on white, in the
// target's coordinates. It fills the frame as its pattern and never reaches
// the target itself. Below the band and the header lines it would only be
// white, which the frame's brush paints without it, so it ends there.
Bitmap DrawHeaderLayer(const CardArea &area, const HeaderLine (&lines)[3],
                       const std::string &fontName, const Scale &scale)
{
    const int bottom = std::min(
        area.h, std::max(scale(kBandHeight), scale(HeaderInkBottom(lines, fontName)) + 1));
    Bitmap layer = makeLayer(area.left + area.w, area.top + bottom);
    Canvas &header = layer.canvas();
    header.brush().color = kBandColor;
    header.fillRect(Rect{area.left, area.top, area.left + area.w, area.top + scale(kBandHeight)});
    header.brush().style = platform::bsClear;
    header.font().setScale(scale.factor());
    for (const HeaderLine &line : lines) {
        setFont(header, fontName, line.points);
        header.font().setColor(line.color);
        Rect box = offset(scale.textBox(kHeaderLeft, line.top, area.w1, area.h), area.left,
                          area.top);
        platform::DrawTextA(header, line.text, box, platform::DT_WORD_ELLIPSIS);
    }
    return layer;
}

// The frame, straight on the target: the button face in the corners outside
// the rounding (all other rows the frame covers from edge to edge), and the
// rounded frame filled from the header layer pixel for pixel and white below
// it.
void DrawFrame(Canvas &canvas, const CardArea &area, const Bitmap &headerLayer,
               const Scale &scale)
{
    const int corner = scale(kFrameCorner);
    const int right = area.left + area.w;
    const int bottom = area.top + area.h;
    canvas.brush().color = platform::clBtnFace;
    canvas.brush().style = platform::bsSolid;
    canvas.brush().pattern = platform::Picture();
    canvas.fillRect(Rect{area.left, area.top, right, area.top + std::min(corner, area.h)});
    canvas.fillRect(Rect{area.left, area.top + std::max(area.h - corner, 0), right, bottom});
    canvas.pen().color = kFrameColor;
    canvas.pen().width = scale(1);
    canvas.brush().color = platform::clWhite;
    canvas.brush().setBitmap(headerLayer);
    canvas.brush().tiled = false;
    platform::RoundRect(canvas, area.left, area.top, right, bottom, corner, corner);
}

// The body text, wrapped between x 10 and the card's width less 10 from
// y 62 down, in black over what lies there.
void DrawBody(Canvas &canvas, const CardArea &area, const std::string &content,
              const std::string &fontName, const Scale &scale)
{
    canvas.brush().style = platform::bsClear;
    setFont(canvas, fontName, kBodyPoints);
    canvas.font().setColor(platform::clBlack);
    canvas.font().setScale(scale.factor());
    Rect box = offset(scale.textBox(kBodyLeft, kBodyTop, area.w1 - kBodyRightMargin, area.h),
                      area.left, area.top);
    platform::DrawTextA(canvas, content, box, platform::DT_WORDBREAK);
}

// Paints the card but its avatar over `box` (at scale 1) of `canvas`, which
// is drawn at `scale`: the rounded frame on the button face, the header band
// with nickname, signature and date line, and the wrapped body text.
void DrawMessageBody(Canvas &canvas, const Rect &box, const std::string &nickName,
                     const std::string &signature, const std::string &content,
                     const std::string &fontName, const std::optional<platform::LocalTime> &shownTime,
                     const Scale &scale)
{
    const CardArea area{scale(box.Left), scale(box.Top), scale(box.Right - box.Left),
                        scale(box.Bottom - box.Top), box.Right - box.Left};
    if (area.w <= 0 || area.h <= 0)
        return;

    const std::string date = platform::dateTimeToStr(shownTime ? *shownTime : platform::localNow());
    const HeaderLine headerLines[] = {
        {nickName, kNickNameTop, kNickNamePoints, platform::clBlack},
        {signature, kSignatureTop, kSmallPoints, kHeaderGrey},
        {date, kDateTop, kSmallPoints,
         kHeaderGrey},
    };

    const Bitmap headerLayer = DrawHeaderLayer(area, headerLines, fontName, scale);
    DrawFrame(canvas, area, headerLayer, scale);
    DrawBody(canvas, area, content, fontName, scale);
}

// Puts the avatar read from the picture file `fileName`, or decoded from
// `bytes` when they are given, on `canvas` as a size x size tile at (x, y):
// stretched to the square, framed by a rounded outline `scale` pixels thick
// in blue on the band's grey. The picture is read straight at the tile's size
// (a BMP file sampled as a nearest-neighbour stretch, photos area-averaged on
// the tile's background), so a large file costs what the tile needs. Throws
// the reader's error before anything is painted when the picture cannot be
// read.
void DrawHeadImage(Canvas &canvas, int x, int y, int size, const std::string &fileName,
                   const std::string *bytes, const Scale &scale)
{
    const platform::Size tileSize{size, size};
    const platform::Rgb background = kTileBackground.resolve();
    platform::Picture picture =
        bytes ? platform::decodePictureScaled(*bytes, tileSize, background)
              : platform::readPictureScaled(fileName, tileSize, background);

    // White where the picture has no pixels (a 0-byte file).
    Bitmap scaled;
    if (picture.size() == tileSize) {
        scaled = Bitmap::fromPicture(std::move(picture));
    } else {
        scaled = makeLayer(size, size);
        if (!picture.isNull())
            scaled.canvas().draw(0, 0, Bitmap::fromPicture(std::move(picture)));
    }

    Bitmap tileLayer = makeLayer(size, size);
    Canvas &tile = tileLayer.canvas();
    tile.brush().color = kTileBackground;
    tile.fillRect(Rect{0, 0, size, size});
    tile.pen().width = scale(1);
    tile.pen().color = kTileOutline;
    tile.brush().setBitmap(scaled);
    const int corner = scale(kTileCorner);
    platform::RoundRect(tile, 0, 0, size, size, corner, corner);

    canvas.draw(x, y, tileLayer);
}

} // namespace

namespace {

// The card's width and height at scale 1, as BuildPicMessage gives them.
void cardSize(Canvas &canvas, const TPicMSG &msg, bool autoFit, int &width, int &height)
{
    width = msg.ImageWidth;
    height = msg.ImageHeight;
    if (autoFit) {
        // The width comes from the two header lines; the body is then
        // measured in the very box it is painted in, x 10 to W - 10, so the
        // card holds every line of it. Measured at scale 1: a scaled card's
        // texts are laid out as they are there.
        width = MeasureHeaderWidth(canvas, Rect{0, 0, msg.ImageWidth, 0}, msg.NickName,
                                   msg.Signature, msg.FontName);
        height = MeasureBodyHeight(canvas, Rect{0, 0, width - kBodyRightMargin, 0}, msg.Content,
                                   msg.FontName);
    }
}

void checkScale(double scale)
{
    if (!(scale >= 1 && scale <= 4))
        throw platform::Error(platform::Error::Kind::Other,
                              "The card's scale must lie between 1 and 4");
}

} // namespace

platform::Size PicMessageSize(const TPicMSG &msg, bool autoFit, double scale)
{
    checkScale(scale);
    const Scale scaled(scale);
    Bitmap measure;
    int width = 0;
    int height = 0;
    cardSize(measure.canvas(), msg, autoFit, width, height);
    return platform::Size{scaled(width), scaled(height)};
}

namespace {

// Gives back what a card that failed for want of room took: the faces this
// thread loaded (one that failed to load would otherwise stay wanting) and
// the allocator's free pages.
void giveBackRoom()
{
    platform::forgetLoadedFaces();
    platform::giveBackMemory();
}

Bitmap DrawCard(const TPicMSG &msg, bool autoFit,
                const std::optional<platform::LocalTime> &shownTime, double scale)
{
    const Scale scaled(scale);
    Bitmap card;
    Canvas &canvas = card.canvas();
    int width = 0;
    int height = 0;
    cardSize(canvas, msg, autoFit, width, height);
    card.setHeight(scaled(height));
    card.setWidth(scaled(width));

    DrawMessageBody(canvas, Rect{0, 0, width, height}, msg.NickName, msg.Signature, msg.Content,
                    msg.FontName, shownTime, scaled);
    DrawHeadImage(canvas, scaled(kTileX), scaled(kTileY), scaled(kTileSize), msg.HeadFile,
                  msg.HeadBytes.get(), scaled);
    return card;
}

} // namespace

Bitmap BuildPicMessage(TPicMSG msg, bool autoFit, std::optional<platform::LocalTime> shownTime,
                       double scale)
{
    checkScale(scale);
    try {
        return DrawCard(msg, autoFit, shownTime, scale);
    } catch (const std::bad_alloc &) {
        giveBackRoom();
        throw;
    } catch (const platform::Error &e) {
        // A BitmapSizeError is an Error of this kind too.
        if (e.kind() == platform::Error::Kind::OutOfResources)
            giveBackRoom();
        throw;
    }
}
