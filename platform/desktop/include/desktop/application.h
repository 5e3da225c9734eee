#pragma once

// The application object and its default error report.
//
// Event handlers report failures by throwing; nothing between a handler and
// the user catches them except the report. The report is one modal message
// box with the application title as caption, a critical icon and an OK
// button; the program then goes on. Exceptions must never unwind through Qt's
// own frames, so every handler is connected through reported(), and
// Application::notify() catches whatever an event override lets escape.

#include <QApplication>
#include <QFontMetrics>
#include <QString>

#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform {

// The text the report shows for `message`: the message with a full stop
// appended when its last character sorts above "." (U+002E), that is after
// letters, digits, "?" and Chinese characters, but not after ".", "!", ",",
// ")" or a blank. An empty message stays empty. Invalid UTF-8 is shown with
// replacement characters.
QString reportText(std::string_view message);

// `text` as the error box shows it: every piece of it that cannot be broken
// (a word, a number, a path without blanks) and is wider than `maxWidth`
// pixels in `metrics` gets a zero-width space (U+200B) between each two of
// its characters, so that the box's word wrap may break it anywhere and the
// whole message is seen. Anything else is returned unchanged.
QString breakableAnywhere(const QString &text, const QFontMetrics &metrics, int maxWidth);

// The caption of every error box; "" until set. Application::setTitle sets it.
QString applicationTitle();
void setApplicationTitle(const QString &title);

// Where reports go. The default shows the modal message box; tests install a
// sink that records (caption, text) instead. An empty function restores the
// message box. Returns the sink that was installed before.
using ErrorSink = std::function<void(const QString &caption, const QString &text)>;
ErrorSink setErrorSink(ErrorSink sink);

// Makes the toolkit's own texts (the buttons of message boxes, the labels of
// the file and font dialogs) Chinese, like the rest of the interface, by
// installing Qt's Chinese translation the first time it is called. Where the
// translation is not installed the toolkit keeps its English texts. Called
// before any such box or dialog is shown, so that start-up does not pay for
// it.
void useChineseToolkitTexts();

// Reports the exception being handled; call only inside a catch block.
// platform::Error and std::exception show their what(); anything else shows
// a generic text. Never throws.
void reportCurrentException() noexcept;

// Runs `handler(args...)` and reports any exception it throws instead of
// letting it leave. Wrap every signal-to-handler connection in it:
//   connect(button, &QPushButton::clicked, this, reported([this] { Click(); }));
template <typename Handler>
auto reported(Handler handler)
{
    // Constrained so that Qt's connect() can find how many of a signal's
    // arguments the handler takes.
    return [handler = std::move(handler)](auto &&...args) noexcept -> void
               requires std::is_invocable_v<const Handler &, decltype(args)...>
    {
        try {
            handler(std::forward<decltype(args)>(args)...);
        } catch (...) {
            reportCurrentException();
        }
    };
}

// The QApplication the program runs on.
class Application : public QApplication {
public:
    Application(int &argc, char **argv);

    // The application title: the caption of every error box and the name the
    // desktop shows for the program (QCoreApplication::applicationName). It is
    // deliberately not Qt's display name, which Qt would append to every
    // window caption.
    void setTitle(const QString &title);
    QString title() const { return applicationTitle(); }

    // Delivers events as QApplication does, but an exception escaping a
    // receiver is reported and the event counts as handled.
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace platform
