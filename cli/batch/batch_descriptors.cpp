#include "batch/batch_descriptors.h"

#include "batch/stop_request.h"

#include <algorithm>
#include <limits>

#include <dirent.h>
#include <sys/resource.h>

namespace {

// Kept aside from the budget for the placing thread's own descriptors and
// for libraries that open a file for a moment (a decoder loaded on first
// use, fontconfig reading a cache).
constexpr std::size_t kSpare = 4;

// The descriptors open in this process now, or none when they cannot be
// counted.
std::size_t openDescriptors()
{
    DIR *folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return 0;
    std::size_t count = 0;
    while (const dirent *entry = ::readdir(folder))
        count += entry->d_name[0] != '.';
    ::closedir(folder);
    return count > 0 ? count - 1 : 0;  // not the folder's own
}

} // namespace

HeldDescriptors &HeldDescriptors::operator=(HeldDescriptors &&other) noexcept
{
    if (this != &other) {
        giveBack(count_);
        budget_ = other.budget_;
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void HeldDescriptors::giveBack(int count)
{
    count = std::clamp(count, 0, count_);
    if (count == 0 || budget_ == nullptr)
        return;
    count_ -= count;
    budget_->give(count);
}

bool HeldDescriptors::handOverOne()
{
    if (count_ == 0)
        return false;
    --count_;
    return true;
}

Descriptors::Descriptors()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > std::numeric_limits<std::size_t>::max() / 4) {
        budget_ = std::numeric_limits<std::size_t>::max() / 4;
    } else {
        const std::size_t allowed = std::size_t(limit.rlim_cur);
        const std::size_t used = openDescriptors() + kSpare;
        budget_ = allowed > used ? allowed - used : 1;
    }
    free_ = budget_;
    perCard_ = int(std::min<std::size_t>(kPerCard, budget_));
}

HeldDescriptors Descriptors::takeForCard()
{
    std::unique_lock lock(mutex_);
    // No stop ends this wait: cards being drawn and put in place give
    // their descriptors back whatever happens.
    while (free_ < std::size_t(perCard_))
        given_.wait_for(lock, kStopPoll);
    free_ -= std::size_t(perCard_);
    return HeldDescriptors(*this, perCard_);
}

void Descriptors::give(int count)
{
    {
        std::lock_guard lock(mutex_);
        free_ += std::size_t(count);
    }
    given_.notify_all();
}
