#include "memory.h"

#include "errors.h"

#include <sys/mman.h>

namespace platform {

void requireHeadroom(std::size_t bytes)
{
    // A private writable mapping is charged as the allocations it stands for
    // would be: against the address-space limit and, where the system keeps
    // strict accounts, the commit limit. Untouched, it is never backed.
    void *room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
        throw outOfResources();
    ::munmap(room, bytes);
}

} // namespace platform
