#pragma once

// What a batch tells its user: the outcome of every card on standard error,
// in the order of the lines whatever the order the cards are done in, the
// summary, and on a terminal a progress bar.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// Lines read ahead of the oldest one not yet reported: reports come in line
// order, so this bounds what is kept for them behind a slow card.
inline constexpr long long kMaxLinesAhead = 4096;

// Whether standard error is a terminal a progress bar can be drawn on.
bool showsProgress();

// What became of one batch line.
struct CardOutcome {
    long long line = 0;
    // The output the line names, none when it names none (or could not be
    // read).
    std::optional<std::string> output;
    // Why no card was written; none when it was.
    std::optional<std::string> error;
    // When the card was started (seconds since 1970) and how long it took.
    double start = 0;
    double seconds = 0;
};

// The seconds since 1970 now, for CardOutcome::start.
double secondsSinceEpoch();

// The report line of `outcome`, as --report writes it (without its line
// end): a JSON object with "line", "output" (null when none), "status"
// ("written" or "failed"), "error" for a failure, "start" and "seconds".
// File names are shown as in messages (bytes that are not UTF-8 as \xHH).
std::string reportLine(const CardOutcome &outcome);
// The outcome of every card, reported in the order of the lines, and the
// progress bar. Safe to use from several threads.
class Reporter {
public:
    // With `progressBar`, a bar is drawn on standard error; `total`, when
    // known, is the number of cards to come. With `report` (open for
    // writing, named `reportName`), every outcome is also written there as
    // its reportLine, in the same order.
    Reporter(bool progressBar, std::optional<long long> total, std::FILE *report = nullptr,
             std::string reportName = {});

    // Records the card `sequence`: written, or failed. Reports every card
    // up to the first one still missing.
    void done(long long sequence, CardOutcome outcome);

    // Notes a warning about card `sequence` (batch line `line`), printed as
    // "line N: WARNING" where the card's outcome is reported, before it.
    void warn(long long sequence, long long line, std::string warning);

    // Waits until card `sequence` is at most kMaxLinesAhead cards ahead of
    // the oldest one not yet reported; false when the run is stopping.
    bool waitForRoom(long long sequence);

    // Draws the progress bar if it is due; for waits that see no cards end.
    void tick();

    // Removes the progress bar, prints `readError` when the batch could not
    // be read to its end, then the summary; returns whether any card failed
    // or the report could not be written (which is said before the
    // summary).
    bool finish(bool interrupted, const std::optional<std::string> &readError);

private:
    using Clock = std::chrono::steady_clock;

    // Reports the cards recorded up to the first one still missing, or with
    // `all` every card recorded; whether it printed anything.
    bool flush(bool all);
    void drawBarNowAndThen();
    void drawBar();
    void clearBar();

    std::mutex mutex_;
    std::condition_variable roomChanged_;
    std::map<long long, CardOutcome> pending_;
    std::map<long long, std::pair<long long, std::string>> warnings_;
    long long next_ = 0;
    long long finished_ = 0;
    long long written_ = 0;
    long long failed_ = 0;
    bool bar_;
    bool shown_ = false;
    std::optional<long long> total_;
    Clock::time_point start_;
    Clock::time_point lastDrawn_{};
    std::FILE *report_;
    std::string reportName_;
    bool reportFailed_ = false;
    int reportErrno_ = 0;  // why writing the report failed
};
