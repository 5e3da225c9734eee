#pragma once

// Putting a batch's cards in place, as databases commit: workers write
// their cards into new unnamed files without waiting for the disk, and one
// committer thread syncs a whole group at once (writing started for every
// file, then each waited for, so that the journal commits them together),
// puts the group's files in place one at a time, syncs their folders once,
// and only then reports them. After a power cut each output is still the
// old file or the whole new one; a process killed at any moment leaves at
// most one hidden temporary name (the committer's, while it replaces a
// file), never one for each waiting worker.

#include "batch_report.h"

#include "codec/safe_write.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

// A card written into its new file, waiting to be put in place.
struct PendingCard {
    long long sequence = 0;
    CardOutcome outcome;
    std::chrono::steady_clock::time_point started;
    platform::PreparedFile file;
};

class Committer {
public:
    // Starts the committer's thread; where no thread can start, each card
    // is synced and put in place by the thread that hands it over.
    explicit Committer(Reporter &reporter);
    ~Committer();
    Committer(const Committer &) = delete;
    Committer &operator=(const Committer &) = delete;

    // Hands over a card whose file is pending; waits while many wait. Its
    // outcome is reported once it is in place (or could not be put there).
    void hand(PendingCard card);

    // No more cards come: returns once every card handed over is in place
    // and reported.
    void finish();

private:
    void run();
    // Syncs, puts in place and reports `group`, in order.
    void commit(std::deque<PendingCard> &group);

    Reporter &reporter_;
    std::mutex mutex_;
    std::condition_variable handed_;
    std::condition_variable taken_;
    std::deque<PendingCard> waiting_;
    bool closed_ = false;
    std::thread thread_;
};
