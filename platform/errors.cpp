/*
 * Builds Error values that pair a kind with a ready-made message; the two file errors also take an
 * errno value and end with the system's reason for it.
 */
#include "errors.h"

#include <cstring>
#include <initializer_list>

namespace platform {

std::string systemReason(int errnum)
{
    // Copied at once, since strerror may reuse its buffer on a later call.
    std::string reason = std::strerror(errnum);
    // The empty test comes first because back() on an empty string is undefined; a reason of only
    // dots and spaces ends up empty.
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

Error cannotOpenFile(std::string_view path, int errnum)
{
    // The temporary string from systemReason outlives the join call, so the view of it stays
    // valid.
    return Error(Error::Kind::OpenFailed,
                 join({"Cannot open file \"", path, "\". ", systemReason(errnum)}));
}

Error cannotCreateFile(std::string_view path, int errnum)
{
    return Error(Error::Kind::CreateFailed,
                 join({"Cannot create file \"", path, "\". ", systemReason(errnum)}));
}

Error streamReadError() { return Error(Error::Kind::ReadFailed, "Stream read error"); }

Error streamWriteError() { return Error(Error::Kind::WriteFailed, "Stream write error"); }

Error invalidBitmap() { return Error(Error::Kind::InvalidImage, "Bitmap image is not valid"); }

Error outOfResources() { return Error(Error::Kind::OutOfResources, "Out of system resources"); }

Error invalidInteger(std::string_view text)
{
    return Error(Error::Kind::InvalidInteger, join({"'", text, "' is not a valid integer value"}));
}

} // namespace platform
