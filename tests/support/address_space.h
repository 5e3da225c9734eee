#pragma once

// The process's mapped address space, as the kernel counts it against an
// address-space limit.

#include <cstddef>
#include <cstdio>

// The process's mapped address space now, in bytes (0 when it cannot be
// read).
inline std::size_t mappedBytes()
{
    unsigned long pages = 0;
    if (std::FILE *file = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(file, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(file);
    }
    return std::size_t(pages) * 4096;
}
