#include "DrawPicMessage.h"

#include "bmp.h"
#include "datetime.h"

#include <QByteArray>
#include <QString>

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

// Paints the card but its avatar over `box` of `canvas`: the rounded frame
// on the button face, the header band with nickname, signature and date
// line, and the wrapped body text.
void DrawMessageBody(Canvas &canvas, const Rect &box, const std::string &nickName,
                     const std::string &signature, const std::string &content,
                     const std::string &fontName, const std::optional<QDateTime> &shownTime)
{
    const int w = box.Right - box.Left;
    const int h = box.Bottom - box.Top;
    Rect line;

    // The content layer: white, the band and the header lines. It fills the
    // frame as its pattern and never reaches the target itself.
    Bitmap contentLayer = makeLayer(w, h);
    Canvas &header = contentLayer.canvas();
    header.brush().color = kBandColor;
    header.fillRect(Rect{0, 0, w, kBandHeight});
    header.brush().style = platform::bsClear;

    setFont(header, fontName, kNickNamePoints);
    header.font().setColor(platform::clBlack);
    platform::SetRect(line, kHeaderLeft, kNickNameTop, w, h);
    platform::DrawTextA(header, nickName, line, platform::DT_WORD_ELLIPSIS);

    header.font().setSize(kSmallPoints);
    header.font().setColor(platform::clGrayText);
    platform::SetRect(line, kHeaderLeft, kSignatureTop, w, h);
    platform::DrawTextA(header, signature, line, platform::DT_WORD_ELLIPSIS);

    const QDateTime now = shownTime ? *shownTime : QDateTime::currentDateTime();
    const QByteArray date = platform::dateTimeToStr(now).toUtf8();
    platform::SetRect(line, kHeaderLeft, kDateTop, w, h);
    platform::DrawTextA(header, std::string_view(date.constData(), std::size_t(date.size())),
                        line, platform::DT_WORD_ELLIPSIS);

    // The frame layer: the button face, the rounded frame filled from the
    // content layer pixel for pixel, then the body text over it. This is
    // what reaches the target.
    Bitmap frameLayer = makeLayer(w, h);
    Canvas &frame = frameLayer.canvas();
    frame.brush().color = platform::clBtnFace;
    frame.fillRect(Rect{0, 0, w, h});
    frame.pen().color = kFrameColor;
    frame.pen().width = 1;
    frame.brush().setBitmap(contentLayer);
    platform::RoundRect(frame, 0, 0, w, h, kFrameCorner, kFrameCorner);

    frame.brush().style = platform::bsClear;
    setFont(frame, fontName, kBodyPoints);
    frame.font().setColor(platform::clBlack);
    platform::SetRect(line, kBodyLeft, kBodyTop, w - kBodyRightMargin, h);
    platform::DrawTextA(frame, content, line, platform::DT_WORDBREAK);

    canvas.draw(box.Left, box.Top, frameLayer);
}

// Puts the avatar read from the BMP file `fileName` on `canvas` as a
// size x size tile at (x, y): stretched to the square, framed by a thin blue
// rounded outline on the band's grey. Throws the reader's error before
// anything is painted when the file cannot be read.
void DrawHeadImage(Canvas &canvas, int x, int y, int size, const std::string &fileName)
{
    const Bitmap source = Bitmap::fromImage(platform::readBmpFile(fileName));

    Bitmap scaled = makeLayer(size, size);
    scaled.canvas().stretchDraw(Rect{0, 0, size, size}, source);

    Bitmap tileLayer = makeLayer(size, size);
    Canvas &tile = tileLayer.canvas();
    tile.brush().color = kTileBackground;
    tile.fillRect(Rect{0, 0, size, size});
    tile.pen().width = 1;
    tile.pen().color = kTileOutline;
    tile.brush().setBitmap(scaled);
    platform::RoundRect(tile, 0, 0, size, size, kTileCorner, kTileCorner);

    canvas.draw(x, y, tileLayer);
}

} // namespace

Bitmap BuildPicMessage(TPicMSG msg, bool autoFit, std::optional<QDateTime> shownTime)
{
    Bitmap card;
    Canvas &canvas = card.canvas();
    if (autoFit) {
        // The width comes from the two header lines; the body is then
        // measured in the very box it is painted in, x 10 to W - 10, so the
        // card holds every line of it.
        const int width =
            MeasureHeaderWidth(canvas, Rect{0, 0, msg.ImageWidth, 0}, msg.NickName, msg.Signature,
                               msg.FontName);
        const int height = MeasureBodyHeight(canvas, Rect{0, 0, width - kBodyRightMargin, 0},
                                             msg.Content, msg.FontName);
        card.setHeight(height);
        card.setWidth(width);
    } else {
        card.setHeight(msg.ImageHeight);
        card.setWidth(msg.ImageWidth);
    }

    DrawMessageBody(canvas, Rect{0, 0, card.width(), card.height()}, msg.NickName, msg.Signature,
                    msg.Content, msg.FontName, shownTime);
    DrawHeadImage(canvas, kTileX, kTileY, kTileSize, msg.HeadFile);
    return card;
}
