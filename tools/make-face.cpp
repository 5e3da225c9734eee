// Draws the default avatar the program shows on a first start and writes it
// as a BMP file: make-face OUTPUT.bmp
//
// The picture is 94 x 94 pixels, twice the card's 47-pixel tile, so that the
// tile's nearest-neighbour scaling takes every other pixel and keeps the
// shapes clean. Flat colours only: a round head with hair on a sky-blue
// ground above the shoulders.
//
// The curves are drawn with the toolkit's anti-aliasing painter, at build
// time only: the avatar, and so every default card, stays pixel for pixel
// what it has always been. The picture is then handed to the codec as a
// picture of its own.

#include "codec/errors.h"
#include "codec/image_file.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

constexpr int kSide = 94;

void paintGround(QPainter &p) { p.fillRect(0, 0, kSide, kSide, QColor(0x8e, 0xc9, 0xf0)); }

void paintShoulders(QPainter &p)
{
    QPainterPath shirt;
    shirt.moveTo(8, kSide);
    shirt.cubicTo(8, 70, 26, 64, 47, 64);
    shirt.cubicTo(68, 64, 86, 70, 86, kSide);
    shirt.closeSubpath();
    p.fillPath(shirt, QColor(0x2f, 0x6d, 0xb5));
    // The collar's opening.
    QPainterPath neck;
    neck.moveTo(39, 64);
    neck.lineTo(47, 76);
    neck.lineTo(55, 64);
    neck.closeSubpath();
    p.fillPath(neck, QColor(0xf3, 0xcf, 0xb3));
}

void paintHead(QPainter &p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf3, 0xcf, 0xb3));
    p.drawEllipse(QRectF(27, 20, 40, 44));
    // Hair: the top of a larger ellipse, cut off above the brow.
    QPainterPath hair;
    hair.addEllipse(QRectF(24, 14, 46, 36));
    QPainterPath below;
    below.addRect(QRectF(0, 32, kSide, kSide));
    p.fillPath(hair.subtracted(below), QColor(0x3a, 0x2a, 0x22));
    // Eyes and a smile.
    p.setBrush(QColor(0x3a, 0x2a, 0x22));
    p.drawEllipse(QRectF(37, 38, 5, 6));
    p.drawEllipse(QRectF(52, 38, 5, 6));
    QPen smile(QColor(0xb5, 0x5a, 0x4a), 2.5, Qt::SolidLine, Qt::RoundCap);
    p.setPen(smile);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(39, 44, 16, 10), 200 * 16, 140 * 16);
}

platform::Picture drawFace()
{
    QImage image(kSide, kSide, QImage::Format_RGB32);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        paintGround(p);
        paintShoulders(p);
        paintHead(p);
    }
    // RGB32 rows are 0xffRRGGBB words, as a picture's are.
    platform::Picture face = platform::Picture::uninitialized(kSide, kSide);
    for (int y = 0; y < kSide; ++y)
        std::memcpy(face.row(y), image.constScanLine(y), kSide * sizeof(platform::Rgb));
    return face;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: make-face OUTPUT.bmp\n", stderr);
        return 2;
    }
    try {
        platform::writeImageFile(argv[1], drawFace(), platform::ImageFileFormat::Bmp);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make-face: %s\n", e.what());
        return 1;
    }
    return 0;
}
