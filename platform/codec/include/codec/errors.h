#pragma once

// Errors of the platform layer. Every failure is an exception of type
// platform::Error whose what() is the UTF-8 text the user is shown; only the
// top of the program (the window's error report, the command line's standard
// error) displays it.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Error : public std::runtime_error {
public:
    enum class Kind {
        OpenFailed,      // a file could not be opened for reading
        CreateFailed,    // a file could not be created for writing
        ReadFailed,      // a stream ended early or could not be read
        WriteFailed,     // a write failed part way
        InvalidImage,    // the bytes are not a picture we can read
        OutOfResources,  // a size that cannot be held
        InvalidInteger,  // text that is not an integer
        Other,
    };

    Error(Kind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    // With the system's reason for the failure (see withReason()), which
    // the classic message itself does not carry.
    Error(Kind kind, const std::string &message, std::string reason)
        : std::runtime_error(message), kind_(kind), reason_(std::move(reason))
    {
    }

    Kind kind() const noexcept { return kind_; }
    // The system's reason ("No space left on device"), empty when none.
    const std::string &reason() const noexcept { return reason_; }

private:
    Kind kind_;
    std::string reason_;
};

// The message of `e` as the command line shows it: what() followed by the
// system's reason when the error carries one ("Stream write error: No
// space left on device"). The window shows what() alone, as it always has.
std::string withReason(const std::exception &e);

// The operating system's message for errno value `errnum`, without a
// trailing full stop.
std::string systemReason(int errnum);

// A file name (bytes, as the file system holds them) as it is shown in a
// message: valid UTF-8 unchanged, every other byte as \xHH (upper-case
// hexadecimal), so that the message stays valid UTF-8 and the name can be
// told apart.
std::string shownFileName(std::string_view bytes);

// Builders for the standard errors; the texts are the ones the user sees.
// The paths are bytes and are shown as shownFileName() gives them.
Error cannotOpenFile(std::string_view path, int errnum);   // Cannot open file "%s". %s
Error cannotCreateFile(std::string_view path, int errnum); // Cannot create file "%s". %s
Error streamReadError();                                   // Stream read error
Error streamWriteError();                                  // Stream write error
// Stream write error, with errno value `errnum` as its reason (none for 0).
Error streamWriteError(int errnum);
Error invalidBitmap();                                     // Bitmap image is not valid
Error outOfResources();                                    // Out of system resources
Error invalidInteger(std::string_view text);               // '%s' is not a valid integer value

} // namespace platform
