// vellora-card: draws a signature card with the window's engine, without a
// window, and writes it as BMP or PNG; with --batch, many cards at once;
// with --serve, cards by URL. No display is needed. See cardHelpText() for
// the command line.

#include "batch/batch_schedule.h"
#include "batch/card_batch.h"
#include "cli/card_io.h"
#include "cli/card_options.h"
#include "cli/card_render.h"
#include "server/card_server.h"
#include "cli/user_errors.h"

#include "codec/errors.h"
#include "codec/memory.h"
#include "graphics/font_match.h"

#include <tiffio.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Errors are one line on standard error.
void printError(const std::string &message)
{
    std::fputs((oneLine(message) + '\n').c_str(), userErrors());
}

// Standard error carries the one line that says why a card was not written,
// so what the picture libraries have to say is kept off it: the warnings and
// errors libtiff would print itself for a file opened without handlers of
// its own (the picture reader gives its own; these catch the rest). The
// program's own error line says what failed. What libraries print to
// descriptor 2 by themselves goes nowhere (see user_errors.h).
void quietLibraries()
{
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
}

// `name` with the current folder in front when it is relative, so that
// errors about the file name it in full, as the window does. The folder is
// taken as bytes, like the name; where it cannot be read the name stays.
std::string fromCurrentFolder(const std::string &name)
{
    if (name.empty() || name.starts_with('/'))
        return name;
    std::vector<char> folder(4096);
    while (!getcwd(folder.data(), folder.size())) {
        if (errno != ERANGE || folder.size() > (1u << 20))
            return name;
        folder.resize(folder.size() * 2);
    }
    std::string path(folder.data());
    if (!path.ends_with('/'))
        path += '/';
    return path + name;
}

// The libraries' own start-up (their initialisers, run before main;
// fontconfig's configuration and caches) ends the
// program with an abort or a crash when an allocation of theirs is refused.
// So before any of it runs, the room it takes is asked for: the executable's
// pre-initialisers run after every library is mapped and before any
// library's initialiser. Only the system is called here, as nothing else is
// ready yet.
void refuseStartWithoutRoom(int, char **, char **)
{
    void *room = ::mmap(nullptr, platform::kStartupHeadroom, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room != MAP_FAILED) {
        ::munmap(room, platform::kStartupHeadroom);
        return;
    }
    static constexpr char kMessage[] = "Out of system resources\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(kExitFailure);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const refuseStart)(int, char **, char **) =
    refuseStartWithoutRoom;

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// Leaks inside libraries, which no call of ours can free, left out of a
// sanitizer build's leak report (as the fuzzers' suppressions do):
//  - th_brk_new: libthai's word-break dictionary (a trie of libdatrie's),
//    opened on the first Thai text broken into lines, kept for the rest of
//    the process and never freed.
extern "C" const char *__lsan_default_suppressions() { return "leak:th_brk_new\n"; }
// Standard error carries the program's own lines: no list of the
// suppressions used after them.
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
#endif

static int run(int argc, char **argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    CommandLine line;
    try {
        line = parseCommandLine(args);
    } catch (const UsageError &e) {
        std::fprintf(userErrors(), "vellora-card: %s\nTry \"vellora-card --help\" for more information.\n",
                     e.what());
        return kExitUsage;
    }
    if (line.help) {
        std::fputs(cardHelpText().c_str(), stdout);
        return 0;
    }
    if (line.version) {
        std::fputs("vellora-card " VELLORA_VERSION "\n", stdout);
        return 0;
    }
    if (line.listFonts) {
        for (const std::string &family : platform::installedFamilies())
            std::fputs((family + '\n').c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : kExitFailure;
    }

    quietLibraries();

    // A mistyped face would draw in another without a word.
    if (const std::optional<std::string> warning = unknownFaceWarning(line.card.fontName))
        printError(*warning);

    // An avatar from standard input is named as such in messages.
    bool avatarInput = false;
    try {
        if (line.card.avatar == "-") {
            line.card.avatarBytes = std::make_shared<const std::string>(avatarFromStandardInput());
            line.card.avatar = std::string();
            line.card.avatarShown = std::string(kAvatarFromStandardInput);
            avatarInput = true;
        }
    } catch (const std::bad_alloc &) {
        printError(platform::outOfResources().what());
        return kExitFailure;
    } catch (const std::exception &e) {
        printError(e.what());
        return kExitFailure;
    }
    if (line.card.avatar && !avatarInput)
        line.card.avatar = fromCurrentFolder(*line.card.avatar);

    if (line.serve) {
        if (!line.card.avatar)
            line.card.avatar = defaultAvatarFile();
        return runServer(ServerSettings{*line.serve, line.jobs.value_or(processorCount()),
                                        line.card});
    }
    if (line.batch) {
        if (!line.card.avatar)
            line.card.avatar = defaultAvatarFile();
        return runBatch(BatchSettings{*line.batch,
                                      line.batchFormat.value_or(batchFormatFor(*line.batch)),
                                      line.jobs.value_or(defaultBatchWorkers()), line.card,
                                      line.report});
    }
    // A picture's bytes would only garble the terminal.
    if (line.card.output == "-" && ::isatty(STDOUT_FILENO)) {
        printError("Standard output is a terminal: the card is not written there; redirect it "
                   "to a file or a pipe, or name an OUTPUT file");
        return kExitFailure;
    }
    try {
        renderCardFile(line.card);
    } catch (const std::bad_alloc &) {
        printError(platform::outOfResources().what());
        return kExitFailure;
    } catch (const std::exception &e) {
        printError(platform::withReason(e));
        return kExitFailure;
    }
    return 0;
}

int main(int argc, char **argv)
{
    keepStandardErrorForOurselves();
    // Room refused on the way (the arguments, the command line's own work)
    // is a failure like any other, not an abort.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        printError(platform::outOfResources().what());
        return kExitFailure;
    }
}
