#include "codec/memory.h"

#include "codec/errors.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <malloc.h>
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

void requireHeadroom(std::size_t bytes, std::size_t largestBlock)
{
    // Only an address-space limit or strict accounts make the system refuse
    // a mapping of this size; without them the test is left out, as mapping
    // and unmapping make every thread of the process wait on its memory map
    // and cost about a tenth of a card's drawing.
    if (!memoryIsLimited())
        return;
    // A private writable mapping is charged as the allocations it stands for
    // would be: against the address-space limit and, where the system keeps
    // strict accounts, the commit limit. Untouched, it is never backed. The
    // room is asked for as the work takes it: its largest block whole, the
    // rest in pieces, so that free address space split between the
    // mappings already made (threads' stacks, faces, libraries) counts.
    largestBlock = std::min(largestBlock, bytes);
    std::vector<std::pair<void *, std::size_t>> mapped;
    mapped.reserve(1 + (bytes - largestBlock) / kHeadroomPiece + 1);
    bool refused = false;
    for (std::size_t left = bytes; left > 0 && !refused;) {
        const std::size_t size = mapped.empty() && largestBlock > 0
                                     ? largestBlock
                                     : std::min(left, kHeadroomPiece);
        void *room = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED)
            refused = true;
        else
            mapped.emplace_back(room, size);
        left -= size;
    }
    for (const auto &[room, size] : mapped)
        ::munmap(room, size);
    if (refused)
        throw outOfResources();
}

void giveBackMemory()
{
    // Frees the unused pages of every arena, not only the top of the main
    // heap that free() itself gives back.
    ::malloc_trim(0);
}

} // namespace platform
