// vellora-card: draws a signature card with the window's engine, without a
// window, and writes it as BMP or PNG; with --batch, many cards at once;
// with --serve, cards by URL. No display is needed. See cardHelpText() for
// the command line.
//
// This is the program's small start: it answers the version itself and
// hands every other command line to the card modes, a module of their own
// (card_modes.cpp) that links the engine and its libraries (ICU,
// fontconfig, FreeType, HarfBuzz, the picture libraries), so that loading
// those is paid only by a run that draws. The module is looked for beside
// the running program, then in the folder it was installed to; never at a
// name from the environment or the command line.

#include "cli/early_answer.h"
#include "cli/start_room.h"
#include "codec/program_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr char kModule[] = "vellora-card-modes.so";
constexpr char kOutOfResources[] = "Out of system resources";

using ModesMain = int (*)(int, char **);

// The address space the card modes and the libraries they bring take once
// mapped: 42.1 MiB measured (the process's size before and after loading
// them), most of it ICU's data. Their initialisers run inside dlopen, right
// after the mapping, and glib's ends the program (GSlice aborts) when an
// allocation of its is refused there, which a limit within about 0.5 MiB
// above the mapped libraries does. So the room for the mapping and for the
// start-up beyond it is asked for before they are loaded; the memory sweep
// (tests/memory/ulimit_sweep.sh) steps through that range and fails should
// the libraries outgrow this.
constexpr std::size_t kModesMapping = std::size_t{48} << 20;

void fail(const std::string &message)
{
    std::fprintf(stderr, "vellora-card: %s\n", message.c_str());
}

// As the card modes say it: the line alone.
void outOfResources()
{
    std::fputs(kOutOfResources, stderr);
    std::fputc('\n', stderr);
}

// Before any library's initialiser runs (the executable's pre-initialisers
// run after every library is mapped and before any initialiser).
void refuseStartWithoutRoom(int, char **, char **)
{
    if (roomForStart())
        return;
    static constexpr char kMessage[] = "Out of system resources\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(kExitFailure);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const refuseStart)(int, char **, char **) =
    refuseStartWithoutRoom;

// Whether the loader's reason for refusing a library is a want of room.
bool wantOfMemory(const std::string &reason)
{
    for (const char *words : {"failed to map segment", "cannot map zero-fill pages",
                              "annot allocate memory", "out of memory"})
        if (reason.find(words) != std::string::npos)
            return true;
    return false;
}

// The card modes' entry, or null once the one line saying why has been
// written. The first path that exists is the module: a broken one there is
// an error, not a reason to try the next.
ModesMain loadModes()
{
    const std::vector<std::string> paths = platform::companionPaths(kModule, VELLORA_CARD_MODULE_DIR);
    for (const std::string &path : paths) {
        if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
            continue;
        if (!roomForStart(kModesMapping + platform::kStartupHeadroom)) {
            outOfResources();
            return nullptr;
        }
        // Global: the module provides MHD_queue_response over the HTTP
        // library's, which the library, loaded later, must find before its
        // own (server/card_server_refusals.h). The module exports nothing
        // else of its own.
        void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (module == nullptr) {
            const char *why = ::dlerror();
            const std::string reason = why ? why : "unknown reason";
            // Mapping it and its libraries needs room an address-space
            // limit may not leave: that is a want of memory like any other.
            // The loader says so only in its words (errno is its own).
            if (wantOfMemory(reason) || !roomForStart())
                outOfResources();
            else
                fail("Cannot load the card module " + path + ": " + reason);
            return nullptr;
        }
        const auto *version = static_cast<const char *>(::dlsym(module, "vellora_card_modes_version"));
        const auto entry = reinterpret_cast<ModesMain>(::dlsym(module, "vellora_card_modes_main"));
        if (version == nullptr || entry == nullptr) {
            fail("The card module " + path + " is not vellora-card's");
            return nullptr;
        }
        if (std::strcmp(version, VELLORA_VERSION) != 0) {
            fail("The card module " + path + " is of version " + std::string(version).substr(0, 40) +
                 ", not " VELLORA_VERSION);
            return nullptr;
        }
        return entry;
    }
    std::string looked;
    for (const std::string &path : paths)
        looked += (looked.empty() ? "" : ", ") + path;
    fail(std::string("Cannot find the card module ") + kModule + " (looked for " + looked + ")");
    return nullptr;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// Leaks inside libraries, which no call of ours can free, left out of a
// sanitizer build's leak report (as the fuzzers' suppressions do):
//  - th_brk_new: libthai's word-break dictionary (a trie of libdatrie's),
//    opened on the first Thai text broken into lines, kept for the rest of
//    the process and never freed;
//  - FcInitLoadConfigAndFonts: fontconfig's parser of its configuration
//    files loses a block of its own while it reads them (inside expat's
//    callbacks; no pointer to it ever leaves the library).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:th_brk_new\nleak:FcInitLoadConfigAndFonts\n";
}
// Standard error carries the program's own lines: no list of the
// suppressions used after them. The leaks' whole stacks are taken, not only
// the frames of libraries built with frame pointers, so that a suppression
// above finds its function (fontconfig's frames have none).
extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0:fast_unwind_on_malloc=0";
}
#endif

int main(int argc, char **argv)
{
    try {
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        if (earlyAnswer(args) == EarlyAnswer::Version) {
            std::fputs("vellora-card " VELLORA_VERSION "\n", stdout);
            return 0;
        }
    } catch (const std::bad_alloc &) {
        outOfResources();
        return kExitFailure;
    }
    const ModesMain modes = loadModes();
    return modes ? modes(argc, argv) : kExitFailure;
}
