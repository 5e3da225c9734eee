// The card modes of vellora-card (single cards, batches, the server): the
// whole command line once the program's small start (vellora-card.cpp) has
// found that it asks for more than the version. Loaded by that start as a
// module of its own, so that the version is answered without the engine's
// libraries; see cardHelpText() for the command line.

#include "batch/batch_schedule.h"
#include "batch/card_batch.h"
#include "cli/card_io.h"
#include "cli/card_options.h"
#include "cli/card_render.h"
#include "server/card_server.h"
#include "cli/start_room.h"
#include "cli/user_errors.h"

#include "codec/errors.h"
#include "codec/memory.h"
#include "graphics/font_match.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Errors are one line on standard error.
void printError(const std::string &message)
{
    std::fputs((oneLine(message) + '\n').c_str(), userErrors());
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

} // namespace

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

// The version the module was built as: the small start refuses a module
// of another build.
extern "C" [[gnu::visibility("default")]] const char vellora_card_modes_version[] = VELLORA_VERSION;

extern "C" [[gnu::visibility("default")]] int vellora_card_modes_main(int argc, char **argv)
{
    keepStandardErrorForOurselves();
    // The room the libraries' start-up takes (start_room.h), asked for
    // again now that all of them are mapped.
    if (!roomForStart()) {
        printError(platform::outOfResources().what());
        return kExitFailure;
    }
    // The fonts' configuration and caches, read while that room is there.
    try {
        platform::requireHeadroom();
        platform::loadFontConfiguration();
    } catch (const std::exception &e) {
        printError(e.what());
        return kExitFailure;
    }
    // Room refused on the way (the arguments, the command line's own work)
    // is a failure like any other, not an abort.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        printError(platform::outOfResources().what());
        return kExitFailure;
    }
}
