#include "application.h"

#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

#include <exception>
#include <new>

namespace platform {

namespace {

QString &titleStorage()
{
    static QString title;
    return title;
}

ErrorSink &sinkStorage()
{
    static ErrorSink sink;
    return sink;
}

void showMessageBox(const QString &caption, const QString &text)
{
    useChineseToolkitTexts();
    // Parented to the active window so that the box appears over it; modal
    // for the whole application either way.
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void report(std::string_view message)
{
    const QString caption = applicationTitle();
    const QString text = reportText(message);
    if (const ErrorSink &sink = sinkStorage())
        sink(caption, text);
    else
        showMessageBox(caption, text);
}

} // namespace

QString reportText(std::string_view message)
{
    QString text = QString::fromUtf8(message.data(), qsizetype(message.size()));
    // Any UTF-16 unit of a character above U+002E is itself above it, so the
    // last unit decides even for a character outside the BMP.
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        text += QLatin1Char('.');
    return text;
}

void useChineseToolkitTexts()
{
    static bool tried = false;
    if (tried || !QCoreApplication::instance())
        return;
    tried = true;
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QStringLiteral("qtbase_zh_CN"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

QString applicationTitle() { return titleStorage(); }

void setApplicationTitle(const QString &title) { titleStorage() = title; }

ErrorSink setErrorSink(ErrorSink sink) { return std::exchange(sinkStorage(), std::move(sink)); }

void reportCurrentException() noexcept
{
    try {
        try {
            throw;
        } catch (const std::bad_alloc &) {
            report("Out of memory");
        } catch (const std::exception &e) {
            report(e.what());
        } catch (...) {
            report("An unknown error occurred");
        }
    } catch (...) {
        // The report itself failed (no memory for the box): there is nobody
        // left to tell, and the program goes on as it would after the box.
    }
}

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

void Application::setTitle(const QString &title)
{
    setApplicationTitle(title);
    setApplicationName(title);
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        reportCurrentException();
        return true;
    }
}

} // namespace platform
