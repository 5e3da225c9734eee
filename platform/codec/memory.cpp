#include "codec/memory.h"

#include "codec/errors.h"

#include <cstdio>

#include <sys/mman.h>
#include <sys/resource.h>

namespace platform {

namespace {

// Whether the system keeps strict accounts of committed memory
// (vm.overcommit_memory 2), read once.
bool strictCommitAccounting()
{
    static const bool strict = [] {
        int mode = 0;
        if (std::FILE *file = std::fopen("/proc/sys/vm/overcommit_memory", "re")) {
            if (std::fscanf(file, "%d", &mode) != 1)
                mode = 0;
            std::fclose(file);
        }
        return mode == 2;
    }();
    return strict;
}

} // namespace

bool memoryIsLimited()
{
    rlimit space {};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
        return true;
    return strictCommitAccounting();
}

void requireHeadroom(std::size_t bytes)
{
    // Only an address-space limit or strict accounts make the system refuse
    // a mapping of this size; without them the test is left out, as mapping
    // and unmapping make every thread of the process wait on its memory map
    // and cost about a tenth of a card's drawing.
    if (!memoryIsLimited())
        return;
    // A private writable mapping is charged as the allocations it stands for
    // would be: against the address-space limit and, where the system keeps
    // strict accounts, the commit limit. Untouched, it is never backed.
    void *room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
        throw outOfResources();
    ::munmap(room, bytes);
}

} // namespace platform
