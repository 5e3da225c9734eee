/*
 * Opens a file once and serves reads in two ways, chosen by the regular_ flag that the constructor
 * sets. Regular files go through pread at explicit offsets, so the descriptor's position stays
 * put. Bytes of a FIFO or device can be taken only once, so head() keeps what it consumed in
 * seen_, and readStart() hands that over before reading on.
 */
#include "codec/input_file.h"

#include "codec/errors.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

InputFile::InputFile(const std::string &name)
{
    // O_NONBLOCK keeps the open itself from waiting on a FIFO; reads block
    // as usual afterwards.
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0)
        throw cannotOpenFile(name, errno);
    struct stat info {};
    int failure = 0;
    // Opening a folder read-only succeeds, so it has to be caught here by its mode.
    if (::fstat(fd_, &info) != 0)
        failure = errno;
    else if (S_ISDIR(info.st_mode))
        failure = EISDIR;
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand;
    // the reason is already in `failure` because close() may change errno.
    if (failure != 0) {
        ::close(fd_);
        throw cannotOpenFile(name, failure);
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    regular_ = S_ISREG(info.st_mode);
    size_ = regular_ ? static_cast<std::uint64_t>(info.st_size) : 0;
}

InputFile::~InputFile() { ::close(fd_); }

void InputFile::readAt(std::uint64_t offset, std::uint64_t count, unsigned char *into) const
{
    while (count > 0) {
        // One pread may return less than asked, so the loop advances by what arrived, asking for
        // at most 1 GiB a time.
        const std::size_t chunk = std::min<std::uint64_t>(count, std::uint64_t(1) << 30);
        const ssize_t got = ::pread(fd_, into, chunk, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) // the file shrank since it was opened, or cannot be read
            throw streamReadError();
        const auto n = static_cast<std::uint64_t>(got);
        into += n;
        offset += n;
        count -= n;
    }
}

std::string InputFile::head(std::size_t count) const
{
    if (regular_) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, std::uint64_t(count)));
        std::string bytes(n, '\0');
        readAt(0, std::uint64_t(n), reinterpret_cast<unsigned char *>(bytes.data()));
        return bytes;
    }
    if (seen_.size() < count) {
        std::string more = std::exchange(seen_, {});
        readFrom(more, count);
        seen_ = std::move(more);
    }
    return seen_.substr(0, count);
}

bool InputFile::readStart(std::string &data, std::size_t limit) const
{
    if (regular_) {
        const auto want = std::min<std::uint64_t>(size_, std::uint64_t(limit));
        // Bytes already in `data` count as the file's start: with 40 held, a size of 100 and a
        // limit of 200, this reads 60 bytes at offset 40 and returns false.
        if (std::uint64_t(data.size()) < want) {
            const std::size_t have = data.size();
            data.resize(std::size_t(want));
            readAt(std::uint64_t(have), want - std::uint64_t(have),
                   reinterpret_cast<unsigned char *>(data.data() + have));
        }
        return std::uint64_t(limit) <= size_;
    }
    if (data.empty() && !seen_.empty())
        data = std::exchange(seen_, {});
    return readFrom(data, limit);
}

bool InputFile::readFrom(std::string &data, std::size_t limit) const
{
    while (data.size() < limit) {
        const std::size_t have = data.size();
        const std::size_t chunk = std::min<std::size_t>(limit - have, std::size_t(1) << 24);
        // Grows by at most 16 MiB ahead of each read, then trims to the bytes received, so a huge
        // limit costs no memory up front.
        data.resize(have + chunk);
        const ssize_t got = ::read(fd_, data.data() + have, chunk);
        if (got < 0 && errno == EINTR) {
            data.resize(have);
            continue;
        }
        if (got < 0) {
            data.resize(have);
            throw streamReadError();
        }
        data.resize(have + static_cast<std::size_t>(got));
        if (got == 0)
            return false;
    }
    return true;
}

} // namespace platform
