// The main window on the offscreen platform: layout and defaults, the draw
// command and its errors, the file, font and clipboard commands, and
// dragging the preview. Dialogs are answered by the test and error reports
// are recorded instead of shown.

#include "CardDefaults.h"
#include "DrawPicMessage.h"
#include "Unit1.h"
#include "desktop/application.h"
#include "codec/bmp.h"
#include "desktop/clipboard.h"
#include "desktop/dialogs.h"
#include "codec/errors.h"
#include "graphics/fonts.h"
#include "codec/safe_write.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScreen>
#include <QTimer>
#include <QMessageBox>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string str(const QString &s) { return s.toStdString(); }
// Overloads for failure messages, because gtest can't print Qt types readably by itself. A
// rectangle at 8, 8 of 369 by 313 reads "(8, 8) 369 x 313".
std::string str(const QRect &r)
{
    return QStringLiteral("(%1, %2) %3 x %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}
std::string str(const QPoint &p) { return QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y()).toStdString(); }

// Answers the window's dialogs from queues the test fills and records what
// each dialog was asked to show. An unexpected dialog fails the test and is
// cancelled.
class FakeDialogs : public platform::Dialogs {
public:
    // One entry answers one dialog, in the order the dialogs appear. An entry of std::nullopt is
    // the user's cancel, while an empty queue means that the test expected no dialog at all.
    std::deque<std::optional<QString>> openAnswers;
    // An answer carries the path and the index of the chosen filter. Tests that don't care about
    // the filter put in a bare path, which converts.
    std::deque<std::optional<platform::FileDialogAnswer>> saveAnswers;
    std::deque<std::optional<QFont>> fontAnswers;
    // A question has no cancel, so its answers are plain booleans: true is "yes".
    std::deque<bool> confirmAnswers;

    // What the window asked for, in call order. Each call is recorded before its answer is looked
    // up, so an unexpected dialog shows up here too.
    std::vector<platform::FileDialogRequest> openRequests;
    std::vector<platform::FileDialogRequest> saveRequests;
    std::vector<QFont> fontRequests;
    std::vector<QString> questions;

    std::optional<QString> openFileName(QWidget *, const platform::FileDialogRequest &request) override
    {
        openRequests.push_back(request);
        return next(openAnswers, "open");
    }
    std::optional<platform::FileDialogAnswer> saveFileName(QWidget *,
                                                           const platform::FileDialogRequest &request) override
    {
        saveRequests.push_back(request);
        return next(saveAnswers, "save");
    }
    std::optional<QFont> font(QWidget *, const QFont &current) override
    {
        fontRequests.push_back(current);
        return next(fontAnswers, "font");
    }
    // Works like the other three but can't share next(), whose queues hold optionals.
    bool confirm(QWidget *, const QString &question) override
    {
        questions.push_back(question);
        if (confirmAnswers.empty()) {
            ADD_FAILURE() << "unexpected question: " << str(question);
            // "No" is the answer that changes nothing, so a surprise question can't make the
            // window overwrite a file.
            return false;
        }
        bool answer = confirmAnswers.front();
        confirmAnswers.pop_front();
        return answer;
    }

private:
    // Takes the oldest answer off a queue. T is deduced from the queue, so one helper serves
    // paths, save answers and fonts; `which` only names the dialog in the failure message.
    template <typename T>
    static std::optional<T> next(std::deque<std::optional<T>> &answers, const char *which)
    {
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected " << which << " dialog";
            return std::nullopt;
        }
        // The answer is copied out before the pop, since pop_front destroys the element that
        // front() refers to.
        std::optional<T> answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// One call of the error sink, kept as it arrived.
struct Report {
    QString caption;
    QString text;
};

// A small avatar with distinct quadrants, so that a card drawn with it
// differs from one drawn with any other picture.
QImage avatarFixture()
{
    QImage image(20, 20, QImage::Format_RGB32);
    image.fill(qRgb(200, 30, 30));
    // Only the upper right quarter, x 10 to 19 and y 0 to 9, turns green; the other three stay
    // red. A picture that was mirrored or turned would move the green quarter and no longer
    // compare equal.
    for (int y = 0; y < 10; ++y)
        for (int x = 10; x < 20; ++x)
            image.setPixel(x, y, qRgb(30, 200, 30));
    return image;
}

// Gives empty bytes when the file can't be opened, so a missing file and an empty one look alike
// here. Callers compare with content that is not empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure ends this
// helper only, and the calling test goes on. The file is flushed and closed when `file` goes out
// of scope, so callers can read it at once.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << str(path);
    file.write(bytes);
}

// The card's date line is drawn from the clock; cards drawn a moment apart
// are compared everywhere but there (rows 38 to 56, from x 57 on).
bool sameCardButDate(const QImage &have, const QImage &want, std::string *where)
{
    // Sizes are compared first because the loops below use the bounds of `a` to read pixels from
    // `b`.
    if (have.size() != want.size()) {
        *where = "size " + std::to_string(have.width()) + " x " + std::to_string(have.height()) +
                 ", want " + std::to_string(want.width()) + " x " + std::to_string(want.height());
        return false;
    }
    // Both sides are brought to one opaque format, so a difference in storage format or alpha
    // doesn't count as a difference in the picture.
    const QImage a = have.convertToFormat(QImage::Format_RGB32);
    const QImage b = want.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            // The upper row bound is exclusive: (57, 38) and (57, 56) are skipped, while (56, 38)
            // and (57, 57) are compared. The skipped strip runs to the right edge of the card.
            if (y >= 38 && y < 57 && x >= 57)
                continue;
            if (a.pixel(x, y) != b.pixel(x, y)) {
                *where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
                return false;
            }
        }
    }
    // `where` is written only on a mismatch, so callers may print it only after a false result.
    return true;
}

// Base of the window tests. gtest builds a new object for each test, so folder, queued answers and
// recorded reports start out fresh, while the application title and the error sink are
// process-wide and are set up around each test.
class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works in a folder
        // that could not be made.
        ASSERT_TRUE(folder.isValid());
        platform::setApplicationTitle(QStringLiteral("Vellora"));
        // From here on errors land in `reports` and no modal box blocks the run. The lambda holds
        // `this`, so it may stay installed only as long as the fixture lives.
        previousSink = platform::setErrorSink([this](const QString &caption, const QString &text) {
            reports.push_back({caption, text});
        });
    }

    // Takes out the sink that points into this fixture before the fixture is destroyed; a later
    // report would otherwise write to a dead vector.
    void TearDown() override { platform::setErrorSink(std::move(previousSink)); }

    void putFace() { platform::writeBmpFile(facePath(), avatarFixture()); }
    // Has one slash, while the window's own default text has two before the file name. POSIX
    // treats both as the same path, but comparisons of texts must use the right one.
    QString facePath() const { return folder.path() + QStringLiteral("/Face.bmp"); }

    // A window over `folder`, which holds "Face.bmp" when `withFace`.
    std::unique_ptr<TForm1> makeForm(bool withFace = true)
    {
        // The avatar has to exist before the window is built, because construction already draws
        // the first card from it.
        if (withFace)
            putFace();
        // `dialogs` is a shared pointer, so the test can go on filling queues and reading requests
        // after handing it to the window.
        return std::make_unique<TForm1>(TForm1::Services{folder.path(), dialogs, clock});
    }

    std::string reportList() const
    {
        std::string list;
        for (const Report &r : reports)
            list += "[" + str(r.caption) + "] " + str(r.text) + "\n";
        return list.empty() ? "(none)" : list;
    }

    // Leaves the list as it is. A loop over several cases has to clear it itself after a failure,
    // or one bad case would fail the following ones.
    void expectNoReports() { EXPECT_TRUE(reports.empty()) << "have reports:\n" << reportList(); }

    // Checks for exactly one report and then clears the list, so a test can call this after each
    // step without seeing the errors of earlier steps.
    void expectOneReport(const QString &text)
    {
        // The count is asserted before reports[0] is read. The assertion returns from this helper
        // only, and the test continues.
        ASSERT_EQ(reports.size(), 1u) << "have reports:\n" << reportList() << "want: " << str(text);
        EXPECT_EQ(str(reports[0].caption), "Vellora");
        EXPECT_EQ(str(reports[0].text), str(text));
        reports.clear();
    }

    // Removed with its content when the fixture is destroyed.
    QTemporaryDir folder;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    // The time every draw shows, unless a test sets another clock.
    QDateTime shownTime{QDate(2024, 5, 3), QTime(9, 5, 7)};
    // Reads shownTime at each call instead of holding a fixed time, so draws made with the same
    // shownTime have the same date line and can be compared pixel for pixel.
    std::function<QDateTime()> clock = [this] { return shownTime; };
    std::vector<Report> reports;
    platform::ErrorSink previousSink;
};

// ---------------------------------------------------------------------------
// The default error report

TEST(ErrorReport, FullStopIsAppendedOnlyAfterCharactersAboveFullStop)
{
    // The rule under test is a comparison of the last character with U+002E. "!" (21), "," (2C),
    // ")" (29) and the blank (20) sort below it and get nothing; "9" (39) and "?" (3F) sort above
    // it and get a full stop. The smiley ends in a UTF-16 surrogate, which is also above. An empty
    // message has no last character and stays empty.
    const struct {
        const char *message;
        const char *shown;
    } cases[] = {
        {"Stream read error", "Stream read error."},
        {"Ends with a full stop.", "Ends with a full stop."},
        {"Careful!", "Careful!"},
        {"a,", "a,"},
        {"(see above)", "(see above)"},
        {"trailing blank ", "trailing blank "},
        {"minus-", "minus-"},                  // U+002D sorts below "."
        {"slash/", "slash/."},                 // U+002F sorts above "."
        {"Really?", "Really?."},
        {"value 9", "value 9."},
        {"预览图片为空", "预览图片为空."},
        {"句号。", "句号。."},                  // U+3002 is not U+002E
        {"smile \xF0\x9F\x98\x80", "smile \xF0\x9F\x98\x80."},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(str(platform::reportText(c.message)), c.shown)
            << "message \"" << c.message << "\"";
    }
}

TEST(ErrorReport, ReportedHandlersNeverLetAnExceptionOut)
{
    // A plain TEST has no fixture, so this test installs its own sink and takes it out again.
    std::vector<Report> reports;
    platform::setApplicationTitle(QStringLiteral("Vellora"));
    platform::ErrorSink previous = platform::setErrorSink(
        [&](const QString &caption, const QString &text) { reports.push_back({caption, text}); });

    QPushButton button;
    int calls = 0;
    // Each of the three connections throws a different kind of exception: the program's own error,
    // a standard exception and a bare int. An exception that got out would travel through Qt's
    // signal code, which isn't made for that.
    QObject::connect(&button, &QPushButton::clicked, &button, platform::reported([&] {
                         ++calls;
                         throw platform::invalidInteger("x");
                     }));
    QObject::connect(&button, &QPushButton::pressed, &button,
                     platform::reported([] { throw std::runtime_error("plain failure"); }));
    // An int has no message and isn't a std::exception, so only a catch-all can stop it; the
    // report then falls back to the unknown error text.
    QObject::connect(&button, &QPushButton::released, &button,
                     platform::reported([] { throw 42; }));
    button.click();
    // The second click shows that a handler which threw is still connected and runs again.
    button.click();
    // Put back before the checks, because an ASSERT below can return early and the sink refers to
    // the local vector.
    platform::setErrorSink(std::move(previous));

    EXPECT_EQ(calls, 2);
    // Qt emits pressed, released and clicked in this order, so each click gives the plain failure,
    // the unknown error and the integer error, whatever the order of the connect calls. Two clicks
    // make six reports.
    const std::vector<std::string> want = {
        "plain failure.", "An unknown error occurred.", "'x' is not a valid integer value.",
        "plain failure.", "An unknown error occurred.", "'x' is not a valid integer value.",
    };
    // Asserted, since the loop indexes `reports` with the bounds of `want`.
    ASSERT_EQ(reports.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(str(reports[i].caption), "Vellora") << "report " << i;
        EXPECT_EQ(str(reports[i].text), want[i]) << "report " << i;
    }
}

// An object whose own event override fails, as a handler reached through an
// event rather than a signal would.
class FailingReceiver : public QObject {
protected:
    // Only QEvent::User fails. Other events go to the base class, so the object otherwise behaves
    // as a normal receiver.
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::User)
            throw platform::streamReadError();
        return QObject::event(event);
    }
};

TEST(ErrorReport, AnExceptionLeavingAnEventIsReportedByTheApplication)
{
    // With a plain QApplication nothing would catch the exceptions thrown below, so the test stops
    // here instead of ending the whole program.
    ASSERT_NE(dynamic_cast<platform::Application *>(QCoreApplication::instance()), nullptr)
        << "the widget tests run on the program's own application object";
    std::vector<QString> texts;
    platform::ErrorSink previous =
        platform::setErrorSink([&](const QString &, const QString &text) { texts.push_back(text); });

    FailingReceiver receiver;
    // The sent event may live on the stack because sendEvent doesn't take ownership. The posted
    // one below must come from the heap, as Qt's event queue deletes it.
    QEvent sent(QEvent::User);
    // The receiver never returned a value, so the true comes from the application object that
    // caught the exception.
    EXPECT_TRUE(QCoreApplication::sendEvent(&receiver, &sent)) << "a reported event counts as handled";
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    QCoreApplication::processEvents();  // the posted one must not leave the event loop either
    platform::setErrorSink(std::move(previous));

    // One text for the sent event and one for the posted event; fewer would mean that one path
    // swallowed its error.
    ASSERT_EQ(texts.size(), 2u);
    for (const QString &text : texts)
        EXPECT_EQ(str(text), "Stream read error.");
}

TEST(ErrorReport, OnlyPiecesTooWideToShowBecomeBreakableAnywhere)
{
    // Widths depend on the machine's font, so the cases keep far from the limit of 500 pixels: 400
    // digits pass it as soon as a digit is wider than 1.25 pixels.
    const QFontMetrics metrics(QApplication::font());
    // `characters` with a zero-width space between each two.
    const auto breakable = [](const QStringList &characters) { return characters.join(QChar(0x200B)); };
    // A list of `count` copies of one character, to be joined by `breakable`. 400 digits get 399
    // zero-width spaces, none before the first or after the last.
    const auto each = [](const QString &character, int count) {
        QStringList list;
        for (int i = 0; i < count; ++i)
            list << character;
        return list;
    };
    const QString digits(400, QLatin1Char('7'));
    // Two QChars that show as one character. A break put between them would tear the accent off
    // its letter, so 300 copies must get 299 breaks and not 599.
    const QString accented = QStringLiteral("e\u0301");  // e and a combining acute: one character
    // 220 characters without a blank, much wider than the limit as a whole. The text must still
    // come back unchanged, since a line may already end between any two of its characters.
    const QString chinese = QString::fromUtf8("预览图片为空，无法保存").repeated(20);
    const QString sentence = QStringLiteral("Cannot create file \"/tmp/a.bmp\". No such file");
    // In the case of the wide piece among short ones, the piece is quote, 400 digits, quote and
    // the blank after it: 403 characters with 402 breaks between them. No break follows the blank,
    // and "is not valid" is untouched.
    const struct {
        const char *why;
        QString text, want;
    } cases[] = {
        {"a sentence wraps at its blanks", sentence, sentence},
        {"Chinese wraps between any two characters", chinese, chinese},
        {"400 digits", digits, breakable(each(QStringLiteral("7"), 400))},
        // The quotes belong to the number's piece; the words after it stay.
        {"a wide piece among short ones", QLatin1Char('\'') + digits + QStringLiteral("' is not valid"),
         breakable(QStringList{QStringLiteral("'")} + each(QStringLiteral("7"), 400) +
                   QStringList{QStringLiteral("'"), QStringLiteral(" ")}) +
             QStringLiteral("is not valid")},
        {"a character is never split", accented.repeated(300), breakable(each(accented, 300))},
    };
    for (const auto &c : cases) {
        const QString have = platform::breakableAnywhere(c.text, metrics, 500);
        // The comparison is done inside EXPECT_TRUE and both texts are streamed by hand, because
        // gtest would print a QString as a list of numbers or bytes.
        EXPECT_TRUE(have == c.want) << c.why << ": have \"" << str(have) << "\", want \"" << str(c.want) << '"';
    }
}

// The real box, as the user sees it: every digit of a 400-digit number is
// inside the box's text, on lines no wider than the box.
TEST(ErrorReport, TheErrorBoxShowsAllOfALongNumber)
{
    const QString digits(400, QLatin1Char('7'));
    QString seen;
    QRect box, label;
    int lines = 0;
    // The error box runs its own event loop and doesn't return until it is closed. The timer fires
    // inside that loop, where the box can be measured and then accepted, which lets
    // reportCurrentException return.
    QTimer::singleShot(0, [&] {
        auto *messageBox = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(messageBox, nullptr) << "the error box is shown";
        // Qt gives the text label inside a message box this object name; there is no public
        // accessor for the label.
        const auto *text = messageBox->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(text, nullptr);
        // Text and geometry are copied out, because the box is no longer there to ask when the
        // checks after the report run.
        seen = text->text();
        box = messageBox->geometry();
        label = text->geometry();
        // The lines the label lays out at its width, and the height they need.
        const QRect needed = text->fontMetrics().boundingRect(QRect(0, 0, label.width(), 100000),
                                                              Qt::TextWordWrap, seen);
        // A line count by whole-number division: a needed height of 60 at a line spacing of 20
        // gives 3.
        lines = needed.height() / text->fontMetrics().lineSpacing();
        EXPECT_LE(needed.width(), label.width()) << "no line is wider than the label";
        EXPECT_LE(needed.height(), label.height()) << "the label is tall enough for every line";
        messageBox->accept();
    });
    // reportCurrentException works on the exception being handled, so the error has to be thrown
    // and reported from within the catch block.
    try {
        throw platform::Error(platform::Error::Kind::Other, digits.toStdString());
    } catch (...) {
        platform::reportCurrentException();
    }
    // Without the zero-width spaces the text is the plain number again. The full stop is there
    // because "7" sorts above ".".
    EXPECT_EQ(seen.remove(QChar(0x200B)), digits + QLatin1Char('.')) << "the text is the whole message";
    EXPECT_GT(lines, 1) << "the number is wrapped";
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(box.width(), screen.width()) << "the box fits on the screen";
}

TEST(ToolkitTexts, BoxesAndDialogsSpeakChinese)
{
    // Must come before the lookups, which would otherwise give the English source texts. The
    // contexts are the ones Qt itself uses for these texts, so a translation filed under another
    // context would not be found.
    platform::useChineseToolkitTexts();
    // The texts Qt puts on the standard buttons of the error box and the
    // replace question, and on the font dialog.
    EXPECT_EQ(str(QCoreApplication::translate("QPlatformTheme", "OK")), "确定");
    EXPECT_EQ(str(QCoreApplication::translate("QPlatformTheme", "Cancel")), "取消");
    EXPECT_EQ(str(QCoreApplication::translate("QFontDialog", "Select Font")), "选择字体");
}

// ---------------------------------------------------------------------------
// Layout and defaults

TEST_F(WindowTest, EveryControlHasItsNameKindGeometryAndText)
{
    auto form = makeForm();
    // Geometry is relative to the form. Edit1 and Edit6 are the only disabled controls: the path
    // and the font name in them come from commands and can't be typed. A null text means that the
    // control's content is checked elsewhere.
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
        // The search stays at direct children, so a control moved into another container fails
        // here even if it kept its name and numbers.
        auto *w = form->findChild<QWidget *>(QLatin1String(c.name), Qt::FindDirectChildrenOnly);
        ASSERT_NE(w, nullptr) << "no direct child named " << c.name;
        // The exact class name is compared, so replacing a control by a subclass with its own
        // meta-object fails too.
        EXPECT_STREQ(w->metaObject()->className(), c.kind);
        EXPECT_EQ(w->geometry(), c.geometry) << "have " << str(w->geometry()) << ", want " << str(c.geometry);
        EXPECT_EQ(w->isEnabled(), c.enabled);
        // Labels and buttons have no common base with a text() method, hence the two casts.
        // QAbstractButton covers both push buttons and the check box. A control of any other kind
        // would leave the text empty and fail.
        if (c.text) {
            QString text;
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
    EXPECT_EQ(form->Image1->pos(), QPoint(8, 8)) << "have " << str(form->Image1->pos());
    EXPECT_EQ(form->Panel1->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(form->Panel1->frameShape(), QFrame::Panel);
    EXPECT_EQ(form->Panel1->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(form->CheckBox1->isChecked());
}

TEST_F(WindowTest, TabOrderFollowsTheTable)
{
    auto form = makeForm();
    const std::vector<std::string> want = {"Edit1",   "Edit2",   "Edit5",     "Edit3",   "Edit4",
                                           "Button4", "Edit6",   "Memo1",     "Button1", "Button2",
                                           "CheckBox1", "Button3", "Button5"};
    std::vector<std::string> have;
    // The focus chain is a ring, so the walk can begin at any control and ends when it is back.
    // Disabled controls are part of the chain, which is why Edit1 can be the start and both it and
    // Edit6 are expected.
    QWidget *w = form->Edit1;
    do {
        // Drops what a user can't reach by Tab, such as the labels and the panel, and also the
        // inner widgets of the memo, whose parent is not the form.
        if (w->parentWidget() == form.get() && w->focusPolicy() != Qt::NoFocus)
            have.push_back(str(w->objectName()));
        // The count in the loop condition stops the walk after 50 entries, should the chain never
        // lead back to Edit1.
        w = w->nextInFocusChain();
    } while (w != form->Edit1 && have.size() < 50);
    EXPECT_EQ(have, want);
    EXPECT_TRUE(form->Memo1->tabChangesFocus()) << "Tab in the memo must move on, not type a tab";
}

TEST_F(WindowTest, EnterClicksTheFocusedButtonAndStartsALineInTheMemo)
{
    auto form = makeForm();
    form->show();
    // setFocus gives a control the real keyboard focus only in the active window, so the window is
    // made active by hand.
    QApplication::setActiveWindow(form.get());
    // Space clicks a Qt push button anyway. Enter does so only for default or auto-default
    // buttons, and outside a QDialog auto-default is off unless it is set, so the two Enter rows
    // test something the window must arrange itself.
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
        dialogs->openAnswers.push_back(std::nullopt);
        dialogs->saveAnswers.push_back(std::nullopt);
        dialogs->fontAnswers.push_back(std::nullopt);
    }
    for (QPushButton *button : {form->Button1, form->Button2, form->Button3, form->Button4, form->Button5}) {
        for (const auto &k : keys) {
            int clicks = 0;
            // A second connection beside the window's own. It holds a reference to the local
            // counter, so it must be cut before the counter goes out of scope at the end of this
            // round.
            const auto counting = QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
            button->setFocus();
            QTest::keyClick(button, k.key, k.modifiers);
            QObject::disconnect(counting);
            EXPECT_EQ(clicks, 1) << str(button->objectName()) << ", " << k.name;
        }
    }
    expectNoReports();
    // A leftover answer would mean that a click was counted but its command didn't run.
    EXPECT_TRUE(dialogs->openAnswers.empty() && dialogs->saveAnswers.empty() && dialogs->fontAnswers.empty())
        << "each dialog was shown once a key";

    // The default text is removed first, so that the memo holds only what is typed here. Two
    // Enters between "ab" and "c" leave one empty line between them.
    form->Memo1->setPlainText(QString());
    form->Memo1->setFocus();
    QTest::keyClicks(form->Memo1, QStringLiteral("ab"));
    QTest::keyClick(form->Memo1, Qt::Key_Return);
    QTest::keyClick(form->Memo1, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClicks(form->Memo1, QStringLiteral("c"));
    EXPECT_EQ(str(form->Memo1->toPlainText()), "ab\n\nc") << "Enter in the memo starts a new line";
}

TEST_F(WindowTest, WindowIsAFixedSizeCaptionedFormWithTheSongFont)
{
    auto form = makeForm();
    EXPECT_EQ(str(form->windowTitle()), "Vellora By QENTO");
    // Equal minimum and maximum sizes are what keeps the user from resizing the window; the size
    // alone would not.
    EXPECT_EQ(form->size(), QSize(689, 378));
    EXPECT_EQ(form->minimumSize(), QSize(689, 378));
    EXPECT_EQ(form->maximumSize(), QSize(689, 378));
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);

    // The family is looked up by the same function the program has for face names, so the test
    // holds whether or not the machine has the named font or uses a substitute.
    const QFont want = platform::qtFontForFace(CardDefaults::kFontName, 12);
    // The size is set in pixels, so the fixed control geometry fits the text at any dots-per-inch
    // setting.
    EXPECT_EQ(form->font().pixelSize(), 12);
    EXPECT_EQ(str(form->font().family()), str(want.family()));
    EXPECT_EQ(form->Edit2->font().pixelSize(), 12) << "controls use the window font";

    EXPECT_EQ(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button))
        << "the background is the button-face colour";
}

TEST_F(WindowTest, FormCreateFillsTheDefaults)
{
    auto form = makeForm();
    // The double slash is part of the visible text and returns in error messages, so it is
    // compared as it stands.
    EXPECT_EQ(str(form->Edit1->text()), str(folder.path()) + "//Face.bmp");
    EXPECT_EQ(str(form->Edit2->text()), "400");
    EXPECT_EQ(str(form->Edit5->text()), "300");
    EXPECT_EQ(str(form->Edit3->text()), "QENTO");
    EXPECT_EQ(str(form->Edit4->text()), "人生总是起起伏伏，曲曲折折，但是未来终究是好的！");
    EXPECT_EQ(str(form->Edit6->text()), "宋体");
    // The memo ends with a line break, so its last line is empty. In the card's content the breaks
    // are CR LF, which the check of memoTextToContent covers.
    EXPECT_EQ(str(form->Memo1->toPlainText()),
              std::string(CardDefaults::kContentLine1) + "\n" + CardDefaults::kContentLine2 + "\n");
    EXPECT_EQ(str(memoTextToContent(form->Memo1->toPlainText())), CardDefaults::kContent);
    EXPECT_EQ(form->Edit4->cursorPosition(), 0) << "the long signature is shown from its start";
    EXPECT_FALSE(form->Dragging);
}

TEST(MemoText, LinesAreJoinedByCrLf)
{
    // A lone line feed gains a carriage return. A pair that is already there stays as it is and
    // doesn't become CR CR LF. A line break at the end is kept, and nothing is added where there
    // was none.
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
        EXPECT_EQ(str(memoTextToContent(QString::fromUtf8(c.plain))), c.content) << "memo \"" << c.plain << "\"";
}

// ---------------------------------------------------------------------------
// Start-up and the draw command

TEST_F(WindowTest, StartUpDrawsTheDefaultCard)
{
    auto form = makeForm(true);
    expectNoReports();

    // No time is passed here, unlike in the pixel ratio tests, so the date line may differ from
    // the window's. That is why the comparison leaves the date out.
    const platform::Bitmap want = BuildPicMessage(CardDefaults::message(str(facePath())), true);

    const QImage &have = form->card();
    ASSERT_FALSE(have.isNull());
    std::string where;
    EXPECT_TRUE(sameCardButDate(have, want.image(), &where)) << "preview differs from the default card at " << where;
    EXPECT_EQ(form->Image1->geometry(), QRect(QPoint(8, 8), want.image().size()))
        << "have " << str(form->Image1->geometry());
}

TEST_F(WindowTest, StartUpWithoutFaceReportsAndLeavesThePreviewEmpty)
{
    auto form = makeForm(false);
    const QString path = folder.path() + QStringLiteral("//Face.bmp");
    // The file name is the text of Edit1, with both slashes. The full stop at the end comes from
    // the rule for reports, since the system's message ends in a letter.
    expectOneReport(QStringLiteral("Cannot open file \"%1\". No such file or directory.").arg(path));
    EXPECT_TRUE(form->Image1->picture().isNull());
    // The control's size before any picture was set; a failed first draw must not shrink it to
    // nothing.
    EXPECT_EQ(form->Image1->geometry(), QRect(8, 8, 369, 313)) << "have " << str(form->Image1->geometry());
    EXPECT_EQ(str(form->Edit2->text()), "400") << "the defaults are filled before the draw";
}

TEST_F(WindowTest, SizeTextsAreConvertedHeightFirst)
{
    auto form = makeForm();
    // Leading blanks, a plus sign and the hexadecimal prefixes 0x, X and $ are taken, but a
    // trailing blank is an error. $12C is 1*256 + 2*16 + 12 = 300 and 0x190 is 256 + 144 = 400.
    // The decimal 2147483648 is one above the 32-bit maximum and fails, while $FFFFFFFF is read as
    // the bit pattern of -1. With "abc" and "def" both wrong, only the height is reported, and
    // auto-fit doesn't skip the conversion.
    const struct {
        const char *width;
        const char *height;
        bool autoFit;
        QSize card;         // the card drawn, when no error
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
        form->Edit2->setText(QString::fromUtf8(c.width));
        form->Edit5->setText(QString::fromUtf8(c.height));
        form->CheckBox1->setChecked(c.autoFit);
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        if (c.error) {
            expectOneReport(QString::fromUtf8(c.error));
        } else {
            expectNoReports();
            // expectNoReports doesn't clear the list, so a case that failed would otherwise spoil
            // the count of the next one.
            reports.clear();
            // With auto-fit the size follows from the content and the fonts, so only the lack of
            // an error is checked.
            if (!c.autoFit) {
                EXPECT_EQ(form->card().size(), c.card);
            }
        }
    }
}

TEST_F(WindowTest, AFailedDrawKeepsThePreviousPreview)
{
    auto form = makeForm();
    // A shallow copy that shares the pixels, so it keeps the cache key of the picture shown. The
    // key identifies the image data: a redraw with equal pixels would get another key and fail
    // below, which a comparison of pixels would miss.
    const QImage before = form->Image1->picture();
    const QRect geometry = form->Image1->geometry();
    ASSERT_FALSE(before.isNull());

    form->Edit2->setText(QStringLiteral("wide"));
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    expectOneReport(QStringLiteral("'wide' is not a valid integer value."));
    EXPECT_EQ(form->Image1->picture().cacheKey(), before.cacheKey());

    // The numbers are valid again, so this draw gets past the conversion and fails later, at
    // reading the avatar. Both points of failure must come before the preview is touched.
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
    form->CheckBox1->setChecked(false);
    // The rows build on each other. The two empty draws expect 700 by 500 because that was the
    // last size with a picture in it, so changing the order changes what is expected.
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
        EXPECT_EQ(form->Image1->picture().isNull(), d.empty);
    }
}

TEST(PreviewImageTest, PaintsThePictureUnscaledFromItsTopLeft)
{
    PreviewImage image;
    image.move(3, 4);
    image.setPicture(avatarFixture());
    EXPECT_EQ(image.geometry(), QRect(3, 4, 20, 20));
    // On a device of one pixel a pixel, whatever the screen's ratio.
    QImage shown(20, 20, QImage::Format_RGB32);
    // Black occurs nowhere in the fixture, so a pixel the control didn't paint shows up as a
    // difference.
    shown.fill(Qt::black);
    image.render(&shown);
    EXPECT_EQ(shown, avatarFixture()) << "the control must show its picture pixel for pixel";

    // The null image drops the picture but leaves the geometry, so the control doesn't collapse to
    // zero when a card is empty.
    image.setPicture(QImage());
    EXPECT_EQ(image.size(), QSize(20, 20)) << "an empty picture keeps the size";
}

TEST(PreviewImageTest, ScaledUpItRepeatsPixelsWithoutBlending)
{
    PreviewImage image;
    image.setPicture(avatarFixture());
    // A device at twice the density, as where the toolkit scales the window.
    QImage device(40, 40, QImage::Format_RGB32);
    // At a ratio of 2 the 40 by 40 device pixels cover 20 by 20 logical ones, which is exactly the
    // control.
    device.setDevicePixelRatio(2);
    device.fill(Qt::black);
    image.render(&device);
    const QImage want = avatarFixture();
    // Each source pixel must fill a block of two by two: device pixels 0 and 1 come from column 0,
    // and 38 and 39 from column 19. Smooth scaling would mix red and green along the edge between
    // columns 9 and 10.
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

TEST_F(WindowTest, PreviewIsTheCardDrawnAtTheScreensPixelRatio)
{
    auto form = makeForm();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // The control announces its pixel ratio from the event loop after a paint and not during it,
    // so the redraw at that ratio happens only when pending events are run.
    QCoreApplication::processEvents();
    const qreal ratio = form->Image1->devicePixelRatioF();
    // Unset in an ordinary run, where any ratio will do. Where it is set, a screen that ignored
    // the scale factor stops the test, because it would otherwise pass without testing that ratio.
    // 1.5 and 2 are exact as doubles, so they can be compared with ==.
    if (const QByteArray expected = qgetenv("VELLORA_EXPECT_PIXEL_RATIO"); !expected.isEmpty()) {
        ASSERT_EQ(ratio, expected.toDouble()) << "the screen is not at the ratio this run is for";
    }

    // Both cards use the fixture's time, as the window did, so whole images can be compared, date
    // line included.
    const QImage one = BuildPicMessage(fieldsCard(*form), true, shownTime).image();
    const QImage sharp = BuildPicMessage(fieldsCard(*form), true, shownTime, ratio).image();
    // Two images are kept apart: card() is always at scale 1 and is what leaves the program, while
    // the picture in Image1 follows the screen.
    EXPECT_EQ(form->card(), one) << "Save and Copy take the card at scale 1";
    const QImage &preview = form->Image1->picture();
    EXPECT_EQ(preview.devicePixelRatio(), ratio);
    EXPECT_EQ(preview.convertToFormat(QImage::Format_RGB32), sharp) << "the preview is the card at "
                                                                    << ratio;
    EXPECT_EQ(form->Image1->size(), one.size())
        << "the preview takes the card's size in logical pixels: have "
        << sizeText(form->Image1->size()) << ", want " << sizeText(one.size());

    // What reaches the screen: the control's own pixels at its ratio.
    const QPixmap shown = form->Image1->grab();
    EXPECT_EQ(shown.devicePixelRatio(), ratio);
    // The size is asserted first: a grab at the wrong density would otherwise fail only as unequal
    // images, without saying why.
    const QImage device = shown.toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(device.size(), sharp.size()) << "have " << sizeText(device.size());
    EXPECT_EQ(device, sharp) << "the screen's pixels are the card's pixels at " << ratio;

    // A save writes the card at scale 1 with the time the preview shows.
    const QString chosen = folder.path() + QStringLiteral("/saved.bmp");
    dialogs->saveAnswers = {chosen};
    form->Button3Click();
    EXPECT_EQ(platform::readBmpFile(chosen).convertToFormat(QImage::Format_RGB32), one);
    expectNoReports();
}

// When the window reaches a screen of another ratio, the preview is drawn
// again from what was drawn (not from fields edited since), at the same time
// and the same logical size; Save and Copy keep the card as drawn.
TEST_F(WindowTest, AnotherRatioDrawsThePreviewAgain)
{
    auto form = makeForm();
    const TPicMSG drawn = fieldsCard(*form);
    const QImage one = form->card();
    // The redraws below must not pick this text up. They work from the message kept at the last
    // draw, not from the fields.
    form->Edit3->setText(QStringLiteral("typed after the draw"));
    for (const qreal ratio : {2.0, 1.5, 3.0, 1.0, 1.25}) {
        // The signal is emitted by hand in place of moving the window to another screen. The
        // ratios go up and down and include 1.0, so a redraw can't depend on the ratio only
        // growing.
        emit form->Image1->devicePixelRatioChanged(ratio);
        const QImage &preview = form->Image1->picture();
        EXPECT_EQ(preview.devicePixelRatio(), ratio);
        EXPECT_EQ(preview.convertToFormat(QImage::Format_RGB32),
                  BuildPicMessage(drawn, true, shownTime, ratio).image())
            << "at ratio " << ratio;
        EXPECT_EQ(form->Image1->size(), one.size()) << "at ratio " << ratio << ": have "
                                                    << sizeText(form->Image1->size());
        // An equal cache key shows that the scale 1 card wasn't even rebuilt, let alone rescaled
        // from the preview.
        EXPECT_EQ(form->card().cacheKey(), one.cacheKey()) << "the card itself stays";
    }
    // A ratio beyond 4 draws at 4, for the toolkit to scale the rest.
    emit form->Image1->devicePixelRatioChanged(6.0);
    EXPECT_EQ(form->Image1->picture().devicePixelRatio(), 4.0);

    // An avatar gone since the draw: the preview falls back to the card as
    // drawn, and nothing is reported for a mere move of the window.
    ASSERT_TRUE(QFile::remove(facePath()));
    emit form->Image1->devicePixelRatioChanged(2.0);
    // The redraw has to read the avatar again and fails. The preview then shares the image data of
    // the scale 1 card, which is in memory and needs no file.
    EXPECT_EQ(form->Image1->picture().cacheKey(), one.cacheKey());
    EXPECT_EQ(form->Image1->size(), one.size());
    expectNoReports();
}

TEST(PreviewImageTest, TellsOfEachNewPixelRatioOnceFromThePaint)
{
    PreviewImage image;
    image.setPicture(avatarFixture());
    QSignalSpy spy(&image, &PreviewImage::devicePixelRatioChanged);
    // grab() makes the control paint itself without a window on screen. That paint is where the
    // ratio is noticed.
    image.grab();
    EXPECT_EQ(spy.count(), 0) << "sent from the event loop, not from within the paint";
    QCoreApplication::processEvents();
    // Asserted, because the next line reads the first recorded signal.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toReal(), image.devicePixelRatioF());
    image.grab();
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1) << "nothing for a paint at the same ratio";
}

TEST(PreviewImageTest, APictureForTwiceTheDensityTakesHalfItsPixels)
{
    // The logical size is pixels divided by ratio, rounded to the nearest whole number: 41 / 2 =
    // 20.5 gives 21 and 30 / 2 gives 15. Below, 602 / 1.5 = 401.33 gives 401 and 450 / 1.5 gives
    // 300.
    PreviewImage image;
    QImage sharp(41, 30, QImage::Format_RGB32);
    sharp.fill(Qt::red);
    sharp.setDevicePixelRatio(2);
    image.setPicture(sharp);
    EXPECT_EQ(image.size(), QSize(21, 15)) << "41 / 2 is rounded";
    QImage fractional(602, 450, QImage::Format_RGB32);
    fractional.setDevicePixelRatio(1.5);
    image.setPicture(fractional);
    EXPECT_EQ(image.size(), QSize(401, 300));
}

// ---------------------------------------------------------------------------
// Avatar and font commands

TEST_F(WindowTest, AvatarCommandChangesOnlyItsTextBox)
{
    auto form = makeForm();
    const qint64 preview = form->Image1->picture().cacheKey();

    const QString typed = folder.path() + QStringLiteral("/does-not-exist.bmp");
    // The first click gets a name, the second a cancel. The named file doesn't exist, which also
    // shows that this command doesn't read it.
    dialogs->openAnswers = {typed, std::nullopt};
    form->Button1Click();
    EXPECT_EQ(str(form->Edit1->text()), str(typed)) << "a typed name is taken even if missing";
    form->Button1Click();
    EXPECT_EQ(str(form->Edit1->text()), str(typed)) << "cancel changes nothing";

    ASSERT_EQ(dialogs->openRequests.size(), 2u);
    const QList<platform::FileFilter> filters = {
        {QStringLiteral("BMP 图片"), {QStringLiteral("*.BMP")}},
        {QStringLiteral("所有图片"),
         {QStringLiteral("*.BMP"), QStringLiteral("*.PNG"), QStringLiteral("*.JPG"), QStringLiteral("*.JPEG"),
          QStringLiteral("*.GIF"), QStringLiteral("*.WEBP"), QStringLiteral("*.TIF"), QStringLiteral("*.TIFF"),
          QStringLiteral("*.ICO"), QStringLiteral("*.HEIC"), QStringLiteral("*.HEIF"), QStringLiteral("*.AVIF"),
          QStringLiteral("*.JXL")}},
    };
    for (const platform::FileDialogRequest &r : dialogs->openRequests) {
        EXPECT_EQ(str(r.folder), str(folder.path()));
        EXPECT_EQ(r.filters, filters) << "BMP first, then every readable picture";
    }
    // The first request offers no name although Edit1 already holds the default path; only a name
    // chosen earlier is offered.
    EXPECT_EQ(str(dialogs->openRequests[0].fileName), "");
    EXPECT_EQ(str(dialogs->openRequests[1].fileName), str(typed)) << "the last name is offered again";
    EXPECT_EQ(form->Image1->picture().cacheKey(), preview) << "no redraw";
    expectNoReports();
}

// A drag over `target` carrying `urls` (and their text, as file managers
// give it); returns whether the drag is taken, after dropping it when it is.
bool dragAndDrop(QWidget *target, const QList<QUrl> &urls)
{
    // Both events keep a pointer to this object, so it has to outlive them.
    QMimeData data;
    data.setUrls(urls);
    QStringList text;
    for (const QUrl &url : urls)
        text.append(url.toString());
    data.setText(text.join(QLatin1Char('\n')));
    // The events are sent straight to `target`, so this position doesn't decide which widget
    // receives them.
    const QPoint at(20, 300);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // Qt gives no drop to a widget that refused the drag, so the helper doesn't send one either.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

TEST_F(WindowTest, DroppedPictureFileBecomesTheAvatarPath)
{
    auto form = makeForm();
    const qint64 preview = form->Image1->picture().cacheKey();
    const QString before = form->Edit1->text();
    const QString photo = folder.filePath(QStringLiteral("我的 photo.png"));
    // Creates an empty file that is closed at once. It only has to exist as a regular file, since
    // a drop doesn't draw and so never reads a picture from it.
    QFile(photo).open(QIODevice::WriteOnly);

    // The same file given twice is refused by its count alone, as each of the two would be
    // accepted by itself. The folder exists, so it is refused for being a folder and not for being
    // missing.
    const struct {
        const char *name;
        QList<QUrl> urls;
    } refused[] = {
        {"a web address", {QUrl(QStringLiteral("https://example.org/face.png"))}},
        {"a folder", {QUrl::fromLocalFile(folder.path())}},
        {"two files", {QUrl::fromLocalFile(photo), QUrl::fromLocalFile(photo)}},
        {"no file", {}},
    };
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
    // The drag carries text as well, which these fields would insert by default. Their contents
    // are kept to show that the file went to Edit1 and nowhere else.
    const QString nick = form->Edit2->text();
    const QString memo = form->Memo1->toPlainText();
    // The viewport is the target because a scrolling text widget receives its mouse and drop
    // events there.
    EXPECT_TRUE(dragAndDrop(form->Memo1->viewport(), {QUrl::fromLocalFile(other)}));
    EXPECT_EQ(str(form->Edit1->text()), str(other)) << "dropped on the memo";
    EXPECT_TRUE(dragAndDrop(form->Edit2, {QUrl::fromLocalFile(photo)}));
    EXPECT_EQ(str(form->Edit1->text()), str(photo)) << "dropped on the nickname";
    EXPECT_EQ(str(form->Edit2->text()), str(nick));
    EXPECT_EQ(str(form->Memo1->toPlainText()), str(memo));

    dialogs->openAnswers = {std::nullopt};
    form->Button1Click();
    ASSERT_EQ(dialogs->openRequests.size(), 1u);
    EXPECT_EQ(str(dialogs->openRequests[0].fileName), str(photo)) << "the dialog offers the dropped file";
    expectNoReports();
}

TEST_F(WindowTest, FontCommandStartsFromItsOwnFontAndSetsOnlyTheFace)
{
    auto form = makeForm();
    const qint64 preview = form->Image1->picture().cacheKey();
    // Size and weight differ from the dialog's starting font on purpose. Only the family name may
    // reach Edit6.
    QFont chosen(QStringLiteral("DejaVu Sans"));
    chosen.setPointSize(20);
    chosen.setBold(true);
    dialogs->fontAnswers = {chosen, std::nullopt};

    form->Button4Click();
    EXPECT_EQ(str(form->Edit6->text()), "DejaVu Sans");
    form->Button4Click();
    EXPECT_EQ(str(form->Edit6->text()), "DejaVu Sans") << "cancel changes nothing";

    ASSERT_EQ(dialogs->fontRequests.size(), 2u);
    // The first request shows the command's own starting font, which is neither the window's font
    // nor the face named in Edit6. After a choice the chosen font takes its place, and a cancel
    // doesn't reset it.
    EXPECT_EQ(str(dialogs->fontRequests[0].family()), "MS Sans Serif");
    EXPECT_EQ(dialogs->fontRequests[0].pixelSize(), 11);
    EXPECT_EQ(str(dialogs->fontRequests[1].family()), "DejaVu Sans") << "starts from the last choice";
    EXPECT_EQ(form->Image1->picture().cacheKey(), preview) << "no redraw";
}

TEST(FileDialogPatterns, EveryLetterCaseIsListed)
{
    const QStringList variants = platform::caseVariants(QStringLiteral("*.BMP"));
    // Three letters with two cases each give 2 * 2 * 2 = 8 patterns; the star and the dot have no
    // case. All of them are needed where file names are matched by exact case.
    EXPECT_EQ(variants.size(), 8);
    for (const char *name : {"*.bmp", "*.BMP", "*.Bmp", "*.bMp", "*.bmP"})
        EXPECT_TRUE(variants.contains(QLatin1String(name))) << "missing " << name;
}

// ---------------------------------------------------------------------------
// Saving

TEST(SaveName, TheFiltersExtensionIsAppendedUnlessAlreadyThere)
{
    using platform::ImageFileFormat;
    // Only the end of the name counts, without regard to case, and a match is kept as typed. The
    // extension of another format isn't replaced: "a.png" saved as BMP becomes "a.png.bmp". An
    // extension on a folder, as in "/tmp/dir.bmp/card", doesn't count.
    const struct {
        const char *chosen;
        ImageFileFormat format;
        const char *written;
    } cases[] = {
        {"a", ImageFileFormat::Bmp, "a.bmp"},
        {"a.bmp", ImageFileFormat::Bmp, "a.bmp"},
        {"a.BMP", ImageFileFormat::Bmp, "a.BMP"},
        {"a.Bmp", ImageFileFormat::Bmp, "a.Bmp"},
        {"a.png", ImageFileFormat::Bmp, "a.png.bmp"},
        {"a.bmp.txt", ImageFileFormat::Bmp, "a.bmp.txt.bmp"},
        {"/tmp/dir.bmp/card", ImageFileFormat::Bmp, "/tmp/dir.bmp/card.bmp"},
        {"a", ImageFileFormat::Png, "a.png"},
        {"a.png", ImageFileFormat::Png, "a.png"},
        {"a.PNG", ImageFileFormat::Png, "a.PNG"},
        {"a.pNg", ImageFileFormat::Png, "a.pNg"},
        {"a.bmp", ImageFileFormat::Png, "a.bmp.png"},
        {"/tmp/dir.png/card", ImageFileFormat::Png, "/tmp/dir.png/card.png"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(TForm1::savedFileName(QLatin1String(c.chosen), c.format)), c.written)
            << "chosen \"" << c.chosen << "\"";
}

// The PNG filter, second in the list, writes PNG under a ".png" name and is
// selected again the next time.
TEST_F(WindowTest, SaveWithThePngFilterWritesAPng)
{
    auto form = makeForm();
    const QString chosen = folder.path() + QStringLiteral("/card");
    // Filter indexes start at 0, so 1 is the PNG entry of the list checked below.
    dialogs->saveAnswers = {platform::FileDialogAnswer(chosen, 1)};
    form->Button3Click();
    expectNoReports();
    ASSERT_EQ(dialogs->saveRequests.size(), 1u);
    const QList<platform::FileFilter> filters = {
        {QStringLiteral("BMP 图片"), {QStringLiteral("*.BMP")}},
        {QStringLiteral("PNG 图片"), {QStringLiteral("*.PNG")}},
    };
    EXPECT_EQ(dialogs->saveRequests[0].filters, filters) << "BMP first, then PNG";
    EXPECT_EQ(dialogs->saveRequests[0].filterIndex, 0) << "BMP is selected at first";

    const QByteArray bytes = readAll(chosen + QStringLiteral(".png"));
    // The eight-byte PNG signature. The content is checked as well as the name, since a BMP under
    // a ".png" name would pass a check of the name alone.
    EXPECT_TRUE(bytes.startsWith("\x89PNG\r\n\x1a\n")) << "have " << bytes.left(8).toHex().toStdString();
    QImage back;
    ASSERT_TRUE(back.loadFromData(bytes, "PNG"));
    // PNG is lossless, so the pixels read back must be equal and not merely close.
    EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), form->card());
    EXPECT_FALSE(QFile::exists(chosen)) << "nothing under the bare name";

    // The PNG filter is offered again; BMP chosen then writes BMP.
    dialogs->saveAnswers = {platform::FileDialogAnswer(chosen + QStringLiteral(".PNG"), 1),
                            platform::FileDialogAnswer(chosen, 0)};
    form->Button3Click();
    EXPECT_TRUE(readAll(chosen + QStringLiteral(".PNG")).startsWith("\x89PNG"));
    form->Button3Click();
    EXPECT_TRUE(readAll(chosen + QStringLiteral(".bmp")).startsWith("BM"));
    ASSERT_EQ(dialogs->saveRequests.size(), 3u);
    EXPECT_EQ(dialogs->saveRequests[1].filterIndex, 1) << "the PNG filter is selected again";
    // Still 1, because a request is made before its answer: BMP was chosen in this very dialog and
    // could be offered only in the next one.
    EXPECT_EQ(dialogs->saveRequests[2].filterIndex, 1);
    expectNoReports();
}

TEST_F(WindowTest, SaveWritesExactlyThePreviewedCard)
{
    auto form = makeForm();
    const QImage &preview = form->card();
    ASSERT_FALSE(preview.isNull());
    const QString chosen = folder.path() + QStringLiteral("/card.bmp");
    dialogs->saveAnswers = {chosen};
    form->Button3Click();
    expectNoReports();

    EXPECT_FALSE(QFile::exists(chosen + QStringLiteral(".bmp")));
    const QByteArray bytes = readAll(chosen);
    // A BMP starts with 14 bytes of file header and 40 of picture header. Four bytes a pixel need
    // no padding at the end of a row, so a card of 400 by 300 would take 54 + 480000 = 480054
    // bytes. The factor qint64 keeps the product from overflowing an int.
    EXPECT_EQ(bytes.size(), 54 + 4 * qint64(preview.width()) * preview.height());
    const QImage back = platform::readBmpFile(chosen);
    EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), preview.convertToFormat(QImage::Format_RGB32));
    EXPECT_TRUE(dialogs->questions.empty()) << "no question for a new file";
}

TEST_F(WindowTest, SaveAsksBeforeReplacingAFile)
{
    auto form = makeForm();
    const QString chosen = folder.path() + QStringLiteral("/old");
    // The existing file has the name with the extension, while the user picks the one without. The
    // window has to look for the completed name, or it would replace this file without asking.
    const QString target = chosen + QStringLiteral(".bmp");
    const QByteArray old = "an older file the user keeps";
    writeAll(target, old);

    dialogs->saveAnswers = {chosen};
    dialogs->confirmAnswers = {false};
    form->Button3Click();
    EXPECT_EQ(readAll(target), old) << "\"no\" keeps the old file byte for byte";
    ASSERT_EQ(dialogs->questions.size(), 1u);
    // The question names the file that would be replaced and not the shorter name that was picked.
    EXPECT_TRUE(dialogs->questions[0].contains(target)) << "have question " << str(dialogs->questions[0]);

    dialogs->saveAnswers = {chosen};
    dialogs->confirmAnswers = {true};
    form->Button3Click();
    EXPECT_EQ(platform::readBmpFile(target).size(), form->card().size()) << "\"yes\" replaces";
    // The name is offered again as it was chosen, without the extension, even though the first
    // save ended with a "no".
    EXPECT_EQ(str(dialogs->saveRequests[1].fileName), str(chosen)) << "the last name is offered again";
    expectNoReports();
}

// Names that are not UTF-8 come from the dialogs as text with U+FFFD for
// the bytes it cannot show; the files are still found and written by their
// real bytes.
TEST_F(WindowTest, NamesThatAreNotUtf8AreOpenedAndSavedByTheirBytes)
{
    // Byte E9 followed by a slash, a dot or the end is not valid UTF-8. These paths stay in
    // std::string and go to system calls, because a QString can't hold such a byte and give it
    // back.
    const std::string shut = QFile::encodeName(folder.path()).toStdString() + "/caf\xE9";
    ASSERT_EQ(::mkdir(shut.c_str(), 0755), 0);
    const std::string avatar = shut + "/face\xE9.bmp";
    platform::writeImageFile(avatar, avatarFixture(), platform::ImageFileFormat::Bmp);
    const std::string old = shut + "/old\xE9.bmp";
    platform::writeImageFile(old, avatarFixture(), platform::ImageFileFormat::Bmp);
    // Makes the lossy text that a dialog would hand over for these bytes.
    const auto shown = [](const std::string &bytes) { return QFile::decodeName(bytes.c_str()); };
    // Where file names are decoded in some other way the text would be lossless, and the test
    // would prove nothing; it stops instead.
    ASSERT_TRUE(shown(avatar).contains(QChar(0xFFFD))) << "the name must not read as UTF-8";

    auto form = makeForm();
    dialogs->openAnswers = {shown(avatar)};
    form->Button1Click();
    // The draw has to open the avatar from the lossy text in Edit1; a plain conversion back to
    // bytes would name a file that doesn't exist.
    form->Button2Click();
    expectNoReports();

    // A new name in that folder, and the existing file chosen there.
    dialogs->saveAnswers = {shown(shut + "/new"), shown(old)};
    dialogs->confirmAnswers = {true};
    form->Button3Click();
    form->Button3Click();
    expectNoReports();
    EXPECT_EQ(dialogs->questions.size(), 1u) << "the existing file is asked about";
    const QImage preview = form->card().convertToFormat(QImage::Format_RGB32);
    // These paths are given as bytes, so the check doesn't rely on the name lookup it is testing.
    EXPECT_EQ(platform::readBmpFile(shut + "/new.bmp"), preview);
    EXPECT_EQ(platform::readBmpFile(old), preview);
    // Listed, and removed, by bytes: the toolkit's text of the folder's name
    // would reach another folder.
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(shut.c_str())) {
        // Skips names that start with a dot, which include the entries for the folder itself and
        // its parent.
        while (const dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    EXPECT_EQ(names.size(), 3u) << "face, old and new, nothing else";
    // rmdir removes only an empty folder, so the files go first.
    for (const std::string &name : names)
        ::unlink((shut + "/" + name).c_str());
    ::rmdir(shut.c_str());
}

TEST_F(WindowTest, SaveFailuresAreReported)
{
    auto form = makeForm();
    // A folder that does not exist cannot be written, whoever runs the test.
    const QString unreachable = folder.path() + QStringLiteral("/no-such-folder/card.bmp");
    // The name already ends in ".bmp", so the path in the message is the chosen one, unchanged.
    dialogs->saveAnswers = {unreachable};
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    expectOneReport(QStringLiteral("Cannot create file \"%1\". No such file or directory.").arg(unreachable));

    // A file size limit makes the write fail part way, as a full disk would.
    const QString target = folder.path() + QStringLiteral("/full.bmp");
    const QByteArray old = "the file before the failed save";
    writeAll(target, old);
    dialogs->saveAnswers = {target};
    dialogs->confirmAnswers = {true};
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    rlimit small = saved;
    // After the 54 header bytes this leaves room for about 1010 pixels of four bytes, so the write
    // of a larger card starts well and then fails.
    small.rlim_cur = 4096;
    // By default SIGXFSZ ends the process when the limit is hit. Once it is ignored, the write
    // returns an error instead, and that error is what the test is about.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    // Lifted before any check, because the limit holds for the whole process and for every file it
    // writes, logs included.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    expectOneReport(QStringLiteral("Stream write error."));
    // The old bytes can survive only if the new ones aren't written over them directly.
    EXPECT_EQ(readAll(target), old) << "a failed save leaves the old file whole";
}

// ---------------------------------------------------------------------------
// Clipboard

TEST_F(WindowTest, CopyPutsTheCardOnTheClipboard)
{
    auto form = makeForm();
    // Puts something else there first, so the image found later can't be left over from an earlier
    // test.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(form->Button5, Qt::LeftButton);
    expectNoReports();
    const QImage want = form->card().convertToFormat(QImage::Format_RGB32);
    const QImage have = QGuiApplication::clipboard()->image();
    EXPECT_EQ(have.convertToFormat(QImage::Format_RGB32), want);

    // What other programs paste: exactly PNG and the program's own BMP.
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    // The list is compared in order, since programs that paste may take the first format they
    // know. An extra format added by the toolkit would fail here as well.
    EXPECT_EQ(data->formats(), (QStringList{QStringLiteral("image/png"), QStringLiteral("image/bmp")}));
    EXPECT_EQ(QImage::fromData(data->data(QStringLiteral("image/png")), "PNG").convertToFormat(QImage::Format_RGB32),
              want);
    // Compared byte for byte, so the BMP must come from the program's own encoder and not from the
    // toolkit's.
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
    // Starts out with content, so that the emptiness checked below has to come from the call.
    QByteArray bmp("not asked for");
    EXPECT_NO_THROW(bmp = data->data(QStringLiteral("image/bmp")));
    EXPECT_TRUE(bmp.isEmpty());
    // Clears the clipboard, which later tests share.
    QGuiApplication::clipboard()->clear();
}

TEST_F(WindowTest, AnEmptyPictureIsNeitherSavedNorCopied)
{
    auto form = makeForm();
    form->CheckBox1->setChecked(false);
    // With auto-fit off, a width of 0 gives an empty card. This counts as a successful draw, so
    // nothing is reported until a command needs the picture.
    form->Edit2->setText(QStringLiteral("0"));
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    expectNoReports();
    ASSERT_TRUE(form->Image1->picture().isNull());

    QTest::mouseClick(form->Button3, Qt::LeftButton);
    expectOneReport(QStringLiteral("预览图片为空，无法保存."));
    // The check for an empty picture comes before the dialog, so the user isn't asked for a name
    // that can't be used.
    EXPECT_TRUE(dialogs->saveRequests.empty()) << "no name is asked for";
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("Face.bmp")})
        << "nothing is written";

    // A text is placed on the clipboard first, to show that the refusal comes before the clipboard
    // is cleared or claimed.
    QGuiApplication::clipboard()->setText(QStringLiteral("the user's text"));
    QTest::mouseClick(form->Button5, Qt::LeftButton);
    expectOneReport(QStringLiteral("预览图片为空，无法复制到剪切板."));
    EXPECT_EQ(str(QGuiApplication::clipboard()->text()), "the user's text") << "the clipboard is untouched";
}

// ---------------------------------------------------------------------------
// Dragging the preview

TEST(Reach, AStripOfTheImageStaysInsideTheVisibleArea)
{
    // Covers x 1 to 446 and y 1 to 327, so the first column outside on the right is 447 and the
    // first row outside below is 328.
    const QRect visible(1, 1, 446, 327);
    // At least 16 columns and rows stay visible, or the whole image where it is smaller. On the
    // left the limit for a width of 400 is 1 + 16 - 400 = -383; on the right it is 447 - 16 = 431
    // and below 328 - 16 = 312. For an image of 10 by 6 the far limits are 447 - 10 = 437 and 328
    // - 6 = 322. Each axis is limited by itself.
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
        const QPoint have = keepWithinReach(c.image, visible);
        EXPECT_EQ(have, c.want) << "image " << str(c.image) << ": have " << str(have) << ", want "
                                << str(c.want);
    }
}

// Runs the drag once for each mouse button in the list below, on top of the usual window fixture.
class DragTest : public WindowTest, public testing::WithParamInterface<Qt::MouseButton> {};

TEST_P(DragTest, TheSameSpotStaysUnderThePointerAndAnyReleaseEndsTheDrag)
{
    const Qt::MouseButton button = GetParam();
    auto form = makeForm();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // The mouse events go to the native window and not to the control, so Qt's own routing is
    // tested too, including its capture of the mouse by the widget that was pressed.
    QWindow *window = form->windowHandle();
    // The image's corner in window coordinates. The press is 30 right and 20 down from it, which
    // is what DragStartX and DragStartY must hold in the image's own coordinates.
    const QPoint origin = form->Image1->mapTo(form.get(), QPoint(0, 0));
    const QPoint start = origin + QPoint(30, 20);

    QTest::mousePress(window, button, {}, start);
    EXPECT_TRUE(form->Dragging);
    EXPECT_EQ(QPoint(form->DragStartX, form->DragStartY), QPoint(30, 20));
    QTest::mouseMove(window, start + QPoint(25, 17));
    EXPECT_EQ(form->Image1->pos(), QPoint(8 + 25, 8 + 17)) << "have " << str(form->Image1->pos());
    // Offsets count from the press and not from the last move: -40 and 5 from a start at 8, 8 give
    // -32, 13. Errors from single steps can't add up.
    QTest::mouseMove(window, start + QPoint(-40, 5));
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

// The last argument gives the runs readable names. gtest requires them to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Buttons, DragTest,
                         testing::Values(Qt::LeftButton, Qt::RightButton, Qt::MiddleButton),
                         [](const testing::TestParamInfo<Qt::MouseButton> &param) {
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
    // For a narrower card the rule would keep all of it visible, and the sums with 16 below would
    // not hold.
    ASSERT_GT(card.width(), 16);
    const QRect visible = form->Panel1->contentsRect();

    // The handlers are called directly with positions in the image's coordinates, so the distances
    // can be far beyond any real window.
    form->Image1MouseDown(Qt::LeftButton, 10, 10);
    form->Image1MouseMove(10 - 5000, 10 - 5000);
    // QRect::right() is the last column inside, hence the + 1. With the visible area starting at
    // column 1, the image's edge ends up at 17, which leaves columns 1 to 16 covered.
    EXPECT_EQ(form->Image1->geometry().right() + 1, visible.left() + 16)
        << "16 columns stay visible: have " << str(form->Image1->geometry());
    EXPECT_EQ(form->Image1->geometry().bottom() + 1, visible.top() + 16);
    form->Image1MouseMove(10 + 5000, 10 + 5000);
    // The far limit is taken on both axes in a single move, straight from the near limit, so each
    // move is limited by itself.
    EXPECT_EQ(form->Image1->x(), visible.right() + 1 - 16);
    EXPECT_EQ(form->Image1->y(), visible.bottom() + 1 - 16);
    form->Image1MouseUp(Qt::LeftButton, 0, 0);

    // Far to the left, then a narrower card: it is brought back within reach.
    form->Image1->move(visible.left() + 16 - card.width(), 8);
    form->CheckBox1->setChecked(false);
    form->Edit2->setText(QStringLiteral("40"));
    form->Edit5->setText(QStringLiteral("30"));
    form->Button2Click();
    // The smaller card has its own limit: with the visible area starting at 1 it is 1 + 16 - 40 =
    // -23. The draw applies the limit after the new size is known.
    EXPECT_EQ(form->Image1->x(), visible.left() + 16 - 40) << "have " << str(form->Image1->geometry());
}

TEST_F(WindowTest, AModalBoxEndsTheDrag)
{
    auto form = makeForm();
    form->Image1MouseDown(Qt::LeftButton, 5, 5);
    ASSERT_TRUE(form->Dragging);
    // Qt sends this event to a window when a modal dialog blocks it. The button's release may then
    // go elsewhere, so the drag has to end here, or the image would follow the pointer after the
    // box is closed.
    QEvent blocked(QEvent::WindowBlocked);
    QApplication::sendEvent(form.get(), &blocked);
    EXPECT_FALSE(form->Dragging);
}

} // namespace
