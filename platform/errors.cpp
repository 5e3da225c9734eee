#include "errors.h"

#include <cstring>

namespace platform {

std::string systemReason(int errnum)
{
    std::string reason = std::strerror(errnum);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    return reason;
}

Error cannotOpenFile(std::string_view path, int errnum)
{
    return Error(Error::Kind::OpenFailed,
                 "Cannot open file \"" + std::string(path) + "\". " + systemReason(errnum));
}

Error cannotCreateFile(std::string_view path, int errnum)
{
    return Error(Error::Kind::CreateFailed,
                 "Cannot create file \"" + std::string(path) + "\". " + systemReason(errnum));
}

Error streamReadError() { return Error(Error::Kind::ReadFailed, "Stream read error"); }

Error streamWriteError() { return Error(Error::Kind::WriteFailed, "Stream write error"); }

Error invalidBitmap() { return Error(Error::Kind::InvalidImage, "Bitmap image is not valid"); }

Error outOfResources() { return Error(Error::Kind::OutOfResources, "Out of system resources"); }

Error invalidInteger(std::string_view text)
{
    return Error(Error::Kind::InvalidInteger,
                 "'" + std::string(text) + "' is not a valid integer value");
}

} // namespace platform
