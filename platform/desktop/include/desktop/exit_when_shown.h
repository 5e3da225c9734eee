#pragma once

// A start-up probe: installed on a widget, it waits for the widget's first
// paint, lets that paint finish, writes the line "shown" to standard output
// and quits the application. The start-up benchmark and the end-to-end tests
// time programs by it.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstdio>

namespace platform {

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

} // namespace platform
