#include "picture_apart.h"

#include "codec/errors.h"
#include "codec/input_file.h"
#include "codec/program_files.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VELLORA_PICTURE_DECODER_DIR
#error "VELLORA_PICTURE_DECODER_DIR: the folder the picture decoder is installed to"
#endif

extern char **environ;

namespace platform::picture {

namespace {

using Clock = std::chrono::steady_clock;

// The answer's head, in this machine's byte order (the decoder is built
// with the program): then the message and the reason of an error, or the
// pixels, row by row.
struct Answer {
    std::uint32_t magic = kMagic;
    std::int32_t kind = kPicture; // an Error::Kind, or kPicture
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t messageSize = 0;
    std::uint32_t reasonSize = 0;

    static constexpr std::uint32_t kMagic = 0x56504431; // "VPD1"
    static constexpr std::int32_t kPicture = -1;
};

// The longest error message an answer may carry.
constexpr std::uint32_t kLongestMessage = 1 << 16;

// The formats the decoder reads.
const Format *const kApartFormats[] = {&kHeifFormat, &kJxlFormat};

// --- In the program ---

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd)
    {
        close();
        fd_ = fd;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// `fd` (owned), moved to 4 or above where it is lower: the decoder's
// descriptors 0 to 3 are then set from it and the others without one
// overwriting another, whichever the program has closed. Throws "Out of
// system resources" for a descriptor that could not be had.
int aboveStandard(int fd)
{
    if (fd < 0)
        throw outOfResources();
    if (fd >= 4)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
    ::close(fd);
    if (moved < 0)
        throw outOfResources();
    return moved;
}

// A file in memory holding `bytes`.
int memoryFileOf(std::string_view bytes)
{
    Descriptor file(aboveStandard(::memfd_create("picture", MFD_CLOEXEC)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw outOfResources();
        done += std::size_t(n);
    }
    return file.release();
}

// Where the decoder is looked for (program_files.h).
std::vector<std::string> decoderPaths()
{
    return companionPaths(kDecoderProgram, VELLORA_PICTURE_DECODER_DIR);
}

class SpawnActions {
public:
    SpawnActions()
    {
        if (::posix_spawn_file_actions_init(&actions_) != 0)
            throw outOfResources();
    }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    posix_spawn_file_actions_t *get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes()
    {
        if (::posix_spawnattr_init(&attributes_) != 0)
            throw outOfResources();
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;
    posix_spawnattr_t *get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// The decoder, started, until it has been waited for.
class Decoder {
public:
    Decoder(std::vector<std::string> arguments, int input, int output)
    {
        SpawnActions actions;
        SpawnAttributes attributes;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // Nothing of the program's own descriptors (sockets, outputs,
        // faces) reaches it; its signals are as a new program's.
        if (::posix_spawn_file_actions_adddup2(actions.get(), input, 3) != 0 ||
            ::posix_spawn_file_actions_adddup2(actions.get(), output, 1) != 0 ||
            ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
            ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0 ||
            ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 4) != 0 ||
            ::posix_spawnattr_setsigmask(attributes.get(), &none) != 0 ||
            ::posix_spawnattr_setsigdefault(attributes.get(), &all) != 0 ||
            ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0)
            throw outOfResources();
        for (const std::string &path : decoderPaths()) {
            arguments[0] = path;
            std::vector<char *> argv;
            for (std::string &argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            const int failed = ::posix_spawn(&pid_, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
            if (failed == 0)
                return;
            pid_ = -1;
            // Not there, or not a program: the next place. Anything else
            // (no memory, no process to be had) ends the search.
            if (failed != ENOENT && failed != EACCES && failed != ENOEXEC && failed != ENOTDIR)
                break;
        }
        throw outOfResources();
    }

    ~Decoder()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            status();
        }
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // How it ended, waiting until `deadline` at most, then stopping it;
    // -1 when that cannot be told.
    int statusBy(Clock::time_point deadline)
    {
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return status;
            }
            if (done < 0 && errno != EINTR) {
                pid_ = -1; // SIGCHLD ignored: it is gone unseen
                return -1;
            }
            if (Clock::now() >= deadline)
                ::kill(pid_, SIGKILL);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -1;
    }

private:
    int status()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0)
            if (errno != EINTR) {
                status = -1;
                break;
            }
        pid_ = -1;
        return status;
    }

    pid_t pid_ = -1;
};

enum class Read { Done, Ended, TimedOut };

// Reads exactly `size` bytes of the pipe into `into` before `deadline`.
Read readExactly(int pipe, void *into, std::size_t size, Clock::time_point deadline)
{
    auto *at = static_cast<char *>(into);
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Read::TimedOut;
        pollfd ready{pipe, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::min<long long>(left, INT_MAX)));
        if (polled < 0 && errno != EINTR)
            return Read::Ended;
        if (polled <= 0)
            continue;
        const ssize_t n = ::read(pipe, at, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return Read::Ended;
        at += n;
        size -= std::size_t(n);
    }
    return Read::Done;
}

// Reads `size` bytes of text, as readExactly(); an answer longer than
// any message ends there.
Read readText(int pipe, std::uint32_t size, std::string &text, Clock::time_point deadline)
{
    if (size > kLongestMessage)
        return Read::Ended;
    text.resize(size);
    return readExactly(pipe, text.data(), size, deadline);
}

// --- In the decoder ---

bool writeAll(int fd, const void *data, std::size_t size)
{
    const auto *at = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

bool answerError(Error::Kind kind, const std::string &message, const std::string &reason)
{
    Answer answer;
    answer.kind = std::int32_t(kind);
    answer.messageSize = std::uint32_t(std::min<std::size_t>(message.size(), kLongestMessage));
    answer.reasonSize = std::uint32_t(std::min<std::size_t>(reason.size(), kLongestMessage));
    return writeAll(1, &answer, sizeof answer) && writeAll(1, message.data(), answer.messageSize) &&
           writeAll(1, reason.data(), answer.reasonSize);
}

bool answerError(const Error &e) { return answerError(e.kind(), e.what(), e.reason()); }

bool answerPicture(const Picture &picture)
{
    Answer answer;
    answer.width = picture.width();
    answer.height = picture.height();
    if (!writeAll(1, &answer, sizeof answer))
        return false;
    for (int y = 0; y < picture.height(); ++y)
        if (!writeAll(1, picture.row(y), std::size_t(picture.width()) * sizeof(Rgb)))
            return false;
    return true;
}

template <typename Number>
bool parse(const char *text, Number &into)
{
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), into);
    return error == std::errc() && end == view.data() + view.size();
}

// The `count` bytes of descriptor 3.
std::string input(std::uint64_t count)
{
    if (count > kMostLibraryBytes)
        throw outOfResources();
    std::string bytes(std::size_t(count), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(3, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw streamReadError();
        done += std::size_t(n);
    }
    return bytes;
}

} // namespace

Picture decodeApart(const Bytes &bytes, const Format &format, Size size, Rgb background, std::int64_t maxPixels)
{
    // The bytes: the file itself, as it is open (the decoder reads it from
    // its start, never moving through it), or a file in memory.
    Descriptor held;
    int input = bytes.file() != nullptr ? bytes.file()->descriptor() : -1;
    if (input < 0)
        held.reset(memoryFileOf(bytes.memory()));
    else if (input < 4)
        held.reset(aboveStandard(::fcntl(input, F_DUPFD_CLOEXEC, 4)));
    if (held.get() >= 0)
        input = held.get();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw outOfResources();
    Descriptor reading(ends[0]), answering(ends[1]);
    reading.reset(aboveStandard(reading.release()));
    answering.reset(aboveStandard(answering.release()));

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kDecoderSeconds);
    Decoder decoder({"", format.apart, std::to_string(bytes.size()), std::to_string(size.width),
                     std::to_string(size.height), std::to_string(background), std::to_string(maxPixels)},
                    input, answering.get());
    // Only the decoder holds the pipe's writing end now: its end is the
    // end of the answer.
    answering.close();

    const auto failed = [&](Read read) -> Error {
        if (read == Read::TimedOut)
            return outOfResources();
        const int status = decoder.statusBy(deadline);
        if (status == -1 || !WIFSIGNALED(status))
            return outOfResources(); // short of memory to start, or unseen
        switch (WTERMSIG(status)) {
        case SIGKILL: // by the system, short of memory
        case SIGXCPU: // past a limit the system sets
        case SIGXFSZ: return outOfResources();
        default: return invalidBitmap(); // it crashed on the picture
        }
    };

    Answer answer;
    Read read = readExactly(reading.get(), &answer, sizeof answer, deadline);
    if (read != Read::Done)
        throw failed(read);
    if (answer.magic != Answer::kMagic)
        throw invalidBitmap();
    if (answer.kind != Answer::kPicture) {
        std::string message, reason;
        if ((read = readText(reading.get(), answer.messageSize, message, deadline)) != Read::Done ||
            (read = readText(reading.get(), answer.reasonSize, reason, deadline)) != Read::Done)
            throw failed(read);
        if (answer.kind < 0 || answer.kind > std::int32_t(Error::Kind::Other))
            throw invalidBitmap();
        decoder.statusBy(deadline); // it ends as soon as it has answered
        throw Error(Error::Kind(answer.kind), message, reason);
    }
    if (answer.width != size.width || answer.height != size.height)
        throw invalidBitmap();
    Picture picture = Picture::uninitialized(size.width, size.height);
    for (int y = 0; y < size.height; ++y)
        if ((read = readExactly(reading.get(), picture.row(y), std::size_t(size.width) * sizeof(Rgb), deadline)) !=
            Read::Done)
            throw failed(read);
    decoder.statusBy(deadline);
    return picture;
}

int decoderMain(int argc, char **argv)
{
    if (argc != 7)
        return 2;
    const Format *format = nullptr;
    for (const Format *apart : kApartFormats)
        if (std::strcmp(apart->apart, argv[1]) == 0)
            format = apart;
    std::uint64_t count = 0;
    Size size;
    Rgb background = 0;
    std::int64_t maxPixels = 0;
    if (format == nullptr || !parse(argv[2], count) || !parse(argv[3], size.width) || !parse(argv[4], size.height) ||
        !parse(argv[5], background) || !parse(argv[6], maxPixels) || size.isEmpty())
        return 2;
    try {
        const std::string bytes = input(count);
        answerPicture(decodeHere(Bytes(bytes), *format, size, background, maxPixels));
    } catch (const Error &e) {
        answerError(e);
    } catch (const std::bad_alloc &) {
        answerError(outOfResources());
    } catch (const std::exception &) {
        answerError(invalidBitmap());
    }
    return 0;
}

} // namespace platform::picture
