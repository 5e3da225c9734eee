// The window as a user leaves it after copying its card: the default card
// drawn, the copy command run as its button runs it, the window closed, and
// the program's end (the hand-over of the copy) as the program's own main
// routine does it. wayland_clipboard.sh runs it under a real compositor and
// pastes afterwards with a real client.
//   wayland_copy KEEPER_PATH
// Prints "copied" once the copy is on the clipboard; exits 1 when the
// window could not show or the copy failed.

#include "window/Unit1.h"
#include "desktop/application.h"
#include "desktop/clipboard.h"

#include <QClipboard>
#include <QPushButton>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QWindow>

#include <cstdio>
#include <utility>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: wayland_copy KEEPER_PATH\n", stderr);
        return 2;
    }
    platform::Application app(argc, argv);
    app.setTitle(QStringLiteral("Vellora"));
    // A failure is said here, where a message box would wait for a click.
    platform::setErrorSink([](const QString &, const QString &text) {
        std::fprintf(stderr, "wayland_copy: reported: %s\n", text.toUtf8().constData());
    });
    int status = 1;
    {
        // The program's folder, with its Face.bmp, is the keeper's.
        TForm1::Services services;
        services.programFolder = QFileInfo(QString::fromLocal8Bit(argv[1])).absolutePath();
        TForm1 form(std::move(services));
        Form1 = &form;
        form.show();
        // The compositor gives the window the keyboard, without which a
        // Wayland client may not set the clipboard.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000 &&
               !(form.windowHandle() && form.windowHandle()->isExposed() && form.isActiveWindow()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!form.isActiveWindow())
            std::fputs("wayland_copy: the window never got the keyboard\n", stderr);
        form.Button5->click();
        QCoreApplication::processEvents();
        if (QGuiApplication::clipboard()->ownsClipboard()) {
            std::puts("copied");
            std::fflush(stdout);
            status = 0;
        } else {
            std::fputs("wayland_copy: the copy is not on the clipboard\n", stderr);
        }
        form.close();
        QCoreApplication::processEvents();
        platform::keepClipboardAfterExit(QString::fromLocal8Bit(argv[1]));
        Form1 = nullptr;
    }
    return status;
}
