// The program's main routine: the application with its title, the main
// window (whose creation draws the default card), and the message loop until
// the window closes; then the hand-over of a copied card to the clipboard
// keeper. "--help" and "--version" are answered before any of that, so that
// they work without a display.
//
// Test hook: with the environment variable VELLORA_EXIT_WHEN_SHOWN set to a
// non-empty value, the program writes the line "shown" to its standard output
// once the window has been shown and painted for the first time, then quits.
// The start-up benchmark and the end-to-end tests use it; it changes nothing
// else.

#include "window/Unit1.h"
#include "desktop/application.h"
#include "desktop/clipboard.h"
#include "desktop/exit_when_shown.h"

#include <QIcon>
#include <QImageReader>
#include <QPixmap>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

QString helpText()
{
    return QStringLiteral(
               "Usage: vellora [OPTION]\n"
               "Opens the window that draws a signature card: an avatar, a nickname, a\n"
               "signature, the date and time and free text, saved as BMP or PNG or copied\n"
               "to the clipboard. The window starts with the default card every time; it\n"
               "remembers the folders of its dialogs and the save format in\n"
               "$XDG_CONFIG_HOME/vellora/vellora.conf.\n"
               "\n"
               "Options:\n"
               "  -h, --help     print this help and exit\n"
               "      --version  print the version and exit\n"
               "The toolkit's own options (such as -platform NAME) are taken as well;\n"
               "any other option, or no display, is an error (exit status 2).\n"
               "\n"
               "Keys in the window:\n") +
           windowKeysText();
}

// What the command line asks for before the window: the text to print, or
// nothing when the window is to open.
std::optional<QString> answerWithoutWindow(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return helpText();
        if (std::strcmp(argv[i], "--version") == 0)
            return QStringLiteral("vellora %1\n").arg(programVersion());
    }
    return std::nullopt;
}

constexpr int kExitUsage = 2;

// Ends the program with one line on standard error and status 2: a command
// line it does not take, or no display to open the window on.
[[noreturn]] void refuse(const std::string &reason)
{
    std::fprintf(stderr, "vellora: %s\n", reason.c_str());
    std::fflush(stderr);
    std::_Exit(kExitUsage);
}

// The first argument the program does not take, with whether the toolkit's
// platform is chosen on the command line. The program has no arguments of
// its own besides --help and --version; the toolkit takes its options with
// one dash or two, a value after it or after "=".
struct ToolkitArguments {
    std::optional<std::string> unknown;
    bool platformGiven = false;
};

ToolkitArguments checkArguments(int argc, char **argv)
{
    static constexpr std::array<std::string_view, 15> kWithValue = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
        "geometry", "qwindowtitle", "title", "qwindowicon", "icon", "session", "display",
        "name", "style", "stylesheet"};
    static constexpr std::array<std::string_view, 7> kSwitches = {
        "reverse", "widgetcount", "nograb", "dograb", "sync", "testability", "qmljsdebugger"};
    ToolkitArguments found;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        if (name.starts_with("--"))
            name.remove_prefix(2);
        else if (name.starts_with("-"))
            name.remove_prefix(1);
        else
            name = {};
        const std::size_t equals = name.find('=');
        const std::string_view bare = name.substr(0, equals);
        const auto listed = [&](const auto &names) {
            return !bare.empty() && std::find(names.begin(), names.end(), bare) != names.end();
        };
        if (listed(kWithValue) && (equals != std::string_view::npos || i + 1 < argc)) {
            found.platformGiven = found.platformGiven || bare == "platform";
            if (equals == std::string_view::npos)
                ++i;
        } else if (!listed(kSwitches) || (equals != std::string_view::npos && bare != "qmljsdebugger")) {
            found.unknown = std::string(arg);
            return found;
        }
    }
    return found;
}

// What the toolkit said while the application started, held back: when it
// gives up (no display could be opened), the first of it stands in for its
// own lines; when it starts, it is said as it would have been.
struct HeldMessage {
    QtMsgType type;
    QString text;
};
std::vector<HeldMessage> heldMessages;

// While the application starts: the toolkit's messages are held, and its
// fatal one (after which the toolkit would abort) ends the program with one
// line of ours.
void startUpMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtFatalMsg) {
        heldMessages.push_back({type, message});
        return;
    }
    const QString reason = heldMessages.empty() ? message.section(QLatin1Char('\n'), 0, 0)
                                                : heldMessages.front().text;
    refuse("cannot open the window: " + reason.toStdString());
}

// Says the messages held back, through the handler that was in place.
void sayHeldMessages(QtMessageHandler handler)
{
    const QMessageLogContext context;
    for (const HeldMessage &held : heldMessages) {
        if (handler)
            handler(held.type, context, held.text);
        else
            std::fprintf(stderr, "%s\n", held.text.toLocal8Bit().constData());
    }
    heldMessages.clear();
}

} // namespace

int main(int argc, char **argv)
{
    if (const std::optional<QString> text = answerWithoutWindow(argc, argv)) {
        const QByteArray bytes = text->toUtf8();
        std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    const ToolkitArguments arguments = checkArguments(argc, argv);
    if (arguments.unknown)
        refuse((arguments.unknown->starts_with('-') ? "unknown option \"" : "unknown argument \"") +
               *arguments.unknown + "\"; try \"vellora --help\" for the options");
    // Without a display the toolkit would print a screenful of advice and
    // abort.
    if (!arguments.platformGiven && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        refuse("cannot open the window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");

    const QtMessageHandler previousHandler = qInstallMessageHandler(startUpMessage);
    platform::Application app(argc, argv);
    qInstallMessageHandler(previousHandler);
    sayHeldMessages(previousHandler);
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
