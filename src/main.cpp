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
#include "desktop/application.h"
#include "desktop/clipboard.h"
#include "desktop/exit_when_shown.h"

#include <QIcon>
#include <QImageReader>
#include <QPixmap>

namespace {

// The window icon from the PNGs built into the program. Each is read as PNG
// by name: QIcon::addFile would ask every installed image-format plugin
// whether it knows the file, loading them all, a tenth of the start-up.
QIcon windowIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128}) {
        QImageReader reader(QStringLiteral(":/icons/%1x%1/" VELLORA_ID ".png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        const QImage image = reader.read();
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace

int main(int argc, char **argv)
{
    platform::Application app(argc, argv);
    app.setTitle(QStringLiteral("Vellora"));
    // The desktop entry's name (Wayland's app id) and the icon, so that
    // taskbars and docks show "Vellora" with its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(VELLORA_ID));
    QApplication::setWindowIcon(windowIcon());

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
