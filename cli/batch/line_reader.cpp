/*
 * Cuts what a descriptor delivers into numbered lines, holding unread bytes in buffer_ between
 * start_ and filled_. nextLine() gathers a line piece by piece and calls fill() only once every
 * buffered byte is used, because fill() overwrites the buffer from its front. countCardLines()
 * reads by offset instead, so it can run on the same descriptor before the lines are read.
 */
#include "batch/line_reader.h"

#include "batch/stop_request.h"

#include "codec/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

bool isBlank(std::string_view line)
{
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

LineReader::LineReader(int fd, BatchFormat format) : fd_(fd), format_(format)
{
    // A descriptor whose kind cannot be told is treated like a pipe, so fill() polls it before
    // reading.
    struct stat info {};
    waits_ = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
}

LineReader::Status LineReader::next(std::string &line, long long &number)
{
    if (format_ == BatchFormat::Csv)
        return nextRecord(line, number);
    return nextLine(line, number);
}

LineReader::Status LineReader::nextLine(std::string &line, long long &number)
{
    line.clear();
    bool tooLong = false;
    for (;;) {
        const void *end = std::memchr(buffer_.data() + start_, '\n', filled_ - start_);
        const std::size_t stop =
            end ? std::size_t(static_cast<const char *>(end) - buffer_.data()) : filled_;
        if (!tooLong) {
            // Checked before appending, so line never grows past kMaxLineBytes; a line of exactly
            // that size still passes. A longer one is read on to its newline without being kept,
            // and the next call starts on the following line.
            if (line.size() + (stop - start_) > kMaxLineBytes)
                tooLong = true;
            else
                line.append(buffer_.data() + start_, stop - start_);
        }
        if (stop < filled_) {
            start_ = stop + 1;
            number = ++lines_;
            return finished(line, tooLong);
        }
        start_ = filled_ = 0;
        if (!fill())
            return Status::Stopped;
        if (filled_ == 0) {
            // Input that ends without a newline still gives its last line: "a\nb" yields two
            // lines, "a\n" only one.
            if (line.empty() && !tooLong)
                return Status::End;
            number = ++lines_;
            return finished(line, tooLong);
        }
    }
}

LineReader::Status LineReader::finished(std::string &line, bool tooLong)
{
    if (tooLong) {
        line.clear();
        return Status::TooLong;
    }
    // Editors and spreadsheets may begin a UTF-8 file with a byte-order
    // mark; it is no part of the first line.
    if (lines_ == 1 && line.starts_with("\xEF\xBB\xBF"))
        line.erase(0, 3);
    return Status::Line;
}

bool LineReader::fill()
{
    // A pipe or terminal may keep the reader waiting; look at the stop
    // request meanwhile. A regular file never blocks for long.
    while (waits_) {
        pollfd wait{fd_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, int(kStopPoll.count()));
        // Looked at before ready, so a stop wins even when data is waiting.
        if (stopRequested())
            return false;
        // A poll error other than EINTR also leaves the loop, and read() below then meets the
        // descriptor itself.
        if (ready > 0 || (ready < 0 && errno != EINTR))
            break;
    }
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) {
            if (stopRequested())
                return false;
            continue;
        }
        if (got < 0)
            throw platform::streamReadError();
        filled_ = std::size_t(got);
        return true;
    }
}

std::optional<long long> countCardLines(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // Counting starts where the descriptor stands, and pread() does not move it.
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0)
        return std::nullopt;
    std::vector<char> buffer(std::size_t{1} << 16);
    long long count = 0;
    bool content = false;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[std::size_t(i)];
            if (c == '\n') {
                count += content;
                content = false;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                content = true;
            }
        }
        offset += got;
    }
    // Adds a last line without a newline: "a\n \nb" counts 2.
    return count + content;
}

int openBatch(const std::string &file)
{
    if (file == "-")
        return STDIN_FILENO;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw platform::cannotOpenFile(file, errno);
    struct stat info {};
    // Opening a directory for reading succeeds, so it is turned away here, closed first to keep
    // the descriptor from leaking.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw platform::cannotOpenFile(file, EISDIR);
    }
    return fd;
}

std::string batchFolder(const std::string &file)
{
    if (file == "-")
        return {};
    if (file.find('/') == std::string::npos)
        return ".";
    // At least one character is kept: "/a.csv" gives "/", "jobs/a.csv" gives "jobs".
    return file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
}
