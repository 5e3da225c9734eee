/*
 * Keeps a private copy of standard error for the program's own lines and points descriptor 2 at
 * /dev/null, so that whatever else writes there is dropped. Until that is done, or where it cannot
 * be, both accessors give plain standard error.
 */
#include "cli/user_errors.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::FILE *stream = nullptr;
int descriptor = STDERR_FILENO;

} // namespace

void keepStandardErrorForOurselves()
{
    if (stream != nullptr || kSanitized)
        return;
    // From 3 up, so the copy never lands on a standard descriptor that happens to be closed.
    const int own = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::FILE *file = ::fdopen(own, "w");
    if (null < 0 || file == nullptr) {
        // Without either, standard error stays as it is.
        if (file != nullptr)
            std::fclose(file);
        else
            ::close(own);
        if (null >= 0)
            ::close(null);
        return;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    // Text still buffered must leave before descriptor 2 changes its target.
    std::fflush(stderr);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    stream = file;
    descriptor = own;
}

std::FILE *userErrors() { return stream != nullptr ? stream : stderr; }

int userErrorsFd() { return descriptor; }
