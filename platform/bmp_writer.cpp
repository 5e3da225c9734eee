#include "bmp.h"

#include "errors.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr qsizetype kHeaderBytes = 14 + 40;

void putU16(uchar *p, std::uint16_t v) { qToLittleEndian<quint16>(v, p); }
void putU32(uchar *p, std::uint32_t v) { qToLittleEndian<quint32>(v, p); }

} // namespace

QByteArray encodeBmp(const QImage &image)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw invalidBitmap();
    const QImage rgb = image.format() == QImage::Format_RGB32
                           ? image
                           : image.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull())
        throw outOfResources();

    const auto width = static_cast<std::uint64_t>(rgb.width());
    const auto height = static_cast<std::uint64_t>(rgb.height());
    const std::uint64_t pixelBytes = 4 * width * height;
    const std::uint64_t fileBytes = kHeaderBytes + pixelBytes;
    if (fileBytes > UINT32_MAX) // the file header cannot state the size
        throw outOfResources();

    QByteArray out(static_cast<qsizetype>(fileBytes), Qt::Uninitialized);
    auto *p = reinterpret_cast<uchar *>(out.data());

    // File header.
    p[0] = 'B';
    p[1] = 'M';
    putU32(p + 2, static_cast<std::uint32_t>(fileBytes));
    putU32(p + 6, 0); // two reserved words
    putU32(p + 10, kHeaderBytes);

    // Information header: positive height, so rows run bottom-up.
    uchar *h = p + 14;
    putU32(h + 0, 40);
    putU32(h + 4, static_cast<std::uint32_t>(width));
    putU32(h + 8, static_cast<std::uint32_t>(height));
    putU16(h + 12, 1);  // planes
    putU16(h + 14, 32); // bits per pixel
    putU32(h + 16, 0);  // no compression
    putU32(h + 20, static_cast<std::uint32_t>(pixelBytes));
    putU32(h + 24, 0); // horizontal resolution
    putU32(h + 28, 0); // vertical resolution
    putU32(h + 32, 0); // colours used
    putU32(h + 36, 0); // colours important

    // Rows bottom-up as blue, green, red and 255, so that readers taking the
    // fourth byte for alpha still show an opaque picture.
    uchar *dst = p + kHeaderBytes;
    for (std::uint64_t r = 0; r < height; ++r) {
        const auto *src = reinterpret_cast<const QRgb *>(rgb.constScanLine(static_cast<int>(height - 1 - r)));
        for (std::uint64_t x = 0; x < width; ++x, dst += 4)
            putU32(dst, 0xff000000u | src[x]);
    }
    return out;
}

namespace {

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The file that a save really replaces: a symbolic link is followed, so the
// link stays and the file it names gets the new picture.
std::string resolvedTarget(const std::string &path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) // a dangling link is replaced by the file
        return path;
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// Creates a new, empty, uniquely named file beside `target`. Created with
// 0666 the umask applies, as it would to the target created directly. The
// name is short whatever the target's, so it never exceeds a name limit the
// target itself keeps.
int createTemporary(const std::string &target, std::string &tempPath)
{
    const std::string stem = directoryOf(target) + "/.";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "%016llx.bmp.tmp",
                      static_cast<unsigned long long>(QRandomGenerator::global()->generate64()));
        tempPath = stem + name;
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                              0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

namespace {

// Writes in place, for an existing file the user may write in a folder where
// they may not create files: replacing it atomically is impossible there,
// and refusing would stop a save that plainly can be done.
void writeInPlace(const std::string &target, const std::string &shownPath, const QByteArray &bytes)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw cannotCreateFile(shownPath, errno);
    bool written = writeAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (::close(fd) != 0)
        written = false;
    if (!written)
        throw streamWriteError();
}

} // namespace

void writeBmpFile(const QString &path, const QImage &image)
{
    const QByteArray bytes = encodeBmp(image);
    const std::string shownPath = path.toStdString();
    const std::string target = resolvedTarget(path.toUtf8().toStdString());

    // An existing file the user may not write is refused as writing it in
    // place would be, rather than silently replaced by the rename.
    struct stat existing {};
    const bool replacing = ::stat(target.c_str(), &existing) == 0;
    if (replacing) {
        if (S_ISDIR(existing.st_mode))
            throw cannotCreateFile(shownPath, EISDIR);
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            throw cannotCreateFile(shownPath, errno);
    }

    std::string tempPath;
    const int fd = createTemporary(target, tempPath);
    if (fd < 0) {
        const int error = errno;
        if (replacing && (error == EACCES || error == EPERM))
            return writeInPlace(target, shownPath, bytes);
        throw cannotCreateFile(shownPath, error);
    }

    bool written = writeAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // Keep the replaced file's owner and permission bits; a new file keeps
    // what the umask gave it. Best effort: only root may give a file away,
    // and file systems without Unix permissions refuse both; the picture
    // matters more than its mode. The mode is set last, as a change of owner
    // clears the set-user-ID bits.
    if (written && replacing) {
        [[maybe_unused]] const int owned = ::fchown(fd, existing.st_uid, existing.st_gid);
        ::fchmod(fd, existing.st_mode & 07777);
    }
    // Make the bytes durable before the rename makes them the target. File
    // systems that cannot sync say so with EINVAL or ENOSYS; that is no
    // failure of the write.
    if (written && ::fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS)
        written = false;
    if (::close(fd) != 0)
        written = false;
    if (!written) {
        ::unlink(tempPath.c_str());
        throw streamWriteError();
    }
    if (::rename(tempPath.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempPath.c_str());
        throw cannotCreateFile(shownPath, error);
    }
}

} // namespace platform
