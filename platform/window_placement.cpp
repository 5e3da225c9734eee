#include "window_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QWidget>

namespace platform {

namespace {

QRect availableArea(const QWidget *window)
{
    const QScreen *screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// The frame is known only once the window is mapped: the window manager
// reparents it and reports the frame's extents, and Qt then delivers a move.
class FrameCentrer : public QObject {
public:
    explicit FrameCentrer(QWidget *window) : QObject(window), window_(window) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window_ && (event->type() == QEvent::Move || event->type() == QEvent::Show)) {
            const QRect frame = window_->frameGeometry();
            if (frame != window_->geometry()) {
                const QRect area = availableArea(window_);
                if (!area.isEmpty()) {
                    // QWidget::move places the frame's top left corner.
                    window_->move(area.left() + (area.width() - frame.width()) / 2,
                                  area.top() + (area.height() - frame.height()) / 2);
                }
                window_->removeEventFilter(this);
                deleteLater();
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget *window_;
};

} // namespace

void centreOnScreen(QWidget *window)
{
    const QRect area = availableArea(window);
    if (!area.isEmpty())
        window->move(area.left() + (area.width() - window->width()) / 2,
                     area.top() + (area.height() - window->height()) / 2);
    window->installEventFilter(new FrameCentrer(window));
}

} // namespace platform
