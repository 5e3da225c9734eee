/*
 * Hands clipboard contents to a helper process, and holds that process's main routine too. On the
 * starting side, startClipboardKeeper encodes the formats, spawns the program with a socket as
 * standard input and a pipe as standard output, sends the bytes and waits for "ok\n". On the other
 * side, runClipboardKeeper reads to the end of input, decodes, takes the clipboard, answers, and
 * serves until it loses ownership. The keeper answers only after the sender has closed its end of
 * the socket, so that close must come before the wait.
 */
#include "desktop/clipboard_keeper.h"

#include "codec/errors.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopeGuard>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace platform {

namespace {

constexpr char kHeader[] = "vellora-clipboard 1\n";
constexpr qsizetype kMaxMimeType = 255;

// The blank and the newline are the separators of a format line, so a type holding either would be
// split in the wrong place by decodeKeeperInput.
bool validMimeType(const QByteArray &type)
{
    if (type.isEmpty() || type.size() > kMaxMimeType)
        return false;
    for (const char c : type)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

[[noreturn]] void throwBadInput() { throw Error(Error::Kind::Other, "Invalid clipboard keeper input"); }

// ---------------------------------------------------------------------------
// Starting the keeper

using Clock = std::chrono::steady_clock;

// Returns 0 once the deadline has passed, which callers take as a timeout instead of polling with
// it. The cap of 60000 keeps the value within int for poll; a later deadline is simply polled
// again.
int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 60'000));
}

// Writes all of `bytes` to the non-blocking socket `fd` before `deadline`.
bool sendAll(int fd, const QByteArray &bytes, Clock::time_point deadline)
{
    const char *next = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        // MSG_NOSIGNAL: a keeper that died must not take this process with
        // it through SIGPIPE.
        const ssize_t sent = ::send(fd, next, left, MSG_NOSIGNAL);
        if (sent > 0) {
            next += sent;
            left -= std::size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const int wait = millisecondsLeft(deadline);
            if (wait == 0 || ::poll(&p, 1, wait) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads the keeper's answer: "ok\n" once it owns the clipboard; anything
// else, an end of input or the deadline mean it does not.
bool readOk(int fd, Clock::time_point deadline)
{
    std::string answer;
    while (answer.size() < 3) {
        pollfd p{fd, POLLIN, 0};
        const int wait = millisecondsLeft(deadline);
        if (wait == 0)
            return false;
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[3];
        // Asks only for what is still missing: after "ok" has arrived, the next read asks for 1
        // byte. The loop condition keeps this above 0, so a result of 0 means the end of input.
        const ssize_t got = ::read(fd, buffer, sizeof buffer - answer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        answer.append(buffer, std::size_t(got));
    }
    return answer == "ok\n";
}

// The environment of this process with DISPLAY and the platform replaced:
// the keeper always speaks X11.
std::vector<std::string> keeperEnvironment(const QByteArray &display)
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        // WAYLAND_DISPLAY goes as well, and DISPLAY is dropped before the new one is added, so the
        // keeper's environment holds each name once.
        if (entry.starts_with("DISPLAY=") || entry.starts_with("QT_QPA_PLATFORM=") ||
            entry.starts_with("WAYLAND_DISPLAY="))
            continue;
        env.emplace_back(entry);
    }
    env.push_back("DISPLAY=" + display.toStdString());
    env.emplace_back("QT_QPA_PLATFORM=xcb");
    return env;
}

void closeQuietly(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    // The -1 makes a second call harmless, so startClipboardKeeper can close descriptors early and
    // still leave all four to its scope guard.
    fd = -1;
}

// ---------------------------------------------------------------------------
// The keeper's side

QByteArray readAllInput(int fd)
{
    QByteArray input;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throwBadInput();
        // Only the end of input completes the data. It comes when the last descriptor for the
        // sender's end of the socket is closed, so no other process may inherit one.
        if (got == 0)
            return input;
        input.append(buffer, qsizetype(got));
    }
}

xcb_atom_t clipboardAtom(xcb_connection_t *connection)
{
    static constexpr char name[] = "CLIPBOARD";
    // The 0 asks the server to create the atom if it does not exist yet. The length leaves out the
    // terminating NUL, and the reply is allocated by xcb for the caller to free, hence std::free,
    // which accepts null.
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

std::uint32_t x11ClipboardOwner(xcb_connection_t *connection)
{
    const xcb_atom_t atom = clipboardAtom(connection);
    if (atom == XCB_ATOM_NONE)
        return 0;
    xcb_get_selection_owner_reply_t *reply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom), nullptr);
    const std::uint32_t owner = reply ? reply->owner : 0;
    std::free(reply);
    return owner;
}

// The server gives every client a base and a mask, and each resource a
// client creates is that base with bits of the mask set.
bool x11WindowIsOurs(xcb_connection_t *connection, std::uint32_t window)
{
    const xcb_setup_t *setup = xcb_get_setup(connection);
    // Clearing the mask bits leaves the client's base. With base 0x04400000 and mask 0x001fffff,
    // window 0x04400007 gives 0x04400000 and is ours, while 0x04600007 gives 0x04600000 and is
    // not. Window 0 stands for no owner.
    return window != 0 && (window & ~setup->resource_id_mask) == setup->resource_id_base;
}

QByteArray encodeKeeperInput(const std::vector<ClipboardFormat> &formats)
{
    QByteArray out(kHeader);
    for (const ClipboardFormat &format : formats) {
        if (!validMimeType(format.mimeType))
            throw Error(Error::Kind::Other, "Invalid clipboard format");
        out += format.mimeType;
        out += ' ';
        // The count lets the bytes follow raw, newlines included: three bytes of PNG data become
        // "image/png 3\n" and then those three bytes, with nothing after them before the next
        // line.
        out += QByteArray::number(format.bytes.size());
        out += '\n';
        out += format.bytes;
    }
    return out;
}

std::vector<ClipboardFormat> decodeKeeperInput(const QByteArray &input)
{
    if (!input.startsWith(kHeader))
        throwBadInput();
    std::vector<ClipboardFormat> formats;
    // Skips the 20 characters of the header; sizeof also counts the terminating NUL.
    qsizetype at = qsizetype(sizeof kHeader - 1);
    while (at < input.size()) {
        const qsizetype lineEnd = input.indexOf('\n', at);
        // The longest line allowed is 279 characters: a type of 255, the blank and up to 23 for
        // the count, more than the 19 digits of the largest 64-bit number.
        if (lineEnd < 0 || lineEnd - at > kMaxMimeType + 24)
            throwBadInput();
        const QByteArray line = input.mid(at, lineEnd - at);
        const qsizetype blank = line.indexOf(' ');
        if (blank < 0)
            throwBadInput();
        ClipboardFormat format;
        format.mimeType = line.left(blank);
        const QByteArray count = line.mid(blank + 1);
        bool ok = false;
        const qlonglong size = count.toLongLong(&ok);
        // Digits only: toLongLong would also take a sign or blanks.
        const bool digits = !count.isEmpty() && std::all_of(count.begin(), count.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        // The size is compared with the bytes that remain, not added to the position first, as a
        // huge count could overflow that sum. The digits test has already ruled out negative
        // sizes.
        if (!validMimeType(format.mimeType) || !ok || !digits || size > input.size() - (lineEnd + 1))
            throwBadInput();
        format.bytes = input.mid(lineEnd + 1, qsizetype(size));
        at = lineEnd + 1 + qsizetype(size);
        formats.push_back(std::move(format));
    }
    if (formats.empty())
        throwBadInput();
    return formats;
}

bool startClipboardKeeper(const QString &keeperPath, const KeeperTarget &target,
                          const std::vector<ClipboardFormat> &formats,
                          std::chrono::milliseconds timeout)
{
    int input[2] = {-1, -1};
    int answer[2] = {-1, -1};
    pid_t pid = -1;
    bool started = false;
    // Runs on every way out, exceptions included. Unless the keeper has answered, it is killed and
    // then reaped, so that no zombie stays behind; once `started` is true it is left running.
    const auto cleanup = qScopeGuard([&] {
        for (int *fd : {&input[0], &input[1], &answer[0], &answer[1]})
            closeQuietly(*fd);
        if (pid > 0 && !started) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    });
    try {
        // One deadline covers encoding, sending and waiting for the answer, so a slow send leaves
        // less time for the answer.
        const Clock::time_point deadline = Clock::now() + timeout;
        const QByteArray data = encodeKeeperInput(formats);
        const QByteArray path = keeperPath.toLocal8Bit();
        if (path.isEmpty() || ::access(path.constData(), X_OK) != 0)
            return false;
        // Input goes through a socket because send with MSG_NOSIGNAL does not work on a pipe.
        // Close-on-exec keeps the parent's ends out of the keeper; holding input[0] itself, it
        // would never see the end of its input.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 ||
            ::pipe2(answer, O_CLOEXEC) != 0)
            return false;

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        if (posix_spawn_file_actions_init(&actions) != 0)
            return false;
        const auto freeActions = qScopeGuard([&] { posix_spawn_file_actions_destroy(&actions); });
        if (posix_spawnattr_init(&attributes) != 0)
            return false;
        const auto freeAttributes = qScopeGuard([&] { posix_spawnattr_destroy(&attributes); });

        // Standard input is the picture, standard output the answer; the
        // keeper outlives any terminal, so it has none and no error output.
        // Every other descriptor of this process stays behind.
        sigset_t noSignals;
        // Blocked and ignored signals are inherited through exec. The empty mask and the default
        // actions keep this process's own signal settings from leaking into the keeper.
        sigemptyset(&noSignals);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGHUP);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        // The actions run in the order added. The two dup2 calls must precede closefrom, which
        // closes the original descriptors; the copies at 0 and 1 do not carry the close-on-exec
        // flag.
        if (posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO) != 0 ||
            posix_spawn_file_actions_adddup2(&actions, answer[1], STDOUT_FILENO) != 0 ||
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
            posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0 ||
            posix_spawn_file_actions_addchdir_np(&actions, "/") != 0 ||
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF) != 0 ||
            posix_spawnattr_setsigmask(&attributes, &noSignals) != 0 ||
            posix_spawnattr_setsigdefault(&attributes, &defaults) != 0)
            return false;

        std::vector<std::string> args{path.toStdString()};
        if (target.x11Owner != 0) {
            args.emplace_back("--owner");
            args.push_back(std::to_string(target.x11Owner));
        }
        const std::vector<std::string> env = keeperEnvironment(target.display);
        // The pointers lead into the strings of `args` and `env`, so both lists must be complete
        // before this point: a later push_back could move the strings. They must also live until
        // posix_spawn returns.
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        if (posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), envp.data()) != 0) {
            // The value of pid is unspecified after a failed spawn, and the scope guard must not
            // kill whatever process it might name.
            pid = -1;
            return false;
        }
        // With the keeper's ends closed here, a keeper that dies shows up as a failed send or as
        // the end of its answer, not as a wait until the deadline.
        closeQuietly(input[1]);
        closeQuietly(answer[1]);

        // Only this end becomes non-blocking, so that a full buffer cannot hold sendAll past the
        // deadline. The two ends of a socket pair have separate status flags, so the keeper's
        // reads still block.
        const int flags = ::fcntl(input[0], F_GETFL);
        if (flags < 0 || ::fcntl(input[0], F_SETFL, flags | O_NONBLOCK) != 0)
            return false;
        if (!sendAll(input[0], data, deadline))
            return false;
        // The end of input tells the keeper that the picture is complete.
        closeQuietly(input[0]);
        started = readOk(answer[0], deadline);
        return started;
    } catch (...) {
        return false;
    }
}

int runClipboardKeeper(int argc, char **argv)
{
    std::uint32_t requiredOwner = 0;
    if (argc == 3 && std::strcmp(argv[1], "--owner") == 0) {
        char *end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(argv[2], &end, 10);
        // Zero is refused because it means "no check" below. Text such as "12x" stops short of the
        // end, and "-1" wraps to a value above 32 bits where unsigned long has 64.
        if (errno != 0 || end == argv[2] || *end != '\0' || value == 0 || value > 0xFFFFFFFFul)
            return 2;
        requiredOwner = std::uint32_t(value);
    } else if (argc != 1) {
        std::fputs("usage: vellora-clipboard-keeper [--owner WINDOW] < formats\n", stderr);
        return 2;
    }
    // If the starter has gone, writing the answer then fails with an error instead of ending the
    // process by a signal.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<ClipboardFormat> formats;
    try {
        formats = decodeKeeperInput(readAllInput(STDIN_FILENO));
    } catch (...) {
        return 1;
    }

    // A count of 1 hides "--owner" from Qt. QGuiApplication keeps a reference to this variable, so
    // it must outlive `app`.
    int appArgc = 1;
    QGuiApplication app(appArgc, argv);
    // Null when Qt runs on a platform plugin other than xcb.
    auto *x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return 1;
    xcb_connection_t *connection = x11->connection();

    // Another program that copied since the hand-over keeps the clipboard.
    if (requiredOwner != 0 && x11ClipboardOwner(connection) != requiredOwner)
        return 0;

    auto *data = new QMimeData;
    for (const ClipboardFormat &format : formats)
        data->setData(QString::fromLatin1(format.mimeType), format.bytes);
    formats.clear();
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The clipboard takes ownership of `data`, so it must not be deleted here.
    clipboard->setMimeData(data, QClipboard::Clipboard);
    // setMimeData reports no result, so the server is asked who owns the clipboard now. The
    // question travels on the same connection and is therefore handled after the claim.
    if (!x11WindowIsOurs(connection, x11ClipboardOwner(connection)))
        return 1;

    QObject::connect(clipboard, &QClipboard::changed, &app, [clipboard](QClipboard::Mode mode) {
        // The signal also comes for other modes, such as the mouse selection, and for changes that
        // leave the keeper as owner; neither may end it.
        if (mode == QClipboard::Clipboard && !clipboard->ownsClipboard())
            QCoreApplication::quit();
    });

    // The answer, then nothing more on standard output: the program that
    // started the keeper stops waiting at the end of it.
    const bool answered = ::write(STDOUT_FILENO, "ok\n", 3) == 3;
    // dup2 closes the pipe's write end and keeps descriptor 1 in use, so no file opened later can
    // land there and receive stray output.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    if (!answered)
        return 1;
    return app.exec();
}

} // namespace platform
