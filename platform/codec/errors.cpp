/*
 * Builds the exceptions the codec throws, pairing each kind with its fixed text. Errors about a
 * path pass the name through the escaping function and put the system's reason in the message
 * itself, while a stream write error keeps its reason in a separate field. That field reaches the
 * text only when the caller asks for it through withReason.
 */
#include "codec/errors.h"

#include "codec/utf8.h"

#include <cstring>
#include <initializer_list>

namespace platform {

std::string systemReason(int errnum)
{
    // strerror may keep its text in one buffer for every thread.
    char buffer[256];
    // The GNU form returns a pointer that need not be `buffer`, so the text is copied from the
    // result, not from the array.
    std::string reason = ::strerror_r(errnum, buffer, sizeof buffer);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    return reason;
}

namespace {

// Joins the pieces of a message with append() rather than operator+, which
// trips a false -Wrestrict in g++ 12's optimised builds.
std::string join(std::initializer_list<std::string_view> pieces)
{
    std::string text;
    for (std::string_view piece : pieces)
        text.append(piece);
    return text;
}

} // namespace

std::string shownFileName(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(bytes.size());
    while (!bytes.empty()) {
        if (const std::size_t length = utf8SequenceLength(bytes)) {
            shown.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            continue;
        }
        // Without the unsigned cast, a byte above 0x7F could index kHex negatively where char is
        // signed. 0xE9 gives digits 14 and 9, shown as \xE9.
        const auto b = static_cast<unsigned char>(bytes.front());
        shown += "\\x";
        shown += kHex[b >> 4];
        shown += kHex[b & 0xF];
        // Dropping just one byte lets a valid sequence right after a bad byte still be recognised.
        bytes.remove_prefix(1);
    }
    return shown;
}

Error cannotOpenFile(std::string_view path, int errnum)
{
    return Error(Error::Kind::OpenFailed,
                 join({"Cannot open file \"", shownFileName(path), "\". ", systemReason(errnum)}));
}

Error cannotCreateFile(std::string_view path, int errnum)
{
    return Error(Error::Kind::CreateFailed, join({"Cannot create file \"", shownFileName(path),
                                                  "\". ", systemReason(errnum)}));
}

Error streamReadError() { return Error(Error::Kind::ReadFailed, "Stream read error"); }

Error streamWriteError() { return Error(Error::Kind::WriteFailed, "Stream write error"); }

Error streamWriteError(int errnum)
{
    return Error(Error::Kind::WriteFailed, "Stream write error",
                 errnum != 0 ? systemReason(errnum) : std::string());
}

std::string withReason(const std::exception &e)
{
    // The pointer form of the cast yields null for other exception types, which then show what()
    // alone.
    const auto *error = dynamic_cast<const Error *>(&e);
    if (error == nullptr || error->reason().empty())
        return e.what();
    return join({e.what(), ": ", error->reason()});
}

Error invalidBitmap() { return Error(Error::Kind::InvalidImage, "Bitmap image is not valid"); }

Error outOfResources() { return Error(Error::Kind::OutOfResources, "Out of system resources"); }

Error invalidInteger(std::string_view text)
{
    return Error(Error::Kind::InvalidInteger, join({"'", text, "' is not a valid integer value"}));
}

} // namespace platform
