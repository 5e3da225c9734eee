#include "batch/batch_outputs.h"

#include "batch/batch_line.h"
#include "batch/line_reader.h"

#include "codec/errors.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The current folder, as bytes.
std::string currentFolder()
{
    char *folder = ::getcwd(nullptr, 0);
    std::string path = folder ? folder : ".";
    std::free(folder);
    return path;
}

// `path` cleaned by its letters alone: no empty or "." parts, ".." taking
// away the part before it (at the root, nothing), no slash at the end.
std::string cleanPath(std::string_view path)
{
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else if (part != ".." || !absolute)
            parts.push_back(part);
    }
    std::string clean = absolute ? "/" : "";
    for (const std::string_view part : parts) {
        if (!clean.empty() && clean.back() != '/')
            clean += '/';
        clean += part;
    }
    return clean.empty() ? "." : clean;
}

// The key two outputs share when they name the same file, relative names
// taken from `folder`: the identity of the folder the file lands in (its
// device and inode, so that a linked folder or another name of it counts
// as the same) and the file's own name; where that folder cannot be looked
// at, the path itself, cleaned (names are bytes).
std::string outputKey(const std::string &output, const std::string &folder)
{
    const std::string absolute = output.starts_with('/') ? output : folder + '/' + output;
    const std::size_t slash = absolute.rfind('/');
    const std::string name = absolute.substr(slash + 1);
    struct stat info {};
    if (!name.empty() && name != "." && name != ".." &&
        ::stat(slash == 0 ? "/" : absolute.substr(0, slash).c_str(), &info) == 0 &&
        S_ISDIR(info.st_mode))
        return std::string(1, '\0') + std::to_string(info.st_dev) + ':' +
               std::to_string(info.st_ino) + '/' + name;
    return cleanPath(absolute);
}

std::string quoted(const std::string &path)
{
    // Appended rather than concatenated: GCC 12 warns, wrongly, of an
    // overlapping copy in `"\"" + name` (-Wrestrict).
    std::string text(1, '"');
    text += platform::shownFileName(path);
    text += '"';
    return text;
}

// Whether a line may name an avatar or a text file: a line without either
// key, spelt plainly or with escapes, takes both from the command line.
bool mayNameInputs(std::string_view line)
{
    return line.find("avatar") != std::string_view::npos ||
           line.find("text-file") != std::string_view::npos ||
           line.find("\\u") != std::string_view::npos;
}

} // namespace

BatchFiles::BatchFiles() : workingFolder_(currentFolder()) {}

void BatchFiles::addBatchFile(int batchFd)
{
    struct stat info {};
    if (::fstat(batchFd, &info) == 0 && S_ISREG(info.st_mode))
        inputs_.try_emplace(Identity{info.st_dev, info.st_ino}, "the batch file");
}

void BatchFiles::addReport(int reportFd)
{
    struct stat info {};
    if (::fstat(reportFd, &info) == 0 && S_ISREG(info.st_mode))
        inputs_.try_emplace(Identity{info.st_dev, info.st_ino}, "the report");
}

void BatchFiles::addInput(const std::string &path, std::string what)
{
    struct stat info {};
    if (path == "-" || ::stat(path.c_str(), &info) != 0)
        return;
    inputs_.try_emplace(Identity{info.st_dev, info.st_ino}, std::move(what));
}

void BatchFiles::addInputsOfCsv(int fd, const CardOptions &defaults, const std::string &folder)
{
    // A second opening of the file, whose offset is its own: records may
    // span lines, so the file is read as the batch will read it.
    const int again = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (again < 0)
        return;
    if (::lseek(again, ::lseek(fd, 0, SEEK_CUR), SEEK_SET) >= 0) {
        LineReader reader(again, BatchFormat::Csv);
        std::string line;
        long long number = 0;
        try {
            for (LineReader::Status status; (status = reader.next(line, number)) != LineReader::Status::End &&
                                            status != LineReader::Status::Stopped;) {
                if (status != LineReader::Status::Line || isBlank(line))
                    continue;
                try {
                    addInputs(parseBatchLine(line, defaults, folder), number);
                } catch (const std::exception &) {
                    // A record that gives no card reads nothing.
                }
            }
        } catch (const std::exception &) {
            // What cannot be read is reported when the batch reads it.
        }
    }
    ::close(again);
}

void BatchFiles::addInputs(const CardOptions &card, long long line)
{
    if (card.avatar && !card.avatarBytes)
        addInput(*card.avatar, "the avatar of line " + std::to_string(line));
    if (card.textFile)
        addInput(*card.textFile, "the text file of line " + std::to_string(line));
}

void BatchFiles::addInputsOfBatch(int fd, const CardOptions &defaults, const std::string &folder,
                                  BatchFormat format)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    if (format == BatchFormat::Csv) {
        addInputsOfCsv(fd, defaults, folder);
        return;
    }
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0)
        return;
    std::vector<char> buffer(std::size_t{1} << 16);
    std::string line;
    long long number = 0;
    bool tooLong = false;
    bool defaultsAdded = false;
    const auto take = [&] {
        ++number;
        if (tooLong || isBlank(line))
            return;
        if (!mayNameInputs(line)) {
            if (!defaultsAdded)
                addInputs(defaults, number);
            defaultsAdded = true;
            return;
        }
        try {
            addInputs(parseBatchLine(line, defaults, folder), number);
        } catch (const std::exception &) {
            // A line that gives no card reads nothing.
        }
    };
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        offset += got;
        for (std::size_t start = 0; start < std::size_t(got);) {
            const void *end = std::memchr(buffer.data() + start, '\n', std::size_t(got) - start);
            const std::size_t stop =
                end ? std::size_t(static_cast<const char *>(end) - buffer.data()) : std::size_t(got);
            if (!tooLong && line.size() + (stop - start) <= kMaxLineBytes)
                line.append(buffer.data() + start, stop - start);
            else
                tooLong = true;
            if (!end)
                break;
            take();
            line.clear();
            tooLong = false;
            start = stop + 1;
        }
    }
    if (!line.empty() || tooLong)
        take();
}

std::optional<std::string> BatchFiles::claim(const CardOptions &card, long long line)
{
    // Its own avatar and text file count too.
    addInputs(card, line);
    const std::string key = outputKey(card.output, workingFolder_);
    if (const auto earlier = outputs_.find(key); earlier != outputs_.end())
        return "the output " + quoted(card.output) + " is already named by line " +
               std::to_string(earlier->second);
    struct stat info {};
    const bool exists = ::stat(card.output.c_str(), &info) == 0;
    const Identity output{info.st_dev, info.st_ino};
    if (exists) {
        if (const auto input = inputs_.find(output); input != inputs_.end())
            return "the output " + quoted(card.output) + " is " + input->second;
        if (const auto earlier = outputFiles_.find(output); earlier != outputFiles_.end())
            return "the output " + quoted(card.output) + " is already named by line " +
                   std::to_string(earlier->second);
    }
    // What this line reads must not be what an earlier line writes.
    const auto writtenBy = [&](const std::string &path) -> std::optional<long long> {
        if (path == "-")
            return std::nullopt;
        if (const auto it = outputs_.find(outputKey(path, workingFolder_)); it != outputs_.end())
            return it->second;
        struct stat read {};
        if (::stat(path.c_str(), &read) != 0)
            return std::nullopt;
        if (const auto it = outputFiles_.find(Identity{read.st_dev, read.st_ino}); it != outputFiles_.end())
            return it->second;
        return std::nullopt;
    };
    if (card.avatar && !card.avatarBytes)
        if (const auto earlier = writtenBy(*card.avatar))
            return "the avatar " + quoted(*card.avatar) + " is the output of line " +
                   std::to_string(*earlier);
    if (card.textFile)
        if (const auto earlier = writtenBy(*card.textFile))
            return "the text file " + quoted(*card.textFile) + " is the output of line " +
                   std::to_string(*earlier);

    outputs_.emplace(key, line);
    if (exists)
        outputFiles_.emplace(output, line);
    return std::nullopt;
}

std::optional<std::string> BatchFiles::refuseReport(const std::string &path) const
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    if (const auto input = inputs_.find(Identity{info.st_dev, info.st_ino}); input != inputs_.end())
        return "the report " + quoted(path) + " is " + input->second;
    return std::nullopt;
}
