#pragma once

// The fuzz input as a file: an unnamed file in memory whose /proc name opens
// it anew, as a user's file would be, so that the readers' file paths are
// fuzzed as well as their reads from memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

inline int inputDescriptor()
{
    static const int fd = ::memfd_create("fuzz-input", 0);
    if (fd < 0)
        std::abort();
    return fd;
}

// The name the input file is opened by.
inline const std::string &inputFile()
{
    static const std::string path = "/proc/self/fd/" + std::to_string(inputDescriptor());
    return path;
}

// Makes the input file hold exactly `data`.
inline void putInput(const std::uint8_t *data, std::size_t size)
{
    const int fd = inputDescriptor();
    if (::ftruncate(fd, 0) != 0)
        std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0)
            std::abort();
        done += std::size_t(n);
    }
}

} // namespace fuzz
