#pragma once

// Scheduling a batch's cards: the queue of cards waiting for a worker
// thread, and how many workers the machine gives.

#include "cli/card_options.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

// Text held by cards waiting for a worker, beyond the first waiting card.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

// The number of processors this process may run on, at least 1.
int processorCount();

// The workers a batch has when -j is not given: one for every processor
// but one, which is left to the threads that put the cards in place (see
// batch_commit.h). Into one folder on tmpfs those use about a core between
// them (renames, one at a time, and the freeing of replaced files), and a
// worker beside them on that core slows the whole batch: measured on 15
// processors, with other work on the machine, 10,000 cards a run, best of
// five, -j 14 gave 16,900 cards a second, -j 12 and 13 16,200–16,300, and
// -j 15 14,100. On a disk the batch waits for the device at any count. With
// fewer than four processors every one draws: one less would cost a third
// or more of the speed. Under an address-space limit, at most one for each
// kWorkerAddressSpace the limit leaves beside what is mapped already, and at
// least one.
int defaultBatchWorkers();

// The address space a worker takes beside the others while it draws: its
// faces, its stack and the room its cards are given (see batch_room.h).
// Measured with mixed cards under a limit: one worker more for each 192 MiB
// wrote every card as fast as the best fixed count.
inline constexpr std::size_t kWorkerAddressSpace = std::size_t{192} << 20;

struct Job {
    long long sequence = 0;  // the card's place among the batch's cards
    long long line = 0;
    CardOptions options;
};

// Cards waiting for a worker: at most `capacity`, and no more than
// kMaxQueuedBytes of text, so that a huge batch is never held whole. Safe
// to use from several threads; every wait ends when a stop is requested.
class JobQueue {
public:
    explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits for room, then queues `job`; false when the run is stopping.
    // `whileWaiting`, when given, is called now and then during the wait.
    bool push(Job job, const std::function<void()> &whileWaiting = {});

    // Queues `job` to be the next one taken, whatever the room: a job a
    // worker took and gives back.
    void putBack(Job job);

    // No more jobs will come.
    void close();

    // The next job; none when the queue is closed and empty, or the run is
    // stopping (waiting jobs are then never started).
    std::optional<Job> pop();

private:
    std::mutex mutex_;
    std::condition_variable jobAdded_;
    std::condition_variable roomMade_;
    std::deque<Job> queue_;
    std::size_t capacity_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};
