// The main window on the offscreen platform: layout and defaults, the draw
// command and its errors, the preview at the screen's pixel ratio, dropped
// files and dragging the preview. Dialogs are answered by the test and error
// reports are recorded instead of shown.

#include "window_fixture.h"

#include "engine/CardDefaults.h"
#include "engine/CardFields.h"
#include "engine/DrawPicMessage.h"
#include "window/PreviewImage.h"
#include "window/Unit1.h"
#include "codec/bmp.h"
#include "desktop/qt_fonts.h"
#include "graphics/fonts.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QTimer>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

using namespace window_test;

// ---------------------------------------------------------------------------
// Layout and defaults

TEST_F(WindowTest, EveryControlHasItsNameKindGeometryAndText)
{
    // Called with no argument, makeForm still gives a form whose start-up draw succeeded:
    // AFailedDrawKeepsThePreviousPreview relies on that by asserting a non-null picture straight
    // away.
    auto form = makeForm();
    // Geometry is in the parent's coordinates. A null text means the caption is not compared, as
    // for the edit fields, the memo and the panel.
    const struct {
        const char *name;
        const char *kind;
        QRect geometry;
        const char *text;  // caption of a label, button or check box
        bool enabled;
    } controls[] = {
        {"Label1", "QLabel", {7, 13, 60, 12}, "头像图片：", true},
        {"Label2", "QLabel", {8, 42, 60, 12}, "图像宽度：", true},
        {"Label6", "QLabel", {8, 66, 60, 12}, "图像高度：", true},
        {"Label3", "QLabel", {18, 91, 36, 12}, "昵称：", true},
        {"Label4", "QLabel", {18, 115, 36, 12}, "签名：", true},
        {"Label5", "QLabel", {8, 160, 60, 12}, "文本内容：", true},
        {"Panel1", "QFrame", {234, 40, 448, 329}, nullptr, true},
        {"Edit1", "QLineEdit", {66, 11, 161, 20}, nullptr, false},
        {"Edit2", "QLineEdit", {66, 40, 161, 20}, nullptr, true},
        {"Edit5", "QLineEdit", {66, 64, 161, 20}, nullptr, true},
        {"Edit3", "QLineEdit", {66, 88, 161, 20}, nullptr, true},
        {"Edit4", "QLineEdit", {66, 112, 161, 20}, nullptr, true},
        {"Button4", "QPushButton", {8, 133, 53, 25}, "字体", true},
        {"Edit6", "QLineEdit", {66, 136, 161, 20}, nullptr, false},
        {"Memo1", "QPlainTextEdit", {8, 176, 219, 193}, nullptr, true},
        {"Button1", "QPushButton", {234, 8, 89, 25}, "打开头像图片", true},
        {"Button2", "QPushButton", {330, 8, 75, 25}, "绘制", true},
        {"CheckBox1", "QCheckBox", {408, 12, 81, 17}, "宽高自适应", true},
        {"Button3", "QPushButton", {490, 8, 75, 25}, "保存图片", true},
        {"Button5", "QPushButton", {568, 8, 89, 25}, "复制到剪切板", true},
    };
    for (const auto &c : controls) {
        SCOPED_TRACE(c.name);
        // Searching direct children only also pins the parent: a control moved into the panel
        // would not be found, and its geometry would no longer be in the form's coordinates.
        auto *w = form->findChild<QWidget *>(QLatin1String(c.name), Qt::FindDirectChildrenOnly);
        ASSERT_NE(w, nullptr) << "no direct child named " << c.name;
        // className() names the most derived class that declares Q_OBJECT, so replacing a control
        // by such a subclass fails here even if it behaves the same.
        EXPECT_STREQ(w->metaObject()->className(), c.kind);
        EXPECT_EQ(w->geometry(), c.geometry) << "have " << str(w->geometry()) << ", want " << str(c.geometry);
        EXPECT_EQ(w->isEnabled(), c.enabled);
        if (c.text) {
            QString text;
            // Label and button captions have no common accessor. QAbstractButton covers both the
            // push buttons and the check box.
            if (auto *label = qobject_cast<QLabel *>(w))
                text = label->text();
            else if (auto *button = qobject_cast<QAbstractButton *>(w))
                text = button->text();
            EXPECT_EQ(str(text), c.text);
        }
    }

    // The preview lies inside the panel, which frames and clips it.
    EXPECT_EQ(form->Image1->parentWidget(), form->Panel1);
    EXPECT_EQ(form->Image1->objectName(), QStringLiteral("Image1"));
    // The position is relative to Panel1, the preview's parent, not to the form.
    EXPECT_EQ(form->Image1->pos(), QPoint(8, 8)) << "have " << str(form->Image1->pos());
    EXPECT_EQ(form->Panel1->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(form->Panel1->frameShape(), QFrame::Panel);
    EXPECT_EQ(form->Panel1->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(form->CheckBox1->isChecked());
}

TEST_F(WindowTest, TabOrderFollowsTheTable)
{
    auto form = makeForm();
    // Edit1 and Edit6 are disabled, so Tab passes over them, but they keep their place in the
    // focus chain and must be listed here.
    const std::vector<std::string> want = {"Edit1",   "Edit2",   "Edit5",     "Edit3",   "Edit4",
                                           "Button4", "Edit6",   "Memo1",     "Button1", "Button2",
                                           "CheckBox1", "Button3", "Button5"};
    std::vector<std::string> have;
    QWidget *w = form->Edit1;
    // The focus chain is a ring that can also hold the form itself and inner widgets of the
    // controls, so only direct children that accept focus are recorded. The body must run before
    // the test because the walk starts on its own end mark, Edit1. The limit of 50 recorded names
    // bounds a chain that keeps yielding controls without returning there.
    do {
        if (w->parentWidget() == form.get() && w->focusPolicy() != Qt::NoFocus)
            have.push_back(str(w->objectName()));
        w = w->nextInFocusChain();
    } while (w != form->Edit1 && have.size() < 50);
    EXPECT_EQ(have, want);
    EXPECT_TRUE(form->Memo1->tabChangesFocus()) << "Tab in the memo must move on, not type a tab";
}

TEST_F(WindowTest, EnterClicksTheFocusedButtonAndStartsALineInTheMemo)
{
    auto form = makeForm();
    form->show();
    // A widget gets the keyboard focus only in the active window; without this the setFocus calls
    // below would merely be remembered by the form.
    QApplication::setActiveWindow(form.get());
    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {
        {"Enter", Qt::Key_Return, Qt::NoModifier},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
        {"Space", Qt::Key_Space, Qt::NoModifier},
    };
    // The commands run too; their dialogs are cancelled.
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        // Each button is pressed once with each key, so a command that opens a dialog needs three
        // answers. A nullopt stands for a cancelled dialog. The queues must be empty after the
        // loop, which shows that no press went without its dialog.
        dialogs->openAnswers.push_back(std::nullopt);
        dialogs->saveAnswers.push_back(std::nullopt);
        dialogs->fontAnswers.push_back(std::nullopt);
    }
    for (QPushButton *button : {form->Button1, form->Button2, form->Button3, form->Button4, form->Button5}) {
        for (const auto &k : keys) {
            int clicks = 0;
            // The counter hangs on clicked rather than on the command's effect, so the same check
            // serves all five buttons, and a key that clicks twice is caught as well.
            const auto counting = QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
            button->setFocus();
            QTest::keyClick(button, k.key, k.modifiers);
            // The lambda holds a reference to clicks, which dies at the end of this pass, so the
            // connection must go before the next press of the same button.
            QObject::disconnect(counting);
            EXPECT_EQ(clicks, 1) << str(button->objectName()) << ", " << k.name;
        }
    }
    expectNoReports();
    EXPECT_TRUE(dialogs->openAnswers.empty() && dialogs->saveAnswers.empty() && dialogs->fontAnswers.empty())
        << "each dialog was shown once a key";

    // The memo starts with the default text, which would otherwise be part of the result compared
    // below.
    form->Memo1->setPlainText(QString());
    form->Memo1->setFocus();
    QTest::keyClicks(form->Memo1, QStringLiteral("ab"));
    QTest::keyClick(form->Memo1, Qt::Key_Return);
    // Return ends the line "ab" and the keypad's Enter ends an empty one, hence the two line
    // breaks before "c" in the expected text.
    QTest::keyClick(form->Memo1, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClicks(form->Memo1, QStringLiteral("c"));
    EXPECT_EQ(str(form->Memo1->toPlainText()), "ab\n\nc") << "Enter in the memo starts a new line";
}

TEST_F(WindowTest, WindowIsAFixedSizeCaptionedFormWithTheSongFont)
{
    auto form = makeForm();
    EXPECT_EQ(str(form->windowTitle()), "Vellora By QENTO");
    EXPECT_EQ(form->size(), QSize(689, 378));
    // Equal minimum and maximum sizes are what keep the window from being resized; the size alone
    // would only be its starting value.
    EXPECT_EQ(form->minimumSize(), QSize(689, 378));
    EXPECT_EQ(form->maximumSize(), QSize(689, 378));
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);

    // The expected family comes from the same face lookup instead of being written out, so the
    // check does not depend on which family the lookup yields on this machine.
    const QFont want = platform::qtFontForFace(CardDefaults::kFontName, 12);
    EXPECT_EQ(form->font().pixelSize(), 12);
    EXPECT_EQ(str(form->font().family()), str(want.family()));
    // Edit2 stands for the controls: it shows that the form's font reaches a child and is not
    // overridden there.
    EXPECT_EQ(form->Edit2->font().pixelSize(), 12) << "controls use the window font";

    EXPECT_EQ(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button))
        << "the background is the button-face colour";
}

TEST_F(WindowTest, FormCreateFillsTheDefaults)
{
    auto form = makeForm();
    // The double slash belongs to the expected text. The path is kept as it was joined, and the
    // same spelling appears in the report when the file cannot be opened.
    EXPECT_EQ(str(form->Edit1->text()), str(folder.path()) + "//Face.bmp");
    EXPECT_EQ(str(form->Edit2->text()), "400");
    EXPECT_EQ(str(form->Edit5->text()), "300");
    EXPECT_EQ(str(form->Edit3->text()), "QENTO");
    EXPECT_EQ(str(form->Edit4->text()), "人生总是起起伏伏，曲曲折折，但是未来终究是好的！");
    EXPECT_EQ(str(form->Edit6->text()), "宋体");
    // The memo holds two lines and a closing line break, in Qt's plain form with a bare line feed.
    EXPECT_EQ(str(form->Memo1->toPlainText()),
              std::string(CardDefaults::kContentLine1) + "\n" + CardDefaults::kContentLine2 + "\n");
    // After conversion to CR LF the memo must equal the default content exactly. The tests that
    // compare a drawn card with CardDefaults::message depend on fields and defaults agreeing.
    EXPECT_EQ(typedContent(str(form->Memo1->toPlainText())), CardDefaults::kContent);
    EXPECT_EQ(form->Edit4->cursorPosition(), 0) << "the long signature is shown from its start";
    EXPECT_FALSE(form->Dragging);
}

// typedContent puts a CR before a bare LF, keeps empty lines and a trailing break, and leaves an
// existing CR LF as it is instead of doubling the CR. For example "one\n\ntwo\n" has three breaks
// and gets three CRs, while "pasted\r\nline" comes back unchanged.
TEST(MemoText, LinesAreJoinedByCrLf)
{
    const struct {
        const char *plain;
        const char *content;
    } cases[] = {
        {"", ""},
        {"one", "one"},
        {"one\n", "one\r\n"},
        {"one\ntwo", "one\r\ntwo"},
        {"one\n\ntwo\n", "one\r\n\r\ntwo\r\n"},
        {"pasted\r\nline", "pasted\r\nline"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(typedContent(c.plain), c.content) << "memo \"" << c.plain << "\"";
}

// ---------------------------------------------------------------------------
// Start-up and the draw command

TEST_F(WindowTest, StartUpDrawsTheDefaultCard)
{
    // The argument asks for the avatar file to be there; the next test passes false and gets the
    // error for a missing Face.bmp.
    auto form = makeForm(true);
    expectNoReports();

    // No time is passed here, unlike the pixel-ratio tests that pass shownTime and compare whole
    // cards. The comparison therefore has to leave out the date.
    const platform::Bitmap want = BuildPicMessage(CardDefaults::message(str(facePath())), true);

    const platform::Picture &have = form->card();
    ASSERT_FALSE(have.isNull());
    std::string where;
    EXPECT_TRUE(sameCardButDate(have, want.image(), &where)) << "preview differs from the default card at " << where;
    // The preview keeps its place in the panel and takes only its size from the card.
    EXPECT_EQ(form->Image1->geometry(), QRect(8, 8, want.width(), want.height()))
        << "have " << str(form->Image1->geometry());
}

TEST_F(WindowTest, StartUpWithoutFaceReportsAndLeavesThePreviewEmpty)
{
    // The start-up draw fails while the form is being made, so the report is already recorded when
    // makeForm returns.
    auto form = makeForm(false);
    const QString path = folder.path() + QStringLiteral("//Face.bmp");
    expectOneReport(QStringLiteral("Cannot open file \"%1\". No such file or directory.").arg(path));
    EXPECT_TRUE(form->Image1->picture().isNull());
    // With no card ever drawn, the preview keeps the size it was laid out with, 369 by 313.
    EXPECT_EQ(form->Image1->geometry(), QRect(8, 8, 369, 313)) << "have " << str(form->Image1->geometry());
    EXPECT_EQ(str(form->Edit2->text()), "400") << "the defaults are filled before the draw";
}

// The row "abc" with "def" shows the order: both texts are bad, but the report names "def", the
// height. The height is converted first and its failure ends the command before the width is
// looked at.
TEST_F(WindowTest, SizeTextsAreConvertedHeightFirst)
{
    auto form = makeForm();
    // Leading spaces are accepted and trailing ones are not. The prefixes 0x, $ and X mark
    // hexadecimal: 0x190 is 256 + 144 = 400 and $12C is 256 + 32 + 12 = 300. The decimal
    // 2147483648 is one beyond the largest signed 32-bit value and is refused, while $FFFFFFFF is
    // taken as a 32-bit pattern and gives -1. Auto-fit ignores the numbers but not the conversion,
    // so an empty height still fails with it on.
    const struct {
        const char *width;
        const char *height;
        bool autoFit;
        platform::Size card;  // the card drawn, when no error
        const char *error;  // the report, when the draw fails
    } cases[] = {
        {"400", "300", false, {400, 300}, nullptr},
        {" 400", "  300", false, {400, 300}, nullptr},
        {"0x190", "$12C", false, {400, 300}, nullptr},
        {"+120", "X50", false, {120, 80}, nullptr},  // X50 is hexadecimal 0x50
        {"400 ", "300", false, {}, "'400 ' is not a valid integer value."},
        {"400", "300 ", false, {}, "'300 ' is not a valid integer value."},
        {"", "300", false, {}, "'' is not a valid integer value."},
        {"+", "300", false, {}, "'+' is not a valid integer value."},
        {"2147483648", "300", false, {}, "'2147483648' is not a valid integer value."},
        {"abc", "def", false, {}, "'def' is not a valid integer value."},
        {"abc", "def", true, {}, "'def' is not a valid integer value."},
        {"400", "", true, {}, "'' is not a valid integer value."},
        {"400", "$FFFFFFFF", true, {}, nullptr},  // -1, ignored by auto-fit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("width \"") + c.width + "\", height \"" + c.height + "\"" +
                     (c.autoFit ? ", auto-fit" : ""));
        // The form is reused for all rows, so each row sets both texts and the check box; nothing
        // may carry over from the row before.
        form->Edit2->setText(QString::fromUtf8(c.width));
        form->Edit5->setText(QString::fromUtf8(c.height));
        form->CheckBox1->setChecked(c.autoFit);
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        if (c.error) {
            expectOneReport(QString::fromUtf8(c.error));
        } else {
            expectNoReports();
            // Drops anything a failing row recorded, so that it does not count against the next
            // row as well.
            reports.clear();
            // With auto-fit on, the size follows from the card's contents and not from the two
            // numbers, so the table has no size to compare.
            if (!c.autoFit) {
                EXPECT_EQ(form->card().size(), c.card);
            }
        }
    }
}

TEST_F(WindowTest, AFailedDrawKeepsThePreviousPreview)
{
    auto form = makeForm();
    // Copying a QImage shares its data and its cache key. An equal key later means that the
    // preview still holds this very image, not just one that looks the same.
    const QImage before = form->Image1->picture();
    const QRect geometry = form->Image1->geometry();
    ASSERT_FALSE(before.isNull());

    // The first failure comes from converting the width, before anything is drawn; the second,
    // below, comes from opening the avatar once both numbers are good.
    form->Edit2->setText(QStringLiteral("wide"));
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    expectOneReport(QStringLiteral("'wide' is not a valid integer value."));
    EXPECT_EQ(form->Image1->picture().cacheKey(), before.cacheKey());

    // The width must be valid again, or the conversion error would end the command before the
    // avatar file is opened.
    form->Edit2->setText(QStringLiteral("400"));
    form->Edit1->setText(folder.path() + QStringLiteral("/missing.bmp"));
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    expectOneReport(QStringLiteral("Cannot open file \"%1/missing.bmp\". No such file or directory.")
                        .arg(folder.path()));
    EXPECT_EQ(form->Image1->picture().cacheKey(), before.cacheKey());
    EXPECT_EQ(form->Image1->geometry(), geometry);
}

TEST_F(WindowTest, PreviewTakesThePictureSizeUnlessEmpty)
{
    auto form = makeForm();
    // With auto-fit on, the two numbers would be ignored and the sizes below would mean nothing.
    form->CheckBox1->setChecked(false);
    // The rows build on each other and must stay in order: the two empty draws expect 700 by 500
    // because that is the size the draw before them left.
    const struct {
        const char *width;
        const char *height;
        QSize control;
        bool empty;
    } draws[] = {
        {"120", "90", {120, 90}, false},
        {"700", "500", {700, 500}, false},  // larger than the panel
        {"0", "90", {700, 500}, true},       // empty: the size stays
        {"50", "0", {700, 500}, true},
        {"60", "40", {60, 40}, false},
    };
    for (const auto &d : draws) {
        SCOPED_TRACE(std::string(d.width) + " x " + d.height);
        form->Edit2->setText(QLatin1String(d.width));
        form->Edit5->setText(QLatin1String(d.height));
        form->Button2Click();
        EXPECT_EQ(form->Image1->size(), d.control);
        EXPECT_EQ(form->Image1->pos(), QPoint(8, 8));
        // A zero width or height is no error. It clears the picture while the control's size
        // stays, so the control's size alone does not tell whether a card is shown.
        EXPECT_EQ(form->Image1->picture().isNull(), d.empty);
    }
}

TEST(PreviewImageTest, PaintsThePictureUnscaledFromItsTopLeft)
{
    // The control has no parent and is never shown; render paints it straight onto the test's
    // image.
    PreviewImage image;
    image.move(3, 4);
    image.setPicture(avatarFixture());
    // setPicture resizes the control to the 20 by 20 picture but leaves the position set before.
    EXPECT_EQ(image.geometry(), QRect(3, 4, 20, 20));
    // On a device of one pixel a pixel, whatever the screen's ratio.
    QImage shown(20, 20, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so the fill makes any pixel the control leaves out show
    // as black and not as chance data.
    shown.fill(Qt::black);
    image.render(&shown);
    EXPECT_EQ(shown, avatarFixture()) << "the control must show its picture pixel for pixel";

    image.setPicture(QImage());
    EXPECT_EQ(image.size(), QSize(20, 20)) << "an empty picture keeps the size";
}

TEST(PreviewImageTest, ScaledUpItRepeatsPixelsWithoutBlending)
{
    PreviewImage image;
    image.setPicture(avatarFixture());
    // A device at twice the density, as where the toolkit scales the window.
    QImage device(40, 40, QImage::Format_RGB32);
    // At ratio 2 the 40 by 40 pixels are 20 by 20 logical ones, exactly the control's size, so the
    // picture covers the whole device.
    device.setDevicePixelRatio(2);
    device.fill(Qt::black);
    image.render(&device);
    const QImage want = avatarFixture();
    // Each picture pixel must become a block of two by two: device columns 0 and 1 both show
    // picture column 0, columns 2 and 3 show column 1. Smooth scaling would mix neighbours at the
    // block edges.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(device.pixel(x, y), want.pixel(x / 2, y / 2))
                << "device pixel (" << x << ", " << y << ") blends instead of repeating";
}

// ---------------------------------------------------------------------------
// The preview at the screen's device pixel ratio
//
// These hold at any ratio; ctest runs this program again with
// QT_SCALE_FACTOR and VELLORA_EXPECT_PIXEL_RATIO at 2 and at 1.5, where the
// preview must be the card drawn at that ratio.

// The default card as the window's fields describe it.
TPicMSG fieldsCard(const TForm1 &form) { return CardDefaults::message(str(form.Edit1->text())); }

std::string sizeText(const QSize &size)
{
    return std::to_string(size.width()) + " x " + std::to_string(size.height());
}

QSize qSize(const platform::Picture &picture) { return {picture.width(), picture.height()}; }

// Whether `image` reads `picture`'s own pixels rather than a copy of them.
bool liesOver(const QImage &image, const platform::Picture &picture)
{
    // constBits is used because bits would detach the image, making a copy and so a different
    // address. The null test comes first since a null image has a null address, which could equal
    // that of a picture without pixels.
    return !image.isNull() && image.constBits() == reinterpret_cast<const uchar *>(picture.data());
}

TEST_F(WindowTest, PreviewIsTheCardDrawnAtTheScreensPixelRatio)
{
    auto form = makeForm();
    form->show();
    // The preview learns its ratio while painting, so the window has to be exposed before the
    // ratio means anything.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // The ratio change found by the paint is delivered from the event loop. This lets it arrive
    // and the preview be drawn again before it is compared.
    QCoreApplication::processEvents();
    const qreal ratio = form->Image1->devicePixelRatioF();
    // Without the variable the test takes whatever ratio the screen has. With it, a run whose
    // scaling did not take effect fails here instead of passing at ratio 1.
    if (const QByteArray expected = qgetenv("VELLORA_EXPECT_PIXEL_RATIO"); !expected.isEmpty()) {
        ASSERT_EQ(ratio, expected.toDouble()) << "the screen is not at the ratio this run is for";
    }

    // Both expected cards are drawn with shownTime, the time the form's own card carries, so they
    // can be compared whole, date included.
    const platform::Picture one = BuildPicMessage(fieldsCard(*form), true, shownTime).takePicture();
    const QImage sharp =
        testing_support::toQImage(BuildPicMessage(fieldsCard(*form), true, shownTime, ratio).takePicture());
    EXPECT_EQ(form->card(), one) << "Save and Copy take the card at scale 1";
    const QImage &preview = form->Image1->picture();
    EXPECT_EQ(preview.devicePixelRatio(), ratio);
    // QImage never compares equal across formats, so the preview is brought to the format of the
    // expected image first.
    EXPECT_EQ(preview.convertToFormat(QImage::Format_RGB32), sharp) << "the preview is the card at "
                                                                    << ratio;
    if (ratio == 1) {
        EXPECT_TRUE(liesOver(preview, form->card())) << "the preview shows the card's own pixels";
    }
    EXPECT_EQ(form->Image1->size(), qSize(one))
        << "the preview takes the card's size in logical pixels: have "
        << sizeText(form->Image1->size()) << ", want " << sizeText(qSize(one));

    // What reaches the screen: the control's own pixels at its ratio.
    const QPixmap shown = form->Image1->grab();
    EXPECT_EQ(shown.devicePixelRatio(), ratio);
    const QImage device = shown.toImage().convertToFormat(QImage::Format_RGB32);
    // The sizes are asserted first because at a fractional ratio rounding could make the two
    // differ by a pixel, which a plain image mismatch would not reveal.
    ASSERT_EQ(device.size(), sharp.size()) << "have " << sizeText(device.size());
    EXPECT_EQ(device, sharp) << "the screen's pixels are the card's pixels at " << ratio;

    // A save writes the card at scale 1 with the time the preview shows.
    const QString chosen = folder.path() + QStringLiteral("/saved.bmp");
    dialogs->saveAnswers = {chosen};
    form->Button3Click();
    // The file is read back and compared with the card at scale 1, so even at ratio 2 a save must
    // not contain the enlarged preview.
    EXPECT_EQ(platform::readBmpFile(pathBytes(chosen)), one);
    expectNoReports();
}

// When the window reaches a screen of another ratio, the preview is drawn
// again from what was drawn (not from fields edited since), at the same time
// and the same logical size; Save and Copy keep the card as drawn.
TEST_F(WindowTest, AnotherRatioDrawsThePreviewAgain)
{
    auto form = makeForm();
    const TPicMSG drawn = fieldsCard(*form);
    const platform::Picture &card = form->card();
    // The address is kept so that the loop can tell an untouched card from one drawn again with
    // equal pixels.
    const platform::Rgb *const cardPixels = card.data();
    const QSize cardSize = qSize(card);
    // This edit is never drawn. If a redraw read the fields again, the new text would show up in
    // the comparison below.
    form->Edit3->setText(QStringLiteral("typed after the draw"));
    // The order goes to 1 and away from it again, so the preview has to switch both to the card's
    // own pixels and back to a separate card.
    for (const qreal ratio : {2.0, 1.5, 3.0, 1.0, 1.25}) {
        // Sending the signal by hand plays the part of a move to another screen, which the test
        // cannot bring about itself.
        emit form->Image1->devicePixelRatioChanged(ratio);
        const QImage &preview = form->Image1->picture();
        EXPECT_EQ(preview.devicePixelRatio(), ratio);
        EXPECT_EQ(testing_support::fromQImage(preview), BuildPicMessage(drawn, true, shownTime, ratio).image())
            << "at ratio " << ratio;
        EXPECT_EQ(liesOver(preview, form->card()), ratio == 1.0)
            << "at ratio " << ratio << ": the card's own pixels at 1, a card of its own at any other";
        EXPECT_EQ(form->Image1->size(), cardSize) << "at ratio " << ratio << ": have "
                                                  << sizeText(form->Image1->size());
        EXPECT_EQ(form->card().data(), cardPixels) << "the card itself stays";
    }
    // A ratio beyond 4 draws at 4, for the toolkit to scale the rest.
    emit form->Image1->devicePixelRatioChanged(6.0);
    EXPECT_EQ(form->Image1->picture().devicePixelRatio(), 4.0);

    // An avatar gone since the draw: the preview falls back to the card as
    // drawn, and nothing is reported for a mere move of the window.
    ASSERT_TRUE(QFile::remove(facePath()));
    // Ratio 2 needs a new drawing, which needs the avatar file just removed. The failure must stay
    // silent and leave the scale 1 card in the preview at the same logical size.
    emit form->Image1->devicePixelRatioChanged(2.0);
    EXPECT_TRUE(liesOver(form->Image1->picture(), form->card()));
    EXPECT_EQ(form->Image1->size(), cardSize);
    expectNoReports();
}

TEST(PreviewImageTest, TellsOfEachNewPixelRatioOnceFromThePaint)
{
    PreviewImage image;
    image.setPicture(avatarFixture());
    // The spy is attached before the first paint, the one that finds the ratio, or that signal
    // would be missed.
    QSignalSpy spy(&image, &PreviewImage::devicePixelRatioChanged);
    // grab paints at once, within the call. The signal must not be out yet, because a listener may
    // replace the picture, as the form does, while it is still being painted.
    image.grab();
    EXPECT_EQ(spy.count(), 0) << "sent from the event loop, not from within the paint";
    QCoreApplication::processEvents();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toReal(), image.devicePixelRatioF());
    // The ratio reported last is remembered, so painting again at the same ratio sends nothing;
    // otherwise each redraw could cause another.
    image.grab();
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1) << "nothing for a paint at the same ratio";
}

TEST(PreviewImageTest, APictureForTwiceTheDensityTakesHalfItsPixels)
{
    PreviewImage image;
    QImage sharp(41, 30, QImage::Format_RGB32);
    sharp.fill(Qt::red);
    sharp.setDevicePixelRatio(2);
    image.setPicture(sharp);
    // The logical width 41 / 2 = 20.5 goes up to 21, while the height 30 / 2 = 15 is exact.
    EXPECT_EQ(image.size(), QSize(21, 15)) << "41 / 2 is rounded";
    QImage fractional(602, 450, QImage::Format_RGB32);
    fractional.setDevicePixelRatio(1.5);
    image.setPicture(fractional);
    // 602 / 1.5 is about 401.3 and rounds down to 401; 450 / 1.5 is exactly 300.
    EXPECT_EQ(image.size(), QSize(401, 300));
}

// ---------------------------------------------------------------------------
// Dropped files

bool dragAndDrop(QWidget *target, const QList<QUrl> &urls)
{
    // Plays a drag over one widget: enter first, then the drop only if the enter was accepted, as
    // a real drag would go. The result is whether the drop was accepted. The data lives on the
    // stack until the end because both events merely point to it.
    QMimeData data;
    data.setUrls(urls);
    QStringList text;
    for (const QUrl &url : urls)
        text.append(url.toString());
    // The addresses are offered as text too. A text field could take that text as its own, so
    // drops on the fields test that the file wins.
    data.setText(text.join(QLatin1Char('\n')));
    // Events are sent straight to the target, with no search for the widget under the pointer, so
    // the point may lie outside a small one such as Edit2, which is 20 pixels high.
    const QPoint at(20, 300);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

TEST_F(WindowTest, DroppedPictureFileBecomesTheAvatarPath)
{
    auto form = makeForm();
    // The key identifies the image now shown, so an equal key after the drop proves that no new
    // card was drawn.
    const qint64 preview = form->Image1->picture().cacheKey();
    const QString before = form->Edit1->text();
    const QString photo = folder.filePath(QStringLiteral("我的 photo.png"));
    // Creates an empty file. It is no real PNG, so its acceptance shows that a drop is not judged
    // by the picture data. The space and the Chinese characters check that the path comes back
    // from the URL unescaped.
    QFile(photo).open(QIODevice::WriteOnly);

    const struct {
        const char *name;
        QList<QUrl> urls;
    } refused[] = {
        {"a web address", {QUrl(QStringLiteral("https://example.org/face.png"))}},
        {"a folder", {QUrl::fromLocalFile(folder.path())}},
        {"two files", {QUrl::fromLocalFile(photo), QUrl::fromLocalFile(photo)}},
        {"no file", {}},
    };
    // Each refused drag must also leave the avatar path alone, since the same form serves all the
    // rows.
    for (const auto &r : refused) {
        EXPECT_FALSE(dragAndDrop(form.get(), r.urls)) << r.name;
        EXPECT_EQ(str(form->Edit1->text()), str(before)) << r.name;
    }

    EXPECT_TRUE(dragAndDrop(form.get(), {QUrl::fromLocalFile(photo)}));
    EXPECT_EQ(str(form->Edit1->text()), str(photo)) << "the full path, as the open dialog gives it";
    EXPECT_EQ(form->Image1->picture().cacheKey(), preview) << "no redraw";

    // Dropped on a text field, a file is still the avatar; text is the
    // field's own.
    const QString other = folder.filePath(QStringLiteral("other.jpg"));
    QFile(other).open(QIODevice::WriteOnly);
    const QString nick = form->Edit2->text();
    const QString memo = form->Memo1->toPlainText();
    // QPlainTextEdit is a scroll area and receives its drops on the viewport, so that is the
    // widget to send them to.
    EXPECT_TRUE(dragAndDrop(form->Memo1->viewport(), {QUrl::fromLocalFile(other)}));
    EXPECT_EQ(str(form->Edit1->text()), str(other)) << "dropped on the memo";
    EXPECT_TRUE(dragAndDrop(form->Edit2, {QUrl::fromLocalFile(photo)}));
    EXPECT_EQ(str(form->Edit1->text()), str(photo)) << "dropped on the nickname";
    EXPECT_EQ(str(form->Edit2->text()), str(nick));
    EXPECT_EQ(str(form->Memo1->toPlainText()), str(memo));

    dialogs->openAnswers = {std::nullopt};
    form->Button1Click();
    ASSERT_EQ(dialogs->openRequests.size(), 1u);
    // The open dialog starts from whatever Edit1 holds, so a dropped path carries over to it.
    EXPECT_EQ(str(dialogs->openRequests[0].fileName), str(photo)) << "the dialog offers the dropped file";
    expectNoReports();
}
// ---------------------------------------------------------------------------
// Dragging the preview

TEST(Reach, AStripOfTheImageStaysInsideTheVisibleArea)
{
    // The area spans columns 1 to 446 and rows 1 to 327, so its far edges, exclusive, are at 447
    // and 328.
    const QRect visible(1, 1, 446, 327);
    const struct {
        QRect image;
        QPoint want;
    } cases[] = {
        {{8, 8, 400, 300}, {8, 8}},          // well inside
        {{-300, -200, 400, 300}, {-300, -200}},  // mostly outside, still reachable
        {{-390, 8, 400, 300}, {-383, 8}},    // keeps 16 columns on the left
        {{440, 320, 400, 300}, {431, 312}},  // keeps 16 columns and rows at the far side
        {{-900, -900, 10, 6}, {1, 1}},       // a small image stays wholly visible
        {{500, 500, 10, 6}, {437, 322}},
    };
    for (const auto &c : cases) {
        // Each axis is limited on its own to a strip of 16 pixels, or the whole image if it is
        // smaller. For width 400 the least x is 1 + 16 - 400 = -383 and the greatest is 447 - 16 =
        // 431. An image 10 wide keeps all 10, which gives 1 and 447 - 10 = 437.
        const QPoint have = keepWithinReach(c.image, visible);
        EXPECT_EQ(have, c.want) << "image " << str(c.image) << ": have " << str(have) << ", want "
                                << str(c.want);
    }
}

// Runs the window fixture once for each mouse button listed in the suite below.
class DragTest : public WindowTest, public testing::WithParamInterface<Qt::MouseButton> {};

TEST_P(DragTest, TheSameSpotStaysUnderThePointerAndAnyReleaseEndsTheDrag)
{
    const Qt::MouseButton button = GetParam();
    auto form = makeForm();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // Mouse events go to the window and not to the preview, so Qt itself finds the widget under
    // the pointer and keeps sending to it while the button is down. That is what lets a release
    // outside the image be tested.
    QWindow *window = form->windowHandle();
    const QPoint origin = form->Image1->mapTo(form.get(), QPoint(0, 0));
    const QPoint start = origin + QPoint(30, 20);

    QTest::mousePress(window, button, {}, start);
    EXPECT_TRUE(form->Dragging);
    // The start of the drag is stored in the image's own coordinates, not the form's.
    EXPECT_EQ(QPoint(form->DragStartX, form->DragStartY), QPoint(30, 20));
    QTest::mouseMove(window, start + QPoint(25, 17));
    EXPECT_EQ(form->Image1->pos(), QPoint(8 + 25, 8 + 17)) << "have " << str(form->Image1->pos());
    QTest::mouseMove(window, start + QPoint(-40, 5));
    // Both moves are measured from the press, not from each other: the second puts the image at 8
    // - 40 = -32 and 8 + 5 = 13, whatever the first did.
    EXPECT_EQ(form->Image1->pos(), QPoint(8 - 40, 8 + 5)) << "have " << str(form->Image1->pos());

    // Released outside the image, the panel and even the window.
    QTest::mouseRelease(window, button, {}, QPoint(-20, -20));
    EXPECT_FALSE(form->Dragging);
    const QPoint rest = form->Image1->pos();
    QTest::mouseMove(window, start + QPoint(60, 60));
    EXPECT_EQ(form->Image1->pos(), rest) << "after the release the image stays put";

    // The position survives a later draw.
    form->Button2Click();
    EXPECT_EQ(form->Image1->pos(), rest);
    expectNoReports();
}

INSTANTIATE_TEST_SUITE_P(Buttons, DragTest,
                         testing::Values(Qt::LeftButton, Qt::RightButton, Qt::MiddleButton),
                         [](const testing::TestParamInfo<Qt::MouseButton> &param) {
                             // The returned text becomes part of the test's name, so it must be
                             // unique for each button and contain only characters that a test name
                             // allows.
                             switch (param.param) {
                             case Qt::LeftButton: return std::string("Left");
                             case Qt::RightButton: return std::string("Right");
                             default: return std::string("Middle");
                             }
                         });

TEST_F(WindowTest, DraggingStopsShortOfLosingThePreview)
{
    auto form = makeForm();
    const QSize card = form->Image1->size();
    // With a card of 16 columns or fewer the whole card would have to stay visible, and the sums
    // below would not hold.
    ASSERT_GT(card.width(), 16);
    // The rectangle inside the panel's frame is in the panel's coordinates, the same as the
    // preview's geometry, so the two can be compared directly.
    const QRect visible = form->Panel1->contentsRect();

    form->Image1MouseDown(Qt::LeftButton, 10, 10);
    form->Image1MouseMove(10 - 5000, 10 - 5000);
    // QRect's right and bottom are the last pixel inside, so adding 1 gives the edge just past it.
    EXPECT_EQ(form->Image1->geometry().right() + 1, visible.left() + 16)
        << "16 columns stay visible: have " << str(form->Image1->geometry());
    EXPECT_EQ(form->Image1->geometry().bottom() + 1, visible.top() + 16);
    form->Image1MouseMove(10 + 5000, 10 + 5000);
    EXPECT_EQ(form->Image1->x(), visible.right() + 1 - 16);
    EXPECT_EQ(form->Image1->y(), visible.bottom() + 1 - 16);
    form->Image1MouseUp(Qt::LeftButton, 0, 0);

    // Far to the left, then a narrower card: it is brought back within reach.
    form->Image1->move(visible.left() + 16 - card.width(), 8);
    form->CheckBox1->setChecked(false);
    form->Edit2->setText(QStringLiteral("40"));
    form->Edit5->setText(QStringLiteral("30"));
    // The card shrinks to 40 columns while its left edge is still placed for the wider one. The
    // draw itself must apply the limit, since no mouse move follows to do it.
    form->Button2Click();
    EXPECT_EQ(form->Image1->x(), visible.left() + 16 - 40) << "have " << str(form->Image1->geometry());
}

TEST_F(WindowTest, AModalBoxEndsTheDrag)
{
    auto form = makeForm();
    form->Image1MouseDown(Qt::LeftButton, 5, 5);
    ASSERT_TRUE(form->Dragging);
    // Qt sends this event to a window that a modal one starts to block. The release of the button
    // may then never reach the preview, so the drag has to end here.
    QEvent blocked(QEvent::WindowBlocked);
    QApplication::sendEvent(form.get(), &blocked);
    EXPECT_FALSE(form->Dragging);
}

// ---------------------------------------------------------------------------
// Keys and accessibility

TEST_F(WindowTest, KeysRunTheCommandsWhereverTheFocusIs)
{
    auto form = makeForm();
    form->show();
    QApplication::setActiveWindow(form.get());
    // Each key is expected to click its button, so it runs the same command as the mouse does.
    // Ctrl+D and F5 share Button2.
    const struct {
        const char *name;
        QKeySequence keys;
        QPushButton *button;
    } keys[] = {
        {"Ctrl+S", QKeySequence(QStringLiteral("Ctrl+S")), form->Button3},
        {"Ctrl+O", QKeySequence(QStringLiteral("Ctrl+O")), form->Button1},
        {"Ctrl+Shift+C", QKeySequence(QStringLiteral("Ctrl+Shift+C")), form->Button5},
        {"Ctrl+D", QKeySequence(QStringLiteral("Ctrl+D")), form->Button2},
        {"F5", QKeySequence(QStringLiteral("F5")), form->Button2},
    };
    // The three focus widgets differ in how they treat keys: a line edit and a memo handle editing
    // keys themselves, while a check box does not.
    for (QWidget *focus : {static_cast<QWidget *>(form->Edit3), static_cast<QWidget *>(form->Memo1),
                           static_cast<QWidget *>(form->CheckBox1)}) {
        for (const auto &k : keys) {
            SCOPED_TRACE(str(focus->objectName()) + ", " + k.name);
            // The answers are replaced, not appended, because most of the keys open no dialog and
            // leave them unused.
            dialogs->openAnswers = {std::nullopt};
            dialogs->saveAnswers = {std::nullopt};
            int clicks = 0;
            const auto counting = QObject::connect(k.button, &QPushButton::clicked, [&] { ++clicks; });
            focus->setFocus();
            QTest::keySequence(focus, k.keys);
            QObject::disconnect(counting);
            EXPECT_EQ(clicks, 1);
        }
    }
    // One request for each of the three focus widgets, which also shows that no other key opened a
    // dialog.
    EXPECT_EQ(dialogs->saveRequests.size(), 3u) << "Ctrl+S asks for a name";
    EXPECT_EQ(dialogs->openRequests.size(), 3u) << "Ctrl+O asks for an avatar";
    expectNoReports();
    EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32),
              testing_support::toQImage(form->card()))
        << "Ctrl+Shift+C copies the card";

    // Ctrl+C stays the fields' own copy.
    form->Edit3->setFocus();
    form->Edit3->selectAll();
    QTest::keySequence(form->Edit3, QKeySequence(QStringLiteral("Ctrl+C")));
    EXPECT_EQ(str(QGuiApplication::clipboard()->text()), "QENTO");

    for (const char *close : {"Ctrl+Q", "Ctrl+W"}) {
        // The first closing key leaves the window hidden but alive, so it is shown and made active
        // again for the second.
        form->show();
        QApplication::setActiveWindow(form.get());
        form->Memo1->setFocus();
        QTest::keySequence(form->Memo1, QKeySequence(QString::fromLatin1(close)));
        EXPECT_FALSE(form->isVisible()) << close << " closes the window";
    }
}

TEST_F(WindowTest, F1ShowsTheKeysAndTheVersion)
{
    auto form = makeForm();
    form->show();
    QApplication::setActiveWindow(form.get());
    QString caption, text;
    // The help box is modal and holds up the key click below until it is closed. The timer is set
    // beforehand so that it fires inside the box's own event loop, reads the texts and closes it.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr) << "the help box is shown";
        caption = box->windowTitle();
        text = box->text();
        box->accept();
    });
    QTest::keyClick(form->Edit2, Qt::Key_F1);
    EXPECT_EQ(str(caption), "Vellora");
    EXPECT_TRUE(text.contains(QStringLiteral("Vellora ") + programVersion())) << str(text);
    // An empty version would make the check above pass on the program's name alone.
    EXPECT_FALSE(programVersion().isEmpty());
    for (const char *key : {"Ctrl+S", "Ctrl+O", "Ctrl+Shift+C", "Ctrl+D, F5", "Ctrl+Q, Ctrl+W", "F1"})
        EXPECT_TRUE(text.contains(QLatin1String(key))) << "the help lists " << key;
    expectNoReports();
}

TEST_F(WindowTest, FieldsAreNamedByTheirLabelsAndThePreviewSaysWhatItShows)
{
    auto form = makeForm();
    // Edit6 has no label, so its name must be set on the field itself; the others have a label
    // tied to them as buddy.
    const struct {
        QWidget *field;
        QLabel *label;  // the field's label, if it has one
        const char *name;
    } fields[] = {
        {form->Edit1, form->Label1, "头像图片"}, {form->Edit2, form->Label2, "图像宽度"},
        {form->Edit5, form->Label6, "图像高度"}, {form->Edit3, form->Label3, "昵称"},
        {form->Edit4, form->Label4, "签名"},     {form->Memo1, form->Label5, "文本内容"},
        {form->Edit6, nullptr, "字体"},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(str(f.field->objectName()));
        QAccessibleInterface *field = QAccessible::queryAccessibleInterface(f.field);
        ASSERT_NE(field, nullptr);
        // The names lack the full-width colon that the captions end with, so the label's text
        // cannot be passed on as it stands.
        EXPECT_EQ(str(field->text(QAccessible::Name)), f.name);
        if (f.label) {
            EXPECT_EQ(f.label->buddy(), f.field);
            const auto labels = field->relations(QAccessible::Label);
            ASSERT_EQ(labels.size(), 1) << "the label is told as the field's label";
            EXPECT_EQ(labels.front().first->object(), f.label);
        }
    }

    QAccessibleInterface *preview = QAccessible::queryAccessibleInterface(form->Image1);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(str(preview->text(QAccessible::Name)), "卡片预览");
    // The description must carry what the card says, the texts of Edit3 and Edit4 and the first
    // content line, because the picture itself cannot be read out.
    const QString described = preview->text(QAccessible::Description);
    for (const QString &shown : {form->Edit3->text(), form->Edit4->text(),
                                 QString::fromUtf8(CardDefaults::kContentLine1)})
        EXPECT_TRUE(described.contains(shown)) << "have \"" << str(described) << "\", missing " << str(shown);

    // Only a draw brings the edited text into the description. The quotation marks in the expected
    // text show that it comes quoted.
    form->Edit3->setText(QStringLiteral("Ada"));
    form->Button2Click();
    EXPECT_TRUE(preview->text(QAccessible::Description).contains(QStringLiteral("“Ada”")))
        << "a new card is described anew";
}

} // namespace
