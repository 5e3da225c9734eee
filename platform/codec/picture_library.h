#pragma once

// Decoder libraries loaded on first use. libheif (with the AV1 and HEVC
// codecs it links, about 108 MB of mappings) and libjxl are large: linked
// outright they would be mapped into every process at start-up, a card
// with a BMP avatar too. So they are opened with dlopen when the first
// picture of theirs is read, and only by the picture decoder program
// (picture_apart.h), whose process ends with the picture: a library once
// opened is never unmapped, and in the program it would keep that room
// from every card after it. The functions used are looked up by name.

#include "codec/errors.h"

#include <dlfcn.h>

namespace platform::picture {

// Opens `soname` once and for all (never closed: other threads may be
// using it). Throws "Out of system resources" when it cannot be opened,
// which is what a process short of memory meets.
inline void *openLibrary(const char *soname)
{
    void *handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw outOfResources();
    return handle;
}

template <typename Function>
void lookUp(void *library, Function *&into, const char *name)
{
    into = reinterpret_cast<Function *>(::dlsym(library, name));
    if (into == nullptr)
        throw outOfResources();
}

} // namespace platform::picture

// Declares a struct `Name` with a member for each function listed by
// `LIST(X)` (X(function) each), named as the function itself, filled in by
// its constructor from library `soname`.
#define VELLORA_LIBRARY(Name, soname, LIST)                                                   \
    struct Name {                                                                             \
        LIST(VELLORA_LIBRARY_MEMBER)                                                          \
        Name()                                                                                \
        {                                                                                     \
            void *library = ::platform::picture::openLibrary(soname);                         \
            LIST(VELLORA_LIBRARY_LOOKUP)                                                      \
        }                                                                                     \
        /* The library, opened on the first call; throws as openLibrary. */                   \
        static const Name &get()                                                              \
        {                                                                                     \
            static const Name loaded;                                                         \
            return loaded;                                                                    \
        }                                                                                     \
    };
#define VELLORA_LIBRARY_MEMBER(function) decltype(&::function) function = nullptr;
#define VELLORA_LIBRARY_LOOKUP(function) ::platform::picture::lookUp(library, function, #function);
