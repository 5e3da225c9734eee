// The yardstick of the start-up benchmark: the least Qt Widgets program that
// shows a window with a line of text. Like the real program, it writes
// "shown" and quits once its window has been painted for the first time.

#include "desktop/exit_when_shown.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Hello"));
    window.resize(689, 378);
    window.installEventFilter(new platform::ExitWhenShown(&app));
    window.show();
    return app.exec();
}
