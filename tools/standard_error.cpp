/*
 * Moves the original standard error to a private descriptor and points descriptor 2 at /dev/null,
 * falling back to plain stderr when a step fails.
 */
#include "standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VELLORA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELLORA_SANITIZED 1
#endif
#ifdef VELLORA_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

std::FILE *ownErrors = nullptr;
int ownFd = STDERR_FILENO;

} // namespace

void takeStandardError()
{
    if (ownErrors)
        return;
    // The lower bound of 3 keeps the copy off the standard descriptors, even if one of them is
    // closed.
    const int own = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::FILE *stream = ::fdopen(own, "w");
    if (null < 0 || !stream) {
        if (null >= 0)
            ::close(null);
        // fclose() also closes the descriptor under the stream, so own is closed directly only
        // when no stream was made.
        if (stream)
            std::fclose(stream);
        else
            ::close(own);
        return;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    std::fflush(stderr);
    if (::dup2(null, STDERR_FILENO) < 0) {
        ::close(null);
        std::fclose(stream);
        return;
    }
    ::close(null);
    ownErrors = stream;
    ownFd = own;
#ifdef VELLORA_SANITIZED
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<long>(own)));
#endif
}

std::FILE *programErrors()
{
    return ownErrors ? ownErrors : stderr;
}

int programErrorsFd()
{
    return ownFd;
}
