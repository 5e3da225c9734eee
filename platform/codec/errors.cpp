#include "codec/errors.h"

#include <cstring>
#include <initializer_list>

namespace platform {

std::string systemReason(int errnum)
{
    // strerror may keep its text in one buffer for every thread.
    char buffer[256];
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

// The length of the well-formed UTF-8 sequence at the start of `s`
// (shortest form, no surrogates, at most U+10FFFF), or 0 when there is none.
std::size_t utf8SequenceAt(std::string_view s)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80; // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string shownFileName(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(bytes.size());
    while (!bytes.empty()) {
        if (const std::size_t length = utf8SequenceAt(bytes)) {
            shown.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            continue;
        }
        const auto b = static_cast<unsigned char>(bytes.front());
        shown += "\\x";
        shown += kHex[b >> 4];
        shown += kHex[b & 0xF];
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
