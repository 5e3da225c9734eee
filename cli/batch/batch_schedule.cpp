#include "batch/batch_schedule.h"

#include "batch/stop_request.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <cstdio>

#include <sched.h>
#include <sys/resource.h>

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

namespace {

// The address space this process has mapped, in bytes; 0 when it cannot be
// read.
std::size_t mappedBytes()
{
    std::size_t kib = 0;
    if (std::FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1)
                break;
        std::fclose(status);
    }
    return kib * 1024;
}

} // namespace

int defaultBatchWorkers()
{
    const int processors = processorCount();
    int workers = processors < 4 ? processors : processors - 1;
    // Under an address-space limit, no more workers than the limit leaves
    // room for: a worker beyond them only makes others leave the batch (see
    // WorkerRoom::retire), and with every worker the system's work on the
    // map of the address space, which the checks of room make often, is
    // slower for all of them.
    rlimit space {};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        const std::size_t limit = std::size_t(space.rlim_cur);
        const std::size_t used = mappedBytes();
        const std::size_t room = limit > used ? limit - used : 0;
        workers = std::clamp(int(std::min<std::size_t>(room / kWorkerAddressSpace, 1024)), 1, workers);
    }
    return workers;
}

bool JobQueue::push(Job job, const std::function<void()> &whileWaiting)
{
    std::unique_lock lock(mutex_);
    const auto room = [&] {
        return queue_.empty() ||
               (queue_.size() < capacity_ && bytes_ + textBytes(job) <= kMaxQueuedBytes);
    };
    while (!room()) {
        if (stopRequested())
            return false;
        roomMade_.wait_for(lock, kStopPoll);
        if (whileWaiting && !room()) {
            lock.unlock();
            whileWaiting();
            lock.lock();
        }
    }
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
