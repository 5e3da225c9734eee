// Copying the card to the clipboard, and the empty picture that is neither
// copied nor saved.

#include "window_fixture.h"

#include "codec/bmp.h"
#include "desktop/clipboard.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace window_test;

// ---------------------------------------------------------------------------
// Clipboard

TEST_F(WindowTest, CopyPutsTheCardOnTheClipboard)
{
    auto form = makeForm();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(form->Button5, Qt::LeftButton);
    expectNoReports();
    const QImage want = testing_support::toQImage(form->card());
    const QImage have = QGuiApplication::clipboard()->image();
    EXPECT_EQ(have.convertToFormat(QImage::Format_RGB32), want);

    // What other programs paste: exactly PNG and the program's own BMP.
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->formats(), (QStringList{QStringLiteral("image/png"), QStringLiteral("image/bmp")}));
    EXPECT_EQ(QImage::fromData(data->data(QStringLiteral("image/png")), "PNG").convertToFormat(QImage::Format_RGB32),
              want);
    EXPECT_EQ(data->data(QStringLiteral("image/bmp")).toStdString(), platform::encodeBmp(form->card()));
}

// The clipboard offers the card's own pixels: a reader in the program gets
// an image over them, not a copy, and they stay there after the window that
// drew them has gone, until the clipboard lets go of them.
TEST_F(WindowTest, TheClipboardSharesTheCardsPixelsAndOutlivesTheWindow)
{
    auto form = makeForm();
    const platform::Picture drawn = form->card();
    QTest::mouseClick(form->Button5, Qt::LeftButton);
    expectNoReports();
    EXPECT_EQ(QGuiApplication::clipboard()->image().constBits(),
              reinterpret_cast<const uchar *>(form->card().data()))
        << "the clipboard's image lies over the card's pixels";

    form.reset();
    // Were the card's pixels freed with the window, this picture would
    // likely take their place.
    const platform::Picture other(drawn.width(), drawn.height(), platform::rgbOf(1, 2, 3));
    const QImage have = QGuiApplication::clipboard()->image();
    EXPECT_EQ(testing_support::fromQImage(have), drawn);
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data(QStringLiteral("image/bmp")).toStdString(), platform::encodeBmp(drawn));
    QGuiApplication::clipboard()->clear();
}

// The encodings are made inside the toolkit's clipboard code, when another
// program pastes: one that fails (here the encoders refusing a null
// picture, as they refuse one too big or without memory) gives no bytes and
// throws nothing.
TEST(Clipboard, AnEncodingThatFailsGivesNoBytes)
{
    for (const std::shared_ptr<const platform::Picture> &picture :
         {std::make_shared<const platform::Picture>(), std::shared_ptr<const platform::Picture>()}) {
        platform::copyImageToClipboard(picture);
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        ASSERT_NE(data, nullptr);
        for (const QString &format : {QStringLiteral("image/bmp"), QStringLiteral("image/png")}) {
            QByteArray bytes("not asked for");
            EXPECT_NO_THROW(bytes = data->data(format)) << str(format);
            EXPECT_TRUE(bytes.isEmpty()) << str(format);
        }
        EXPECT_TRUE(QGuiApplication::clipboard()->image().isNull());
    }
    QGuiApplication::clipboard()->clear();
}

TEST_F(WindowTest, AnEmptyPictureIsNeitherSavedNorCopied)
{
    auto form = makeForm();
    form->CheckBox1->setChecked(false);
    form->Edit2->setText(QStringLiteral("0"));
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    expectNoReports();
    ASSERT_TRUE(form->Image1->picture().isNull());

    QTest::mouseClick(form->Button3, Qt::LeftButton);
    expectOneReport(QStringLiteral("预览图片为空，无法保存."));
    EXPECT_TRUE(dialogs->saveRequests.empty()) << "no name is asked for";
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("Face.bmp")})
        << "nothing is written";

    QGuiApplication::clipboard()->setText(QStringLiteral("the user's text"));
    QTest::mouseClick(form->Button5, Qt::LeftButton);
    expectOneReport(QStringLiteral("预览图片为空，无法复制到剪切板."));
    EXPECT_EQ(str(QGuiApplication::clipboard()->text()), "the user's text") << "the clipboard is untouched";
}

} // namespace
