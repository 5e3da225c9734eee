// The program's main routine: the application with its title, the main
// window (whose creation draws the default card), and the message loop until
// the window closes; then the hand-over of a copied card to the clipboard
// keeper.
//
// Test hook: with the environment variable VELLORA_EXIT_WHEN_SHOWN set to a
// non-empty value, the program writes the line "shown" to its standard output
// once the window has been shown and painted for the first time, then quits.
// The start-up benchmark and the end-to-end tests use it; it changes nothing
// else.

#include "Unit1.h"
#include "application.h"
#include "clipboard.h"
#include "exit_when_shown.h"

int main(int argc, char **argv)
{
    platform::Application app(argc, argv);
    app.setTitle(QStringLiteral("Vellora"));
    QGuiApplication::setDesktopFileName(QStringLiteral(VELLORA_ID));

    TForm1 form;
    Form1 = &form;
    if (!qEnvironmentVariableIsEmpty("VELLORA_EXIT_WHEN_SHOWN"))
        form.Image1->installEventFilter(new platform::ExitWhenShown(&app));
    form.show();
    const int status = app.exec();
    // A card copied before closing still pastes.
    platform::keepClipboardAfterExit(QCoreApplication::applicationDirPath() +
                                     QStringLiteral("/vellora-clipboard-keeper"));
    Form1 = nullptr;
    return status;
}
