#pragma once

// Qt's images beside our pictures, for tests that use Qt as an independent
// witness (its decoders, its painter) or compare against it.

#include "codec/picture.h"

#include <QImage>

#include <cstring>

namespace testing_support {

// A deep copy of `picture` as a QImage::Format_RGB32 image; a null image for
// a null picture.
inline QImage toQImage(const platform::Picture &picture)
{
    if (picture.isNull())
        return QImage();
    QImage image(picture.width(), picture.height(), QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(image.scanLine(y), picture.row(y), std::size_t(picture.width()) * 4);
    return image;
}

// `image` converted to RGB32 and copied into a picture (alpha set to 0xff).
inline platform::Picture fromQImage(const QImage &image)
{
    if (image.isNull())
        return platform::Picture();
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    platform::Picture picture = platform::Picture::uninitialized(rgb.width(), rgb.height());
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *in = reinterpret_cast<const platform::Rgb *>(rgb.constScanLine(y));
        platform::Rgb *out = picture.row(y);
        for (int x = 0; x < rgb.width(); ++x)
            out[x] = in[x] | 0xff000000u;
    }
    return picture;
}

} // namespace testing_support
