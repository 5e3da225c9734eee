/*
 * Reads text files and a piped avatar into memory under fixed size limits, and sends a finished
 * card out. A path of "-" stands for standard input in readTextFile and for standard output in
 * writeCardFile. Failures leave as platform::Error, and oneLine prepares such messages for
 * printing. The output path's ending also picks the picture format where the options name none.
 */
#include "cli/card_io.h"

#include "codec/errors.h"

#include <algorithm>
#include <cerrno>
#include <cctype>

#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads all of `fd` up to kMaxTextFileBytes + 1 bytes, so that a larger
// file is recognised without reading it whole.
bool readUpToLimit(int fd, std::string &out)
{
    char chunk[65536];
    // The size is tested before each read, so the last chunk may carry it past the limit;
    // readTextFile compares again afterwards.
    while (out.size() <= kMaxTextFileBytes) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A signal broke the read off before data came; it is tried again.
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

} // namespace

// Writes line breaks as visible escapes. A backslash already in the message is left as it is, so
// the result cannot be turned back.
std::string oneLine(std::string_view message)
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
    return line;
}

std::string readTextFile(const std::string &path)
{
    const bool standardInput = path == "-";
    int fd = STDIN_FILENO;
    if (!standardInput) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            throw platform::cannotOpenFile(path, errno);
    }
    std::string bytes;
    const bool ok = readUpToLimit(fd, bytes);
    // Saved before close, which may change errno.
    const int readError = errno;
    if (!standardInput)
        ::close(fd);
    if (!ok) {
        // A folder opens but cannot be read; say so as opening it would.
        if (readError == EISDIR)
            throw platform::cannotOpenFile(path, EISDIR);
        throw platform::streamReadError();
    }
    if (bytes.size() > kMaxTextFileBytes)
        throw platform::Error(platform::Error::Kind::Other,
                              "Text file \"" + platform::shownFileName(path) + "\" is larger than " +
                                  std::to_string(kMaxTextFileBytes >> 20) + " MiB");
    return bytes;
}

std::string avatarFromStandardInput()
{
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw platform::streamReadError();
        if (got == 0)
            break;
        // Tested before appending, so the string stays within the limit; input of exactly that
        // size is accepted.
        if (bytes.size() + std::size_t(got) > kMaxAvatarInputBytes)
            throw platform::Error(platform::Error::Kind::Other,
                                  "The avatar on standard input is larger than " +
                                      std::to_string(kMaxAvatarInputBytes >> 20) + " MiB");
        bytes.append(chunk, std::size_t(got));
    }
    return bytes;
}

bool isPngPath(std::string_view path)
{
    constexpr std::string_view kPng = ".png";
    // The length test comes first: for a shorter path, end() - 4 would point before its start. The
    // cast is needed because tolower is undefined for negative char values.
    return path.size() >= kPng.size() &&
           std::equal(kPng.begin(), kPng.end(), path.end() - kPng.size(), [](char want, char have) {
               return want == std::tolower(static_cast<unsigned char>(have));
           });
}

// Whatever does not end in ".png" becomes a BMP, standard output's "-" included.
platform::ImageFileFormat formatForPath(std::string_view path)
{
    return isPngPath(path) ? platform::ImageFileFormat::Png : platform::ImageFileFormat::Bmp;
}

void writeCardFile(const std::string &path, const platform::FileContent &content)
{
    if (path == "-")
        platform::writeToDescriptor(STDOUT_FILENO, content);
    else
        platform::writeFileSafely(path, content);
}
