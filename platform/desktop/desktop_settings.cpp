#include "desktop/desktop_settings.h"

#include "graphics/system_colors.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QScreen>

#include <cmath>

namespace platform {

namespace {

SystemPalette systemPaletteOf(const QPalette &palette)
{
    SystemPalette colours;
    colours.btnFace = palette.color(QPalette::Active, QPalette::Button).rgb();
    // Grey text is what disabled text looks like; a placeholder is the
    // nearest other role that is meant to be read as quieter text. Alpha is
    // kept, so that a translucent grey is passed over.
    for (const QColor &grey : {palette.color(QPalette::Disabled, QPalette::WindowText),
                               palette.color(QPalette::Disabled, QPalette::Text),
                               palette.color(QPalette::Active, QPalette::PlaceholderText)})
        colours.grayTexts.push_back(grey.rgba());
    return colours;
}

void adoptPalette() { setSystemPalette(systemPaletteOf(QGuiApplication::palette())); }

void adoptScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    setScreenDpi(screen ? int(std::lround(screen->logicalDotsPerInchY())) : 96);
}

// Hands the palette over again each time the application's changes.
class PaletteFollower : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == QCoreApplication::instance()
            && event->type() == QEvent::ApplicationPaletteChange)
            adoptPalette();
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void adoptDesktopSettings()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    adoptPalette();
    adoptScreen();
    // One follower for the application, however often this is called; it
    // goes with the application.
    static QPointer<QObject> follower;
    if (!follower || follower->parent() != app) {
        follower = new PaletteFollower(app);
        app->installEventFilter(follower);
    }
}

} // namespace platform
