#include "desktop/application.h"

#include "desktop/desktop_settings.h"

#include <QClipboard>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTextBoundaryFinder>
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

constexpr QChar kZeroWidthSpace(0x200B);
// The box's text wraps at this width, as QMessageBox's own soft limit does.
constexpr int kMaxTextWidth = 500;

class ErrorBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        QMessageBox::keyPressEvent(event);
        // The copied text is the message itself, without the breaks added
        // for wrapping.
        if (event->matches(QKeySequence::Copy)) {
            QClipboard *clipboard = QGuiApplication::clipboard();
            clipboard->setText(clipboard->text().remove(kZeroWidthSpace));
        }
    }
};

void showMessageBox(const QString &caption, const QString &text)
{
    useChineseToolkitTexts();
    const QFontMetrics metrics(QApplication::font("QMessageBox"));
    // Parented to the active window so that the box appears over it; modal
    // for the whole application either way.
    ErrorBox box(QMessageBox::Critical, caption, breakableAnywhere(text, metrics, kMaxTextWidth),
                 QMessageBox::Ok, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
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

QString breakableAnywhere(const QString &text, const QFontMetrics &metrics, int maxWidth)
{
    QString out;
    out.reserve(text.size());
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    qsizetype start = 0;
    while (start < text.size()) {
        lines.setPosition(start);
        qsizetype end = lines.toNextBoundary();
        if (end <= start)
            end = text.size();
        const QString piece = text.mid(start, end - start);
        if (metrics.horizontalAdvance(piece) <= maxWidth) {
            out += piece;
        } else {
            // Between characters as the reader sees them: a letter and its
            // accents, or the two halves of a surrogate pair, stay together.
            QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, piece);
            qsizetype at = 0;
            while (at < piece.size()) {
                qsizetype next = characters.toNextBoundary();
                if (next <= at)
                    next = piece.size();
                if (at > 0)
                    out += kZeroWidthSpace;
                out += piece.mid(at, next - at);
                at = next;
            }
        }
        start = end;
    }
    return out;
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

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    adoptDesktopSettings();
}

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
