#include "batch/batch_commit.h"

#include "codec/errors.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Cards handed over and not yet reported, at most. Each holds two
// descriptors (the file and its folder) until it is in place, taken from
// the batch's budget (see batch_descriptors.h), which keeps them under the
// process's limit.
constexpr std::size_t kMaxOnTheirWay = 256;
// Replaced files waiting to be let go, at most: one descriptor each.
constexpr std::size_t kMaxReplaced = 128;

// File systems and folders that cannot sync say so with EINVAL or ENOSYS,
// and a folder open only as a path with EBADF; none of them is a failure.
bool synced(int status)
{
    return status == 0 || errno == EINVAL || errno == ENOSYS || errno == EBADF;
}

// Starts `loop` on `thread`; leaves it not joinable when no thread can be
// had.
void start(std::thread &thread, void (Committer::*loop)(), Committer *committer)
{
    try {
        thread = std::thread(loop, committer);
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
}

} // namespace

void syncGroup(std::deque<PendingCard> &group)
{
    for (const PendingCard &card : group)
        ::sync_file_range(card.file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    for (PendingCard &card : group) {
        if (!synced(::fdatasync(card.file.fd()))) {
            card.outcome.error = platform::withReason(platform::streamWriteError(errno));
            card.file = platform::PreparedFile();
        }
    }
}

Committer::Committer(Reporter &reporter, Descriptors &descriptors)
    : reporter_(reporter), descriptors_(descriptors)
{
    maxOnTheirWay_ = kMaxOnTheirWay;
    maxReplaced_ = kMaxReplaced;
    start(closer_, &Committer::closeLoop, this);
    start(placer_, &Committer::placeLoop, this);
    start(syncer_, &Committer::syncLoop, this);
    threaded_ = syncer_.joinable();
}

Committer::~Committer() { finish(); }

void Committer::hand(PendingCard card)
{
    if (!threaded_) {
        Group one;
        one.push_back(std::move(card));
        syncGroup(one);
        place(one);
        return;
    }
    std::unique_lock lock(mutex_);
    reported_.wait(lock, [&] { return onTheirWay_ < maxOnTheirWay_; });
    ++onTheirWay_;
    waiting_.push_back(std::move(card));
    handed_.notify_one();
}

void Committer::finish()
{
    // Each thread ends once the one before it has, having done all it had.
    const auto end = [this](bool &done, std::condition_variable &wake, std::thread &thread) {
        {
            std::lock_guard lock(mutex_);
            done = true;
            wake.notify_all();
        }
        if (thread.joinable())
            thread.join();
    };
    end(closed_, handed_, syncer_);
    end(syncingDone_, readied_, placer_);
    end(placingDone_, replaced_, closer_);
}

void Committer::syncLoop()
{
    Group group;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            handed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
            if (waiting_.empty())
                return;
            group.swap(waiting_);
        }
        syncGroup(group);
        if (!placer_.joinable()) {
            place(group);
        } else {
            std::lock_guard lock(mutex_);
            for (PendingCard &card : group)
                ready_.push_back(std::move(card));
            readied_.notify_one();
        }
        group.clear();
    }
}

void Committer::placeLoop()
{
    Group group;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            readied_.wait(lock, [&] { return syncingDone_ || !ready_.empty(); });
            if (ready_.empty())
                return;
            group.swap(ready_);
        }
        place(group);
        group.clear();
    }
}

void Committer::closeLoop()
{
    std::vector<std::pair<int, bool>> files;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            replaced_.wait(lock, [&] { return placingDone_ || !replacedFiles_.empty(); });
            if (replacedFiles_.empty())
                return;
            files.swap(replacedFiles_);
            released_.notify_all();
        }
        int counted = 0;
        for (const auto &[fd, inBudget] : files) {
            ::close(fd);
            counted += inBudget;
        }
        if (counted > 0)
            descriptors_.give(counted);
        files.clear();
    }
}

void Committer::release(int replaced, bool counted)
{
    if (replaced < 0)
        return;
    if (closer_.joinable()) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return replacedFiles_.size() < maxReplaced_; });
        replacedFiles_.emplace_back(replaced, counted);
        replaced_.notify_one();
        return;
    }
    ::close(replaced);
    if (counted)
        descriptors_.give(1);
}

void Committer::place(Group &group)
{
    // One file at a time, whichever thread places: only the file being
    // put in place may have a hidden name.
    const std::lock_guard placing(placeMutex_);
    std::map<std::pair<dev_t, ino_t>, int> folders;
    std::vector<std::pair<dev_t, ino_t>> folderOf(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        PendingCard &card = group[i];
        if (!card.file.pending())
            continue;  // not durable: its error is set
        struct stat folder {};
        ::fstat(card.file.folder(), &folder);
        folderOf[i] = {folder.st_dev, folder.st_ino};
        // The folder's descriptor goes with the file once it is in place.
        const bool known = folders.contains(folderOf[i]);
        int copy = known ? -1 : ::fcntl(card.file.folder(), F_DUPFD_CLOEXEC, 0);
        try {
            int replaced = -1;
            card.file.commit(&replaced);
            // The card's share covers the replaced file until it is let go.
            release(replaced, replaced >= 0 && card.descriptors.handOverOne());
            if (!known)
                folders.emplace(folderOf[i], std::exchange(copy, -1));
        } catch (const std::bad_alloc &) {
            card.outcome.error = platform::outOfResources().what();
        } catch (const std::exception &e) {
            card.outcome.error = platform::withReason(e);
        }
        if (copy >= 0)
            ::close(copy);
    }
    std::map<std::pair<dev_t, ino_t>, int> unsynced;  // the reason of each
    for (const auto &[id, fd] : folders) {
        if (fd >= 0 && !synced(::fsync(fd)))
            unsynced.emplace(id, errno);
        if (fd >= 0)
            ::close(fd);
    }
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < group.size(); ++i) {
        PendingCard &card = group[i];
        if (const auto folder = unsynced.find(folderOf[i]);
            !card.outcome.error && folder != unsynced.end())
            card.outcome.error = platform::withReason(platform::streamWriteError(folder->second));
        card.outcome.seconds = std::chrono::duration<double>(now - card.started).count();
        reporter_.done(card.sequence, std::move(card.outcome));
    }
    if (threaded_) {
        std::lock_guard lock(mutex_);
        onTheirWay_ -= group.size();
        reported_.notify_all();
    }
}
