#pragma once

// Scheduling a batch's cards: the queue of cards waiting for a worker
// thread, and how many workers the machine gives.

#include "card_options.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

// Text held by cards waiting for a worker, beyond the first waiting card.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

// The number of processors this process may run on, at least 1.
int processorCount();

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
    bool push(Job job);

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
