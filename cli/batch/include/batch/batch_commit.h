#pragma once

// Putting a batch's cards in place, as databases commit: workers write
// their cards into new unnamed files without waiting for the disk, and the
// committer makes them durable and puts them in place in groups, on three
// threads that work at once, so that no step waits for another's disk
// work:
//  - the syncing thread takes every card waiting as a group and makes the
//    group durable (see syncGroup()); cards handed over meanwhile gather
//    into the next group, which grows as long as the disk is slow;
//  - the placing thread puts the synced files in place one at a time,
//    syncs each of their folders once for all the files it has, and only
//    then reports them;
//  - the closing thread lets go of the files they replaced, whose blocks
//    the file system then frees: on a disk mounted with discard a wait for
//    the device for every file, which would otherwise hold up the renames.
// After a power cut each output is still the old file or the whole new one;
// a process killed at any moment leaves at most one hidden temporary name
// (the placing thread's, while it replaces a file), never one for each
// waiting worker.

#include "batch/batch_descriptors.h"
#include "batch/batch_report.h"

#include "codec/safe_write.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// A card written into its new file, waiting to be put in place.
struct PendingCard {
    long long sequence = 0;
    CardOutcome outcome;
    std::chrono::steady_clock::time_point started;
    platform::PreparedFile file;
    // Its share of the batch's descriptors, given back once it is in place
    // and its folder synced (and the file it replaced let go).
    HeldDescriptors descriptors;
};

class Committer {
public:
    // Starts the committer's threads. Where the syncing thread cannot
    // start, each card is synced and put in place by the thread that hands
    // it over; where the placing thread cannot, the syncing thread places
    // too; where the closing thread cannot, the placing thread closes.
    // The descriptors a replaced file holds until it is let go are given
    // back to `descriptors`.
    Committer(Reporter &reporter, Descriptors &descriptors);
    ~Committer();
    Committer(const Committer &) = delete;
    Committer &operator=(const Committer &) = delete;

    // Hands over a card whose file is pending; waits while many are on
    // their way. Its outcome is reported once it is in place (or could not
    // be put there).
    void hand(PendingCard card);

    // No more cards come: returns once every card handed over is in place
    // and reported, and every file replaced is let go.
    void finish();

private:
    using Group = std::deque<PendingCard>;

    void syncLoop();
    void placeLoop();
    void closeLoop();
    // Puts `group`'s synced files in place, syncs their folders and
    // reports the group, in order.
    void place(Group &group);
    // Lets go of a replaced file: on the closing thread, or here. With
    // `counted`, the descriptor is given back to the budget once closed.
    void release(int replaced, bool counted);

    Reporter &reporter_;
    Descriptors &descriptors_;
    std::mutex mutex_;
    std::condition_variable handed_;    // cards wait to be synced, or no more come
    std::condition_variable readied_;   // cards wait to be placed, or no more come
    std::condition_variable reported_;  // room for more cards on their way
    std::condition_variable replaced_;  // files wait to be let go, or no more come
    std::condition_variable released_;  // room for more files to be let go
    Group waiting_;                     // to be synced
    Group ready_;                       // synced, to be placed
    std::vector<std::pair<int, bool>> replacedFiles_;  // to be let go, and counted
    std::size_t maxOnTheirWay_ = 1;     // cards on their way at most
    std::size_t maxReplaced_ = 1;       // replaced files waiting at most
    std::size_t onTheirWay_ = 0;        // cards handed over and not yet reported
    bool closed_ = false;               // no more cards are handed over
    bool syncingDone_ = false;
    bool placingDone_ = false;
    bool threaded_ = false;             // cards go to the syncing thread
    std::mutex placeMutex_;             // held by the thread placing files
    std::thread closer_;
    std::thread placer_;
    std::thread syncer_;
};

// Makes the files of `group` durable: writing is started for every file
// before any is waited for, so that the device has the whole group at once
// and the later waits find their files written; then each file is synced
// (fdatasync). A card whose file could not be made durable gets its error
// ("Stream write error") and its file is dropped.
//
// One syncfs for the group would flush the device's cache once rather than
// once a file, but it also waits for every other program's unwritten data
// on the file system: measured on ext4 with other work on the machine, it
// was slower than a fdatasync for each file in most runs, by 3–25% for BMP
// cards and up to 50% for PNG cards at -j 8. More syncing threads gained
// nothing either: the disk itself was busy 90% of the time.
void syncGroup(std::deque<PendingCard> &group);
