#pragma once

// Writing files so that a save never harms what was there: a file is
// replaced only by a complete new one, a killed process leaves nothing
// behind, and devices and pipes are written into rather than replaced.
// Paths are bytes as the file system holds them (std::string), never
// re-encoded, so names that are not UTF-8 reach the disk unchanged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Where the bytes of a file go as they are produced.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Appends `size` bytes. Throws "Stream write error" when they cannot be
    // written.
    virtual void write(const char *data, std::size_t size) = 0;
};

// The content of a file, produced piece by piece into a sink, so that a big
// file never needs to be held in memory whole.
struct FileContent {
    // The exact number of bytes `produce` writes, when it is known before
    // they are made; it lets a file rewritten in place be reserved first.
    std::optional<std::uint64_t> size;
    // Writes the content, start to end, into the sink. May throw; the write
    // is then abandoned as any other failure.
    std::function<void(ByteSink &)> produce;
};

// Writes `content` to the file at `path`:
//  - a regular file, or a name that does not exist yet: the content is
//    written completely into a new file in the same folder, synced, and only
//    then put in place under the name. The new file is unnamed while it is
//    written where the file system allows it (O_TMPFILE), so a killed
//    process leaves nothing behind; elsewhere it has a hidden name that
//    every failure removes. A replaced file keeps its permission bits and,
//    where allowed, its owner; a new one gets 0666 less the umask;
//  - a symbolic link: the file it finally names is written as above (created
//    when the link dangles); the link stays;
//  - anything else that is not a folder (a character device, a FIFO, a
//    terminal, /dev/stdout): opened and written straight into, never
//    replaced;
//  - an existing, writable file in a folder where no file may be created,
//    that only allows appending, or that keeps others from replacing its
//    owner's files (the sticky bit): rewritten in place, but only after its
//    new size is reserved on the disk, so that a full disk fails before one
//    of its bytes changes.
// Throws platform::Error, having removed whatever it created:
//  - "Cannot create file "<path>". <reason>" when the file cannot be
//    created or opened for writing, is a folder, is a file the user may not
//    write, or its new size cannot be reserved; `path` shown with any byte
//    that is not UTF-8 escaped as \xHH;
//  - "Stream write error" when writing or syncing fails part way; a replaced
//    file is then untouched;
//  - whatever `produce` throws.
void writeFileSafely(const std::string &path, const FileContent &content);

// A file written by prepareFileSafely and not yet in place.
class PreparedFile {
public:
    PreparedFile();
    ~PreparedFile();  // a file never put in place vanishes with it
    PreparedFile(PreparedFile &&) noexcept;
    PreparedFile &operator=(PreparedFile &&) noexcept;

    // Whether a file waits to be synced and put in place; when not, the
    // content was already written, synced and in place.
    bool pending() const;
    // The new file, for syncing it (or its file system); -1 when none waits.
    int fd() const;
    // The folder it goes in, for syncing once it is in place: open for
    // reading, or where the folder may not be read only as a path (O_PATH,
    // which cannot be synced); -1 when none waits.
    int folder() const;

    // Puts the waiting file in place under its name, as writeFileSafely
    // does once the bytes are synced: a new name is linked to it at once,
    // an existing file is replaced through a hidden name that stands for
    // the moment of a rename. Throws as writeFileSafely does; nothing is
    // left behind then. Does nothing when none waits.
    // With `replaced`, a file the new one replaces is not freed by the
    // rename: *replaced is set to a descriptor that holds it (O_PATH), and
    // its blocks are freed when that is closed (on a disk mounted with
    // discard, a wait for the device), which the caller may do on another
    // thread; -1 when no file was replaced.
    void commit(int *replaced = nullptr);

    struct State;

private:
    friend PreparedFile prepareFileSafely(const std::string &path, const FileContent &content);
    std::unique_ptr<State> state_;
};

// writeFileSafely(path, content), except that a file that would be written
// as a new unnamed file beside its target (O_TMPFILE) is left neither synced
// nor in place: it is returned pending, for the caller to sync (fdatasync
// on fd(), or syncfs for many at once) and then to commit(). Every other
// target (a device or pipe, a file rewritten in place, a file system without
// unnamed files) is written whole, synced and put in place here, and the
// result is not pending. Throws as writeFileSafely does.
PreparedFile prepareFileSafely(const std::string &path, const FileContent &content);

// Writes `content` into the open descriptor `fd` (such as standard output)
// where it stands, without closing it. Throws "Stream write error" when a
// write fails, and whatever `produce` throws.
void writeToDescriptor(int fd, const FileContent &content);

} // namespace platform
