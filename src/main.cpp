// The program's main routine: the application with its title, the main
// window (whose creation draws the default card), and the message loop until
// the window closes.
//
// Test hook: with the environment variable VELLORA_EXIT_WHEN_SHOWN set to a
// non-empty value, the program writes the line "shown" to its standard output
// once the window has been shown and painted for the first time, then quits.
// The start-up benchmark and the end-to-end tests use it; it changes nothing
// else.

#include "Unit1.h"
#include "application.h"

#include <QEvent>
#include <QTimer>

#include <cstdio>

namespace {

class ExitWhenShown : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            // Queued, so that the paint under way finishes first.
            QTimer::singleShot(0, [] {
                std::fputs("shown\n", stdout);
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool done_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    platform::Application app(argc, argv);
    app.setTitle(QStringLiteral("Vellora"));
    QGuiApplication::setDesktopFileName(QStringLiteral(VELLORA_ID));

    TForm1 form;
    Form1 = &form;
    if (!qEnvironmentVariableIsEmpty("VELLORA_EXIT_WHEN_SHOWN"))
        form.Image1->installEventFilter(new ExitWhenShown(&app));
    form.show();
    const int status = app.exec();
    Form1 = nullptr;
    return status;
}
