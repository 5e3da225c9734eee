#include "codec/safe_write.h"

#include "codec/errors.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Symbolic links followed before a path is taken to loop, as the kernel does.
constexpr int kMaxLinks = 40;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Gives up the descriptor without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor and says whether the close succeeded.
    bool close()
    {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Writes every byte; false with errno set when it cannot (ENOSPC for a
// write that took nothing).
bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done == 0)
            errno = ENOSPC;
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

class DescriptorSink final : public ByteSink {
public:
    explicit DescriptorSink(int fd) : fd_(fd) {}

    void write(const char *data, std::size_t size) override
    {
        if (!writeAll(fd_, data, size))
            throw streamWriteError(errno);
        written_ += size;
    }

    std::uint64_t written() const { return written_; }

private:
    int fd_;
    std::uint64_t written_ = 0;
};

class MemorySink final : public ByteSink {
public:
    void write(const char *data, std::size_t size) override { bytes.append(data, size); }
    std::string bytes;
};

// File systems that cannot sync say so with EINVAL or ENOSYS; that is no
// failure of the write.
bool synced(int fd)
{
    return ::fsync(fd) == 0 || errno == EINVAL || errno == ENOSYS;
}

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name `path` finally stands for once every symbolic link on its last
// component is followed, whether that name exists or not (a dangling link
// names the file to create). Sets `error` and returns "" when the links
// cannot be read or loop.
std::string finalName(std::string path, int &error)
{
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return path;
            error = errno;
            return {};
        }
        if (!S_ISLNK(info.st_mode))
            return path;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
            if (length < 0) {
                error = errno;
                return {};
            }
            if (static_cast<std::size_t>(length) < target.size()) {
                target.resize(static_cast<std::size_t>(length));
                break;
            }
            target.resize(target.size() * 2);
        }
        path = target.starts_with('/') ? target : folderOf(path) + "/" + target;
    }
    error = ELOOP;
    return {};
}

// Whether the folder open as `folder` lets files be added but none removed
// or renamed over (the append-only attribute): a replacement put there could
// neither take the name nor be taken away again.
bool onlyAppends(const std::string &folder)
{
    const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    return fd.valid() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & FS_APPEND_FL) != 0;
}

// A hidden name for a new file beside its target. The bits come from the
// kernel's generator, which never blocks once the system has started; should
// it fail, a counter and the process and time still keep names of this
// process apart, and a name taken is tried again anyway.
std::string randomName()
{
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
        static std::atomic<std::uint64_t> counter{0};
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        bits = (std::uint64_t(::getpid()) << 40) ^ std::uint64_t(now.tv_nsec) ^
               (std::uint64_t(now.tv_sec) << 20) ^ (counter.fetch_add(1) << 52);
    }
    char name[32];
    std::snprintf(name, sizeof name, ".%016llx.tmp", static_cast<unsigned long long>(bits));
    return name;
}

// Rewrites the existing file `target` in place. Its new size is reserved on
// the disk before anything is written, so that a full disk is found while
// the file is still whole. Content of unknown size is made in memory first.
void writeInPlace(const std::string &shown, const std::string &target, const FileContent &content)
{
    Descriptor fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        throw cannotCreateFile(shown, errno);

    std::optional<MemorySink> made;
    std::uint64_t size = 0;
    if (content.size) {
        size = *content.size;
    } else {
        made.emplace();
        content.produce(*made);
        size = made->bytes.size();
    }

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw cannotCreateFile(shown, errno);
    // Reserved without changing the file's size or contents, so a refusal
    // leaves the file exactly as it was.
    int reserveError = 0;
    if (size > 0) {
        while (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
            if (errno != EINTR) {
                reserveError = errno;
                break;
            }
        }
    }
    // A file system that cannot reserve can still be trusted with a file no
    // larger than the space it already holds.
    if (reserveError != 0 &&
        !((reserveError == EOPNOTSUPP || reserveError == ENOSYS) &&
          static_cast<std::uint64_t>(info.st_blocks) * 512 >= size))
        throw cannotCreateFile(shown, reserveError);

    DescriptorSink sink(fd.get());
    if (made)
        sink.write(made->bytes.data(), made->bytes.size());
    else
        content.produce(sink);
    if (::ftruncate(fd.get(), static_cast<off_t>(sink.written())) != 0 || !synced(fd.get()) ||
        !fd.close())
        throw streamWriteError(errno);
}

// A new file in the folder open as `folder`, unnamed when the file system
// allows, otherwise under a hidden random name; the name, if any, is removed
// again unless the file was put in place.
class Replacement {
public:
    explicit Replacement(int folder) : folder_(folder)
    {
        fd_.reset(::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        if (fd_.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return;
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = randomName();
            fd_.reset(::openat(folder_, name_.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                               0666));
            if (fd_.valid() || errno != EEXIST)
                break;
        }
        if (!fd_.valid())
            name_.clear();
    }

    ~Replacement()
    {
        fd_.reset();
        if (!name_.empty())
            ::unlinkat(folder_, name_.c_str(), 0);
    }

    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // Whether the file has no name yet (O_TMPFILE): a killed process leaves
    // nothing of it.
    bool unnamed() const { return fd_.valid() && name_.empty(); }

    // Closes and removes the file now rather than at the end of its scope.
    void discard()
    {
        fd_.reset();
        if (!name_.empty())
            ::unlinkat(folder_, name_.c_str(), 0);
        name_.clear();
    }

    // Puts the file in place as `target` in the folder, replacing what is
    // there. Returns 0, or the errno value of the failure. With `replaced`,
    // a file replaced is kept open there (O_PATH) rather than freed by the
    // rename; else, and on failure, it is set to -1.
    int commit(const std::string &target, bool replacing, int *replaced = nullptr)
    {
        if (replaced != nullptr)
            *replaced = -1;
        if (name_.empty()) {
            // An unnamed file gets a name only now. A new name takes it at
            // once; a file to replace is reached through a temporary name,
            // as a link cannot be made over an existing one.
            if (!replacing) {
                const int error = link(target);
                if (error != EEXIST)
                    return error;
            }
            int error = EEXIST;
            for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
                name_ = randomName();
                error = link(name_);
            }
            if (error != 0) {
                name_.clear();
                return error;
            }
        } else if (!fd_.close()) {
            return EIO;
        }
        Descriptor old(replaced != nullptr
                           ? ::openat(folder_, target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
                           : -1);
        if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0)
            return errno;
        name_.clear();
        if (replaced != nullptr)
            *replaced = old.release();
        return 0;
    }

private:
    // Gives the unnamed file the name `name` in the folder: through /proc,
    // which works for every user, or else directly, which needs the right to
    // reach files by descriptor.
    int link(const std::string &name)
    {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != ENOENT)
            return errno;
        if (::linkat(fd_.get(), "", folder_, name.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        return errno;
    }

    int folder_;
    Descriptor fd_;
    std::string name_;
};

// Opens the folder a new file goes in: for reading where allowed, so that
// it can be synced once the file is in place, else only as a path.
int openFolder(const std::string &folderPath)
{
    const int fd = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

// A new unnamed file, written but neither synced nor in place.
struct PreparedFile::State {
    std::string shown;
    std::string target;
    std::string name;
    bool replacing = false;
    Descriptor folder;
    std::optional<Replacement> file;
};

namespace {

// Writes `content` as a new file beside `target` and puts it in place.
// `existing` describes the file replaced, if any. With `deferred`, a new
// unnamed file is left there unsynced and not in place instead.
void replace(const std::string &shown, const std::string &target, const struct stat *existing,
             const FileContent &content, std::unique_ptr<PreparedFile::State> *deferred)
{
    const std::string name = nameOf(target);
    if (name.empty())
        throw cannotCreateFile(shown, EISDIR);
    const std::string folderPath = folderOf(target);
    auto state = std::make_unique<PreparedFile::State>();
    Descriptor &folder = state->folder;
    folder.reset(openFolder(folderPath));
    if (!folder.valid())
        throw cannotCreateFile(shown, errno);

    // An existing file the user may not write is refused, as writing it in
    // place would be, rather than silently replaced by the rename.
    if (existing != nullptr) {
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            throw cannotCreateFile(shown, errno);
        if (onlyAppends(folderPath))
            return writeInPlace(shown, target, content);
    }

    Replacement &file = state->file.emplace(folder.get());
    if (!file.valid()) {
        const int error = errno;
        // Where no file may be created, an existing file the user may write
        // can still be saved, in place.
        if (existing != nullptr && (error == EACCES || error == EPERM))
            return writeInPlace(shown, target, content);
        throw cannotCreateFile(shown, error);
    }

    DescriptorSink sink(file.fd());
    content.produce(sink);
    // Keep the replaced file's owner and permission bits; a new file keeps
    // what the umask gave it. Best effort: only root may give a file away,
    // and file systems without Unix permissions refuse both; the picture
    // matters more than its mode. The mode is set last, as a change of owner
    // clears the set-user-ID bits.
    if (existing != nullptr) {
        [[maybe_unused]] const int owned = ::fchown(file.fd(), existing->st_uid, existing->st_gid);
        ::fchmod(file.fd(), existing->st_mode & 07777);
    }
    if (deferred != nullptr && file.unnamed()) {
        state->shown = shown;
        state->target = target;
        state->name = name;
        state->replacing = existing != nullptr;
        *deferred = std::move(state);
        return;
    }
    // The bytes are made durable before the name makes them the file.
    if (!synced(file.fd()))
        throw streamWriteError(errno);
    if (const int error = file.commit(name, existing != nullptr); error != 0) {
        // A folder may let a user create files but not replace another
        // user's (the sticky bit of /tmp); a file they may write is then
        // rewritten in place, as where no file may be created.
        if (existing != nullptr && (error == EPERM || error == EACCES)) {
            file.discard();
            return writeInPlace(shown, target, content);
        }
        throw cannotCreateFile(shown, error);
    }
}

// writeFileSafely, or with `deferred` prepareFileSafely.
void writeFile(const std::string &path, const FileContent &content,
               std::unique_ptr<PreparedFile::State> *deferred)
{
    if (path.empty())
        throw cannotCreateFile(path, ENOENT);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            throw cannotCreateFile(path, errno);
        // A new name, or a link to one.
        int error = 0;
        const std::string target = finalName(path, error);
        if (target.empty())
            throw cannotCreateFile(path, error);
        return replace(path, target, nullptr, content, deferred);
    }
    if (S_ISDIR(info.st_mode))
        throw cannotCreateFile(path, EISDIR);
    if (!S_ISREG(info.st_mode)) {
        // Devices, pipes and terminals are written into; replacing them
        // would break what they connect to.
        const Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd.valid())
            throw cannotCreateFile(path, errno);
        return writeToDescriptor(fd.get(), content);
    }
    int error = 0;
    const std::string target = finalName(path, error);
    if (target.empty())
        throw cannotCreateFile(path, error);
    // A link the kernel follows by itself (/proc/self/fd/N for a file that
    // has since been removed) names no file a replacement could go beside;
    // it is written in place.
    struct stat named {};
    if (::stat(target.c_str(), &named) != 0 || named.st_dev != info.st_dev ||
        named.st_ino != info.st_ino)
        return writeInPlace(path, path, content);
    replace(path, target, &info, content, deferred);
}

} // namespace

void writeToDescriptor(int fd, const FileContent &content)
{
    DescriptorSink sink(fd);
    content.produce(sink);
}

void writeFileSafely(const std::string &path, const FileContent &content)
{
    writeFile(path, content, nullptr);
}

PreparedFile::PreparedFile() = default;
PreparedFile::~PreparedFile() = default;
PreparedFile::PreparedFile(PreparedFile &&) noexcept = default;
PreparedFile &PreparedFile::operator=(PreparedFile &&) noexcept = default;

PreparedFile prepareFileSafely(const std::string &path, const FileContent &content)
{
    PreparedFile prepared;
    writeFile(path, content, &prepared.state_);
    return prepared;
}

bool PreparedFile::pending() const { return state_ != nullptr; }

int PreparedFile::fd() const { return state_ ? state_->file->fd() : -1; }

int PreparedFile::folder() const { return state_ ? state_->folder.get() : -1; }

void PreparedFile::commit(int *replaced)
{
    if (replaced != nullptr)
        *replaced = -1;
    if (!state_)
        return;
    const std::unique_ptr<State> state = std::move(state_);
    Replacement &file = *state->file;
    if (const int error = file.commit(state->name, state->replacing, replaced); error != 0) {
        // As in writeFileSafely: a sticky folder's file of another user
        // that this one may write is rewritten in place, from the new file,
        // which holds the whole content.
        if (state->replacing && (error == EPERM || error == EACCES)) {
            struct stat written {};
            if (::fstat(file.fd(), &written) != 0)
                throw cannotCreateFile(state->shown, errno);
            const int fd = file.fd();
            const FileContent copy{std::uint64_t(written.st_size), [fd](ByteSink &sink) {
                                       char piece[65536];
                                       for (off_t at = 0;;) {
                                           const ssize_t got = ::pread(fd, piece, sizeof piece, at);
                                           if (got < 0 && errno == EINTR)
                                               continue;
                                           if (got < 0)
                                               throw streamReadError();
                                           if (got == 0)
                                               return;
                                           sink.write(piece, std::size_t(got));
                                           at += got;
                                       }
                                   }};
            writeInPlace(state->shown, state->target, copy);
            return;
        }
        throw cannotCreateFile(state->shown, error);
    }
}

} // namespace platform
