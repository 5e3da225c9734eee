// The default error report: the text it shows, handlers and events that
// fail, and the real box with a message too long for one line.

#include "window_fixture.h"

#include "codec/errors.h"
#include "desktop/application.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace window_test;

// ---------------------------------------------------------------------------
// The default error report

TEST(ErrorReport, FullStopIsAppendedOnlyAfterCharactersAboveFullStop)
{
    // The rule looks only at the last character: above U+002E a full stop is added, otherwise the
    // text stays as it is. The "r" of "error" is U+0072, so it gains one; "," (U+002C) and ")"
    // (U+0029) sort below and do not. An empty message has no last character and stays empty.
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
    std::vector<Report> reports;
    platform::setApplicationTitle(QStringLiteral("Vellora"));
    // setErrorSink hands back the sink it replaces. The new one refers to the local `reports`, so
    // the old one has to be put back before the test returns.
    platform::ErrorSink previous = platform::setErrorSink(
        [&](const QString &caption, const QString &text) { reports.push_back({caption, text}); });

    QPushButton button;
    int calls = 0;
    // reported() wraps the handler so that the throw ends in the sink; Qt does not support
    // exceptions that pass through a signal's emission.
    QObject::connect(&button, &QPushButton::clicked, &button, platform::reported([&] {
                         ++calls;
                         throw platform::invalidInteger("x");
                     }));
    QObject::connect(&button, &QPushButton::pressed, &button,
                     platform::reported([] { throw std::runtime_error("plain failure"); }));
    // An int carries no message to read, so the report falls back to a fixed text.
    QObject::connect(&button, &QPushButton::released, &button,
                     platform::reported([] { throw 42; }));
    // One click() emits pressed, released and clicked in that order, so it gives three reports.
    // The second click shows that a handler which failed is still connected and runs again.
    button.click();
    button.click();
    platform::setErrorSink(std::move(previous));

    EXPECT_EQ(calls, 2);
    const std::vector<std::string> want = {
        "plain failure.", "An unknown error occurred.", "'x' is not a valid integer value.",
        "plain failure.", "An unknown error occurred.", "'x' is not a valid integer value.",
    };
    // Asserted rather than expected, because the loop below indexes `reports` by the size of
    // `want`.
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
    bool event(QEvent *event) override
    {
        // Only User events fail; the others keep QObject's own handling.
        if (event->type() == QEvent::User)
            throw platform::streamReadError();
        return QObject::event(event);
    }
};

TEST(ErrorReport, AnExceptionLeavingAnEventIsReportedByTheApplication)
{
    // The application object is what catches the exception, so the test stops here if it is of
    // another type, before anything is thrown.
    ASSERT_NE(dynamic_cast<platform::Application *>(QCoreApplication::instance()), nullptr)
        << "the widget tests run on the program's own application object";
    std::vector<QString> texts;
    platform::ErrorSink previous =
        platform::setErrorSink([&](const QString &, const QString &text) { texts.push_back(text); });

    FailingReceiver receiver;
    QEvent sent(QEvent::User);
    EXPECT_TRUE(QCoreApplication::sendEvent(&receiver, &sent)) << "a reported event counts as handled";
    // A posted event belongs to the queue, which deletes it after delivery, so it is allocated
    // with new; the sent one above can live on the stack.
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    QCoreApplication::processEvents();  // the posted one must not leave the event loop either
    platform::setErrorSink(std::move(previous));

    ASSERT_EQ(texts.size(), 2u);
    for (const QString &text : texts)
        EXPECT_EQ(str(text), "Stream read error.");
}

TEST(ErrorReport, OnlyPiecesTooWideToShowBecomeBreakableAnywhere)
{
    const QFontMetrics metrics(QApplication::font());
    // `characters` with a zero-width space between each two.
    const auto breakable = [](const QStringList &characters) { return characters.join(QChar(0x200B)); };
    // Joining n characters puts n - 1 zero-width spaces between them: 400 digits get 399. Each
    // list entry counts as one character, so an "e" with its combining accent stays whole.
    const auto each = [](const QString &character, int count) {
        QStringList list;
        for (int i = 0; i < count; ++i)
            list << character;
        return list;
    };
    const QString digits(400, QLatin1Char('7'));
    const QString accented = QStringLiteral("e\u0301");  // e and a combining acute: one character
    const QString chinese = QString::fromUtf8("预览图片为空，无法保存").repeated(20);
    const QString sentence = QStringLiteral("Cannot create file \"/tmp/a.bmp\". No such file");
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
        // 500 is the widest piece, in pixels of `metrics`, that may stay unbroken. 400 digits pass
        // it as soon as a digit is wider than 1.25 pixels.
        const QString have = platform::breakableAnywhere(c.text, metrics, 500);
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
    // Queued before the throw, because the box blocks in its own event loop until it is closed.
    // The timer fires inside that loop, while the box is on the screen.
    QTimer::singleShot(0, [&] {
        auto *messageBox = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(messageBox, nullptr) << "the error box is shown";
        // Qt gives the label that holds a message box's text this object name.
        const auto *text = messageBox->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(text, nullptr);
        seen = text->text();
        box = messageBox->geometry();
        label = text->geometry();
        // The lines the label lays out at its width, and the height they need.
        const QRect needed = text->fontMetrics().boundingRect(QRect(0, 0, label.width(), 100000),
                                                              Qt::TextWordWrap, seen);
        // The division rounds down, so a height just short of two line spacings counts as one
        // line.
        lines = needed.height() / text->fontMetrics().lineSpacing();
        // Word wrap leaves a piece without a break wider than the rectangle it is given, so this
        // fails if the digits cannot be broken.
        EXPECT_LE(needed.width(), label.width()) << "no line is wider than the label";
        EXPECT_LE(needed.height(), label.height()) << "the label is tall enough for every line";
        // Closing the box lets reportCurrentException return to the test.
        messageBox->accept();
    });
    // No sink is set here, so the default one shows the box. The report has to be made inside the
    // catch block, where the exception is still the current one.
    try {
        throw platform::Error(platform::Error::Kind::Other, digits.toStdString());
    } catch (...) {
        platform::reportCurrentException();
    }
    // The break marks are taken out first. What is left is the message and the full stop it
    // gained, as "7" (U+0037) sorts above ".".
    EXPECT_EQ(seen.remove(QChar(0x200B)), digits + QLatin1Char('.')) << "the text is the whole message";
    EXPECT_GT(lines, 1) << "the number is wrapped";
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(box.width(), screen.width()) << "the box fits on the screen";
}

} // namespace
