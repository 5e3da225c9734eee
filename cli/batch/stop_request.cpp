/*
 * Keeps the last caught signal's number in one atomic that handler and waits share; relaxed order
 * is enough for polling, as no other data is published with it.
 */
#include "batch/stop_request.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void requestStop(int signo) { requested.store(signo, std::memory_order_relaxed); }

} // namespace

bool stopRequested() { return requested.load(std::memory_order_relaxed) != 0; }

int stopSignal() { return requested.load(); }

StopOnSignals::StopOnSignals()
{
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes an interrupted read(), but poll() still returns EINTR.
    action.sa_flags = int(unsigned(SA_RESETHAND) | unsigned(SA_RESTART));
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
}

StopOnSignals::~StopOnSignals()
{
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
}
