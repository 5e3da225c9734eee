#pragma once

// A file opened for reading by the picture readers: opening never waits on
// a FIFO, a folder is refused as the system would refuse to read it, and a
// regular file is read at any offset without moving through it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class InputFile {
public:
    // Opens `path`, bytes as the file system holds them. Throws "Cannot open
    // file "<path>". <reason>" with the system's reason when it cannot be
    // opened or is a folder.
    explicit InputFile(const std::string &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    int descriptor() const { return fd_; }

    // A regular file has a known size and is read with readAt(); anything
    // else (a FIFO, a device) only from its start with readStart().
    bool isRegular() const { return regular_; }
    std::uint64_t size() const { return size_; }

    // Reads exactly `count` bytes at `offset` of a regular file into `into`.
    // Throws "Stream read error" when the file ends first or the read fails.
    void readAt(std::uint64_t offset, std::uint64_t count, unsigned char *into) const;

    // Reads from the start until `data` holds `limit` bytes or the file
    // ends; returns false at the end of the file. Of a file that is not
    // regular, bytes seen through head() are handed out first, then the rest
    // is read as it comes. Throws "Stream read error" when a read fails.
    bool readStart(std::string &data, std::size_t limit) const;

    // The first `count` bytes, or all of a shorter file, without moving
    // through a file that is not regular. Throws as readStart().
    std::string head(std::size_t count) const;

private:
    bool readFrom(std::string &data, std::size_t limit) const;

    mutable std::string seen_; // the head of a file that is not regular
    int fd_ = -1;
    bool regular_ = false;
    std::uint64_t size_ = 0;
};

} // namespace platform
