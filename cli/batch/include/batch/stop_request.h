#pragma once

// Stopping a batch: SIGINT and SIGTERM ask the run to stop; every wait of
// the run looks at the request now and then.

#include <chrono>

#include <signal.h>

// How often waits look at the stop request (and the progress bar is drawn).
inline constexpr auto kStopPoll = std::chrono::milliseconds(100);

// Whether a signal has asked the run to stop.
bool stopRequested();

// The signal that asked the run to stop, 0 while none has.
int stopSignal();

// Catches SIGINT and SIGTERM for its lifetime. The handler only sets the
// stop request and is reset by its first signal, so that a second one ends
// the program as usual.
class StopOnSignals {
public:
    StopOnSignals();
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals &) = delete;
    StopOnSignals &operator=(const StopOnSignals &) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};
