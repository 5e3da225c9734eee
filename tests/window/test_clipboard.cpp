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
    const QImage want = form->card().convertToFormat(QImage::Format_RGB32);
    const QImage have = QGuiApplication::clipboard()->image();
    EXPECT_EQ(have.convertToFormat(QImage::Format_RGB32), want);

    // What other programs paste: exactly PNG and the program's own BMP.
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->formats(), (QStringList{QStringLiteral("image/png"), QStringLiteral("image/bmp")}));
    EXPECT_EQ(QImage::fromData(data->data(QStringLiteral("image/png")), "PNG").convertToFormat(QImage::Format_RGB32),
              want);
    EXPECT_EQ(data->data(QStringLiteral("image/bmp")), platform::encodeBmp(form->card()));
}

// The encodings are made inside the toolkit's clipboard code, when another
// program pastes: one that fails (here the BMP writer refusing a null
// picture, as it refuses one too big) gives no bytes and throws nothing.
TEST(Clipboard, AnEncodingThatFailsGivesNoBytes)
{
    platform::copyImageToClipboard(QImage());
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    QByteArray bmp("not asked for");
    EXPECT_NO_THROW(bmp = data->data(QStringLiteral("image/bmp")));
    EXPECT_TRUE(bmp.isEmpty());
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
