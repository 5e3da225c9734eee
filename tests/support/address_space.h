#pragma once

// The process's mapped address space, as the kernel counts it against an
// address-space limit.

#include <sys/resource.h>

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

// Lowers the address-space limit to what is mapped now plus `room` for its
// scope; the limit before comes back at its end.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::size_t room)
    {
        ::getrlimit(RLIMIT_AS, &before_);
        rlimit limit = before_;
        limit.rlim_cur = mappedBytes() + room;
        ::setrlimit(RLIMIT_AS, &limit);
    }
    ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &before_); }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

private:
    rlimit before_{};
};
