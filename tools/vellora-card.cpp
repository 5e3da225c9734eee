// vellora-card: draws a signature card with the window's engine, without a
// window, and writes it as BMP or PNG. Runs on Qt's offscreen platform, so
// no display is needed. See cardHelpText() for the command line.

#include "card_io.h"
#include "card_options.h"

#include "CardDefaults.h"
#include "DrawPicMessage.h"
#include "convert.h"
#include "errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Errors are one line on standard error: line breaks inside the message
// (from a text or file name the user gave) are shown escaped.
void printError(const std::string &message)
{
    std::string line;
    for (char c : message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// Standard error carries the one line that says why a card was not written,
// so the toolkit's own chatter (warnings about the session's environment,
// font set-up notes) is kept off it; its critical and fatal messages still
// show.
void toolkitMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

QString defaultAvatar()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') +
           QLatin1String(CardDefaults::kAvatarFileName);
}

// Builds the card description as the window's draw command does: the height
// converted before the width, both always.
TPicMSG describeCard(const CardOptions &options)
{
    TPicMSG msg;
    msg.HeadFile = options.avatar.value_or(defaultAvatar()).toStdString();
    msg.ImageHeight = platform::strToInt(options.height);
    msg.ImageWidth = platform::strToInt(options.width);
    msg.NickName = options.nickName;
    msg.Signature = options.signature;
    msg.Content = memoText(options.textFile ? readTextFile(*options.textFile) : options.text);
    msg.FontName = options.fontName;
    return msg;
}

void drawAndWrite(const CardOptions &options)
{
    const platform::Bitmap card =
        BuildPicMessage(describeCard(options), options.autoFit, options.shownTime);
    // The window would save an empty card as a 0-byte file, which no viewer
    // opens; a script is better told at once.
    if (card.isEmpty())
        throw platform::Error(platform::Error::Kind::Other,
                              "The card is empty (" + std::to_string(card.width()) + " x " +
                                  std::to_string(card.height()) +
                                  " pixels): nothing was written");
    writeCardFile(options.output, card.image());
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    CardOptions options;
    try {
        options = parseCardOptions(args);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "vellora-card: %s\nTry \"vellora-card --help\" for more information.\n",
                     e.what());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(cardHelpText().c_str(), stdout);
        return 0;
    }

    qInstallMessageHandler(toolkitMessage);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt reads options of its own (such as -platform) from the arguments it
    // is given; it gets only the program's name, so that none of the user's
    // arguments can change where or how the card is drawn.
    int qtArgc = 1;
    char *qtArgv[] = {argc > 0 ? argv[0] : const_cast<char *>("vellora-card"), nullptr};
    QGuiApplication app(qtArgc, qtArgv);

    try {
        drawAndWrite(options);
    } catch (const std::bad_alloc &) {
        printError(platform::outOfResources().what());
        return kExitFailure;
    } catch (const std::exception &e) {
        printError(e.what());
        return kExitFailure;
    }
    return 0;
}
