/*
 * Passes jobs between threads through a queue bounded by count and by bytes of text, and picks the
 * number of workers. push waits for room and pop for a job, both waking at least every kStopPoll
 * to notice a stop. bytes_ is the text held by the queued jobs, so it changes together with queue_
 * under mutex_.
 */
#include "batch_schedule.h"

#include "stop_request.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <sched.h>

namespace {

std::size_t textBytes(const Job &job) { return job.options.text.size(); }

} // namespace

int processorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

int defaultBatchWorkers()
{
    const int processors = processorCount();
    return processors < 4 ? processors : processors - 1;
}

bool JobQueue::push(Job job, const std::function<void()> &whileWaiting)
{
    std::unique_lock lock(mutex_);
    const auto room = [&] {
        // An empty queue takes a job of any size; a text above kMaxQueuedBytes would otherwise
        // wait for ever.
        return queue_.empty() ||
               (queue_.size() < capacity_ && bytes_ + textBytes(job) <= kMaxQueuedBytes);
    };
    while (!room()) {
        if (stopRequested())
            return false;
        roomMade_.wait_for(lock, kStopPoll);
        if (whileWaiting && !room()) {
            // The callback runs unlocked, so that workers can go on taking jobs meanwhile.
            lock.unlock();
            whileWaiting();
            lock.lock();
        }
    }
    // Counted before the move, which may empty the job's text.
    bytes_ += textBytes(job);
    queue_.push_back(std::move(job));
    jobAdded_.notify_one();
    return true;
}

void JobQueue::putBack(Job job)
{
    std::lock_guard lock(mutex_);
    bytes_ += textBytes(job);
    queue_.push_front(std::move(job));
    jobAdded_.notify_one();
}

void JobQueue::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    jobAdded_.notify_all();
}

std::optional<Job> JobQueue::pop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopRequested())
            return std::nullopt;
        if (!queue_.empty())
            break;
        if (closed_)
            return std::nullopt;
        jobAdded_.wait_for(lock, kStopPoll);
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= textBytes(job);
    roomMade_.notify_one();
    return job;
}
