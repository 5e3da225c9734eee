#pragma once

// The libraries' own start-up (their initialisers; fontconfig's
// configuration and caches) ends the program with an abort or a crash when
// an allocation of theirs is refused. So the room it takes is asked for
// first: by the small start before any library's initialiser runs, and by
// the card modes once their libraries are mapped. Only the system is
// called, as nothing else may be ready yet.

#include "codec/memory.h"

#include <sys/mman.h>

inline bool roomForStart(std::size_t bytes = platform::kStartupHeadroom)
{
    void *room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED)
        return false;
    ::munmap(room, bytes);
    return true;
}
