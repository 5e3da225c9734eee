#pragma once

// Peak memory of one piece of work, measured where nothing else can blur
// it: the work runs once in a forked child, and the child's peak resident
// size (getrusage's ru_maxrss) less its resident size just before the work
// is what the work took.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace bench {

// The resident size of this process now, in KiB; 0 when it cannot be read.
inline long residentKiB()
{
    long pages = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// What running `work()` once adds to the peak resident size, in KiB, or -1
// when it cannot be measured or the work throws (its message is printed on
// standard error after `label`).
template <typename Work>
long peakGrowthKiB(const char *label, Work &&work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const long before = residentKiB();
        long growth = -1;
        try {
            work();
            rusage usage {};
            ::getrusage(RUSAGE_SELF, &usage);
            growth = usage.ru_maxrss - before;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: %s\n", label, e.what());
        }
        if (::write(fds[1], &growth, sizeof growth) != sizeof growth)
            ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    long growth = -1;
    if (child < 0 || ::read(fds[0], &growth, sizeof growth) != sizeof growth)
        growth = -1;
    ::close(fds[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return growth;
}

} // namespace bench
