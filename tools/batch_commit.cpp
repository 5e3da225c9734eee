#include "batch_commit.h"

#include "codec/errors.h"

#include <cerrno>
#include <exception>
#include <map>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Cards written and waiting to be put in place, at most: each holds two
// descriptors (the file and its folder).
constexpr std::size_t kMaxWaiting = 128;

// File systems and folders that cannot sync say so with EINVAL or ENOSYS,
// and a folder open only as a path with EBADF; none of them is a failure.
bool synced(int status)
{
    return status == 0 || errno == EINVAL || errno == ENOSYS || errno == EBADF;
}

} // namespace

Committer::Committer(Reporter &reporter) : reporter_(reporter)
{
    try {
        thread_ = std::thread(&Committer::run, this);
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
}

Committer::~Committer() { finish(); }

void Committer::hand(PendingCard card)
{
    if (!thread_.joinable()) {
        std::deque<PendingCard> one;
        one.push_back(std::move(card));
        // Cards handed over by several threads are committed one at a time.
        std::lock_guard lock(mutex_);
        commit(one);
        return;
    }
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [&] { return waiting_.size() < kMaxWaiting; });
    waiting_.push_back(std::move(card));
    handed_.notify_one();
}

void Committer::finish()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        handed_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
}

void Committer::run()
{
    std::deque<PendingCard> group;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            handed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
            if (waiting_.empty())
                return;
            group.swap(waiting_);
            taken_.notify_all();
        }
        commit(group);
        group.clear();
    }
}

void Committer::commit(std::deque<PendingCard> &group)
{
    // The group's bytes made durable together: writing is started for
    // every file before the first is waited for, so that the file system's
    // journal commits the group in one go and the later waits find their
    // files done. (A syncfs would also wait for every other program's
    // unwritten data on the same file system.)
    for (const PendingCard &card : group)
        ::sync_file_range(card.file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    std::vector<bool> durable(group.size());
    for (std::size_t i = 0; i < group.size(); ++i)
        durable[i] = synced(::fdatasync(group[i].file.fd()));
    // Then the files in place, one at a time, and each folder synced once.
    std::map<std::pair<dev_t, ino_t>, int> folders;
    std::vector<std::pair<dev_t, ino_t>> folderOf(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        PendingCard &card = group[i];
        if (!durable[i]) {
            card.outcome.error = platform::streamWriteError().what();
            card.file = platform::PreparedFile();
            continue;
        }
        struct stat folder {};
        ::fstat(card.file.folder(), &folder);
        folderOf[i] = {folder.st_dev, folder.st_ino};
        // The folder's descriptor goes with the file once it is in place.
        const bool known = folders.contains(folderOf[i]);
        int copy = known ? -1 : ::fcntl(card.file.folder(), F_DUPFD_CLOEXEC, 0);
        try {
            card.file.commit();
            if (!known)
                folders.emplace(folderOf[i], std::exchange(copy, -1));
        } catch (const std::bad_alloc &) {
            card.outcome.error = platform::outOfResources().what();
        } catch (const std::exception &e) {
            card.outcome.error = e.what();
        }
        if (copy >= 0)
            ::close(copy);
    }
    std::set<std::pair<dev_t, ino_t>> unsynced;
    for (const auto &[id, fd] : folders) {
        if (fd >= 0 && !synced(::fsync(fd)))
            unsynced.insert(id);
        if (fd >= 0)
            ::close(fd);
    }
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < group.size(); ++i) {
        PendingCard &card = group[i];
        if (!card.outcome.error && unsynced.contains(folderOf[i]))
            card.outcome.error = platform::streamWriteError().what();
        card.outcome.seconds = std::chrono::duration<double>(now - card.started).count();
        reporter_.done(card.sequence, std::move(card.outcome));
    }
}
