#pragma once

// What a batch tells its user: the outcome of every card on standard error,
// in the order of the lines whatever the order the cards are done in, the
// summary, and on a terminal a progress bar.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// Lines read ahead of the oldest one not yet reported: reports come in line
// order, so this bounds what is kept for them behind a slow card.
inline constexpr long long kMaxLinesAhead = 4096;

// Whether standard error is a terminal a progress bar can be drawn on.
bool showsProgress();

// The outcome of every card, reported in the order of the lines, and the
// progress bar. Safe to use from several threads.
class Reporter {
public:
    // With `progressBar`, a bar is drawn on standard error; `total`, when
    // known, is the number of cards to come.
    Reporter(bool progressBar, std::optional<long long> total);

    // Records the card `sequence` of batch line `line`: written, or failed
    // with `error`. Reports every card up to the first one still missing.
    void done(long long sequence, long long line, std::optional<std::string> error);

    // Waits until card `sequence` is at most kMaxLinesAhead cards ahead of
    // the oldest one not yet reported; false when the run is stopping.
    bool waitForRoom(long long sequence);

    // Draws the progress bar if it is due; for waits that see no cards end.
    void tick();

    // Removes the progress bar, prints `readError` when the batch could not
    // be read to its end, then the summary; returns whether any card failed.
    bool finish(bool interrupted, const std::optional<std::string> &readError);

private:
    using Clock = std::chrono::steady_clock;

    struct Outcome {
        long long line = 0;
        std::optional<std::string> error;
    };

    // Reports the cards recorded up to the first one still missing, or with
    // `all` every card recorded; whether it printed anything.
    bool flush(bool all);
    void drawBarNowAndThen();
    void drawBar();
    void clearBar();

    std::mutex mutex_;
    std::condition_variable roomChanged_;
    std::map<long long, Outcome> pending_;
    long long next_ = 0;
    long long finished_ = 0;
    long long written_ = 0;
    long long failed_ = 0;
    bool bar_;
    bool shown_ = false;
    std::optional<long long> total_;
    Clock::time_point start_;
    Clock::time_point lastDrawn_{};
};
