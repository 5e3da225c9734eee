#include "card_io.h"

#include "bmp.h"
#include "errors.h"

#include <QBuffer>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads all of `fd` up to kMaxTextFileBytes + 1 bytes, so that a larger
// file is recognised without reading it whole.
bool readUpToLimit(int fd, std::string &out)
{
    char chunk[65536];
    // A text of exactly kMaxTextFileBytes gets one more read, which finds its end. The last chunk
    // may carry `out` past the limit by up to 65536 bytes, and that excess is what readTextFile()
    // tests for.
    while (out.size() <= kMaxTextFileBytes) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

// The reason a file at `path` could not be created, found the way creating
// it would: the target a folder or not writable, or its folder missing or
// not writable. 0 when none of these stands in the way.
int creationObstacle(const QString &path)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat existing {};
    if (::stat(target.constData(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode))
            return EISDIR;
        if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
            return errno;
    }
    // The replacement is made beside the file the path finally names.
    const QFileInfo info(path);
    const QString real = info.isSymLink() ? info.symLinkTarget() : info.absoluteFilePath();
    const QByteArray folder = QFile::encodeName(QFileInfo(real).absolutePath());
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno;
    return 0;
}

QByteArray encodePng(const QImage &card)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!card.save(&buffer, "PNG"))
        throw platform::streamWriteError();
    return bytes;
}

void writePngFile(const QString &path, const QImage &card)
{
    const QByteArray bytes = encodePng(card);
    const std::string shownPath = path.toStdString();
    if (const int obstacle = creationObstacle(path); obstacle != 0)
        throw platform::cannotCreateFile(shownPath, obstacle);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw platform::Error(platform::Error::Kind::CreateFailed,
                              "Cannot create file \"" + shownPath + "\". " +
                                  file.errorString().toStdString());
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw platform::streamWriteError();
}

} // namespace

std::string memoText(std::string_view text)
{
    if (text.starts_with(kByteOrderMark))
        text.remove_prefix(kByteOrderMark.size());
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string readTextFile(const QString &path)
{
    const std::string shownPath = path.toStdString();
    const bool standardInput = path == QLatin1String("-");
    int fd = STDIN_FILENO;
    if (!standardInput) {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            throw platform::cannotOpenFile(shownPath, errno);
    }
    std::string bytes;
    const bool ok = readUpToLimit(fd, bytes);
    const int readError = errno;
    if (!standardInput)
        ::close(fd);
    if (!ok) {
        // A folder opens but cannot be read; say so as opening it would.
        if (readError == EISDIR)
            throw platform::cannotOpenFile(shownPath, EISDIR);
        throw platform::streamReadError();
    }
    if (bytes.size() > kMaxTextFileBytes)
        throw platform::Error(platform::Error::Kind::Other,
                              "Text file \"" + shownPath + "\" is larger than " +
                                  std::to_string(kMaxTextFileBytes >> 20) + " MiB");
    return bytes;
}

bool isPngPath(const QString &path) { return path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive); }

void writeCardFile(const QString &path, const QImage &card)
{
    if (isPngPath(path))
        writePngFile(path, card);
    else
        platform::writeBmpFile(path, card);
}
