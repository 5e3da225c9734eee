// The toolkit's image over a picture: the picture's own pixels, read-only,
// held as long as any copy of the image is.

#include "window_fixture.h"

#include "desktop/picture_image.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace window_test;

TEST(PictureImage, ReadsThePicturesOwnPixelsAndHoldsItUntilTheLastCopyGoes)
{
    auto picture = std::make_shared<const platform::Picture>(avatarPicture());
    const std::weak_ptr<const platform::Picture> watched = picture;
    QImage image = platform::imageOf(picture);
    picture.reset();
    ASSERT_FALSE(watched.expired()) << "the image holds the picture";
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    EXPECT_EQ(image.constBits(), reinterpret_cast<const uchar *>(watched.lock()->data())) << "no copy";
    EXPECT_EQ(testing_support::fromQImage(image), avatarPicture());

    QImage copy = image;
    image = QImage();
    EXPECT_FALSE(watched.expired()) << "a copy of the image holds it too";
    copy = QImage();
    EXPECT_TRUE(watched.expired()) << "released with the last copy";
}

// Whatever draws on the image draws on a copy: the card the window keeps,
// saves and copies never changes under it.
TEST(PictureImage, PaintingOnTheImageLeavesThePictureAlone)
{
    const auto picture = std::make_shared<const platform::Picture>(avatarPicture());
    QImage image = platform::imageOf(picture);
    image.setPixel(0, 0, qRgb(0, 0, 255));
    {
        QPainter painter(&image);
        painter.fillRect(0, 0, 20, 20, Qt::black);
    }
    EXPECT_EQ(image.pixel(5, 5), qRgb(0, 0, 0));
    EXPECT_EQ(*picture, avatarPicture()) << "the picture's pixels are untouched";
}

TEST(PictureImage, NoPictureGivesANullImage)
{
    EXPECT_TRUE(platform::imageOf(nullptr).isNull());
    EXPECT_TRUE(platform::imageOf(std::make_shared<const platform::Picture>()).isNull());
}

} // namespace
