#include "card_batch.h"

#include "card_io.h"

#include "CardFields.h"
#include "card_render.h"

#include "codec/errors.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Longest batch line read; a longer one is reported and skipped unread.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
// Text held by cards waiting for a worker, beyond the first waiting card.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
// Lines read ahead of the oldest one not yet reported: reports come in line
// order, so this bounds what is kept for them behind a slow card.
constexpr long long kMaxLinesAhead = 4096;
// How often waits look at the stop request and the progress bar is drawn.
constexpr auto kPoll = std::chrono::milliseconds(100);

// The signal that asked the run to stop, 0 while none has.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void requestStop(int signo) { stopSignal.store(signo, std::memory_order_relaxed); }

bool stopRequested() { return stopSignal.load(std::memory_order_relaxed) != 0; }

// Catches SIGINT and SIGTERM for the run's length. The handler only sets the
// stop request and is reset by its first signal, so that a second one ends
// the program as usual.
class StopOnSignals {
public:
    StopOnSignals()
    {
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = int(unsigned(SA_RESETHAND) | unsigned(SA_RESTART));
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~StopOnSignals()
    {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    StopOnSignals(const StopOnSignals &) = delete;
    StopOnSignals &operator=(const StopOnSignals &) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

bool isBlank(std::string_view line)
{
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// --- Reading lines ----------------------------------------------------------

// The lines of a file descriptor, read in pieces as they are asked for.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd)
    {
        struct stat info {};
        waits_ = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
    }

    enum class Status { Line, TooLong, End, Stopped };

    // The next line without its LF, its number from 1 in `number`. A line
    // longer than kMaxLineBytes is skipped and gives TooLong. Throws
    // platform::Error "Stream read error" when reading fails.
    Status next(std::string &line, long long &number)
    {
        line.clear();
        bool tooLong = false;
        for (;;) {
            const void *end = std::memchr(buffer_.data() + start_, '\n', filled_ - start_);
            const std::size_t stop =
                end ? std::size_t(static_cast<const char *>(end) - buffer_.data()) : filled_;
            if (!tooLong) {
                if (line.size() + (stop - start_) > kMaxLineBytes)
                    tooLong = true;
                else
                    line.append(buffer_.data() + start_, stop - start_);
            }
            if (stop < filled_) {
                start_ = stop + 1;
                number = ++lines_;
                return finished(line, tooLong);
            }
            start_ = filled_ = 0;
            if (!fill())
                return Status::Stopped;
            if (filled_ == 0) {
                if (line.empty() && !tooLong)
                    return Status::End;
                number = ++lines_;
                return finished(line, tooLong);
            }
        }
    }

private:
    Status finished(std::string &line, bool tooLong)
    {
        if (tooLong) {
            line.clear();
            return Status::TooLong;
        }
        return Status::Line;
    }

    // Reads the next piece; false when a stop was asked for while waiting.
    bool fill()
    {
        // A pipe or terminal may keep the reader waiting; look at the stop
        // request meanwhile. A regular file never blocks for long.
        while (waits_) {
            pollfd wait{fd_, POLLIN, 0};
            const int ready = ::poll(&wait, 1, int(kPoll.count()));
            if (stopRequested())
                return false;
            if (ready > 0 || (ready < 0 && errno != EINTR))
                break;
        }
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR) {
                if (stopRequested())
                    return false;
                continue;
            }
            if (got < 0)
                throw platform::streamReadError();
            filled_ = std::size_t(got);
            return true;
        }
    }

    int fd_;
    bool waits_ = false;
    std::vector<char> buffer_ = std::vector<char>(std::size_t{1} << 16);
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
    long long lines_ = 0;
};

// The lines that are not blank in the rest of the regular file `fd`, read
// without moving its offset; none for anything else or when reading fails.
std::optional<long long> countCardLines(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0)
        return std::nullopt;
    std::vector<char> buffer(std::size_t{1} << 16);
    long long count = 0;
    bool content = false;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[std::size_t(i)];
            if (c == '\n') {
                count += content;
                content = false;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                content = true;
            }
        }
        offset += got;
    }
    return count + content;
}

// --- Batch lines -------------------------------------------------------------

std::string utf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// The text a JSON number stands for: whole numbers in digits, others in the
// shortest form that reads back as the same number.
std::string numberText(const QJsonValue &value)
{
    const double number = value.toDouble();
    const qint64 whole = value.toInteger();
    if (double(whole) == number)
        return std::to_string(whole);
    return QByteArray::number(number, 'g', QLocale::FloatingPointShortest).toStdString();
}

// --- Work --------------------------------------------------------------------

struct Job {
    long long sequence = 0;  // the card's place among the batch's cards
    long long line = 0;
    CardOptions options;
};

std::size_t textBytes(const Job &job) { return job.options.text.size(); }

// Cards waiting for a worker: at most a few per worker, and no more than
// kMaxQueuedBytes of text, so that a huge batch is never held whole.
class JobQueue {
public:
    explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits for room, then queues `job`; false when the run is stopping.
    bool push(Job job)
    {
        std::unique_lock lock(mutex_);
        const auto room = [&] {
            return queue_.empty() ||
                   (queue_.size() < capacity_ && bytes_ + textBytes(job) <= kMaxQueuedBytes);
        };
        while (!room()) {
            if (stopRequested())
                return false;
            roomMade_.wait_for(lock, kPoll);
        }
        bytes_ += textBytes(job);
        queue_.push_back(std::move(job));
        jobAdded_.notify_one();
        return true;
    }

    // No more jobs will come.
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        jobAdded_.notify_all();
    }

    // The next job; none when the queue is closed and empty, or the run is
    // stopping (waiting jobs are then never started).
    std::optional<Job> pop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopRequested())
                return std::nullopt;
            if (!queue_.empty())
                break;
            if (closed_)
                return std::nullopt;
            jobAdded_.wait_for(lock, kPoll);
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= textBytes(job);
        roomMade_.notify_one();
        return job;
    }

private:
    std::mutex mutex_;
    std::condition_variable jobAdded_;
    std::condition_variable roomMade_;
    std::deque<Job> queue_;
    std::size_t capacity_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

// --- Reports -----------------------------------------------------------------

// The outcome of every card, reported in the order of the lines, and the
// progress bar.
class Reporter {
public:
    Reporter(bool progressBar, std::optional<long long> total)
        : bar_(progressBar), total_(total), start_(Clock::now())
    {
    }

    // Records the card `sequence` of batch line `line`: written, or failed
    // with `error`. Reports every card up to the first one still missing.
    void done(long long sequence, long long line, std::optional<std::string> error)
    {
        std::lock_guard lock(mutex_);
        pending_.emplace(sequence, Outcome{line, std::move(error)});
        ++finished_;
        if (flush(false))
            drawBar();
        else
            drawBarNowAndThen();
        roomChanged_.notify_one();
    }

    // Waits until card `sequence` is at most kMaxLinesAhead cards ahead of
    // the oldest one not yet reported; false when the run is stopping.
    bool waitForRoom(long long sequence)
    {
        std::unique_lock lock(mutex_);
        while (sequence - next_ >= kMaxLinesAhead) {
            if (stopRequested())
                return false;
            roomChanged_.wait_for(lock, kPoll);
            drawBarNowAndThen();
        }
        return true;
    }

    // Draws the progress bar if it is due; for waits that see no cards end.
    void tick()
    {
        std::lock_guard lock(mutex_);
        drawBarNowAndThen();
    }

    // Removes the progress bar, prints `readError` when the batch could not
    // be read to its end, then the summary; returns whether any card failed.
    bool finish(bool interrupted, const std::optional<std::string> &readError)
    {
        std::lock_guard lock(mutex_);
        // Cards after one that a stop left undrawn are reported all the same.
        flush(true);
        clearBar();
        if (readError)
            std::fprintf(stderr, "%s\n", oneLine(*readError).c_str());
        std::fprintf(stderr, "%lld %s written, %lld failed%s\n", written_,
                     written_ == 1 ? "card" : "cards", failed_,
                     interrupted ? "; stopped before the end of the batch" : "");
        std::fflush(stderr);
        return failed_ > 0;
    }

private:
    struct Outcome {
        long long line = 0;
        std::optional<std::string> error;
    };

    // Reports the cards recorded up to the first one still missing, or with
    // `all` every card recorded; whether it printed anything.
    bool flush(bool all)
    {
        bool printed = false;
        for (auto it = pending_.begin(); it != pending_.end() && (all || it->first == next_);
             it = pending_.erase(it)) {
            next_ = it->first + 1;
            if (it->second.error) {
                ++failed_;
                if (!printed)
                    clearBar();
                printed = true;
                std::fprintf(stderr, "line %lld: %s\n", it->second.line,
                             oneLine(*it->second.error).c_str());
            } else {
                ++written_;
            }
        }
        return printed;
    }

    void drawBarNowAndThen()
    {
        if (bar_ && Clock::now() - lastDrawn_ >= kPoll)
            drawBar();
    }

    static int terminalColumns()
    {
        winsize size {};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return size.ws_col;
        return 80;
    }

    static std::string clockText(double seconds)
    {
        const long long s = std::llround(std::max(0.0, seconds));
        char text[32];
        if (s >= 3600)
            std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
        else
            std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
        return text;
    }

    void drawBar()
    {
        if (!bar_)
            return;
        lastDrawn_ = Clock::now();
        const double seconds = std::chrono::duration<double>(lastDrawn_ - start_).count();
        const double rate = seconds > 0 ? double(finished_) / seconds : 0;
        char figures[128];
        std::string line;
        if (total_) {
            const long long total = std::max(*total_, finished_);
            // Figures of a fixed width, so that the bar keeps its length.
            const int digits = int(std::to_string(total).size());
            std::snprintf(figures, sizeof figures, " %*lld/%lld cards  %5.0f/s  %7s left", digits,
                          finished_, total, rate,
                          rate > 0 ? clockText(double(total - finished_) / rate).c_str() : "-:--");
            const std::string tail = figures;
            const int width = std::max(10, terminalColumns() - int(tail.size()) - 3);
            const int full = total > 0 ? int(double(width) * double(finished_) / double(total)) : width;
            // Appended piece by piece: g++ 12 warns falsely of overlapping
            // copies in the optimised chain of operator+.
            line.append(1, '[').append(std::size_t(full), '#').append(std::size_t(width - full), '.');
            line.append(1, ']').append(tail);
        } else {
            std::snprintf(figures, sizeof figures, "%lld cards  %.0f/s", finished_, rate);
            line = figures;
        }
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    void clearBar()
    {
        if (shown_)
            std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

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

void work(JobQueue &queue, Reporter &reporter)
{
    while (std::optional<Job> job = queue.pop()) {
        std::optional<std::string> error;
        try {
            renderCardFile(job->options);
        } catch (const std::bad_alloc &) {
            error = platform::outOfResources().what();
        } catch (const std::exception &e) {
            error = e.what();
        }
        reporter.done(job->sequence, job->line, std::move(error));
    }
}

// The batch's file descriptor; throws the error opening it gives.
int openBatch(const std::string &file)
{
    if (file == "-")
        return STDIN_FILENO;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw platform::cannotOpenFile(file, errno);
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw platform::cannotOpenFile(file, EISDIR);
    }
    return fd;
}

// The current folder, as bytes.
std::string currentFolder()
{
    char *folder = ::getcwd(nullptr, 0);
    std::string path = folder ? folder : ".";
    std::free(folder);
    return path;
}

// The key two outputs share when they name the same file, relative names
// taken from `folder`. Names are bytes; Latin-1 carries each byte through
// the path clean-up unchanged.
std::string outputKey(const std::string &output, const std::string &folder)
{
    const std::string absolute = output.starts_with('/') ? output : folder + '/' + output;
    const QString latin1 = QString::fromLatin1(absolute.data(), qsizetype(absolute.size()));
    return QDir::cleanPath(latin1).toLatin1().toStdString();
}

bool showsProgress()
{
    const char *term = std::getenv("TERM");
    return ::isatty(STDERR_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
}

} // namespace

std::string oneLine(std::string_view message)
{
    std::string line;
    for (char c : message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    return line;
}

int processorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

CardOptions parseBatchLine(const std::string &line, const CardOptions &defaults,
                           const std::string &folder)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(line.data(), qsizetype(line.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw UsageError("not JSON: " + utf8(parseError.errorString()) + " at character " +
                         std::to_string(parseError.offset + 1));
    if (!document.isObject())
        throw UsageError("not a JSON object");

    CardOptionsBuilder builder(defaults, CardOptionsBuilder::Naming::BatchLine, folder);
    const QJsonObject object = document.object();
    bool outputGiven = false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string key = utf8(it.key());
        const CardOptionInfo *info = findCardOption(key);
        if (info == nullptr || info->place == OptionPlace::CommandLineOnly)
            throw UsageError("unknown key \"" + key + "\"");
        const QJsonValue value = it.value();
        if (info->argument == OptionArgument::Switch) {
            if (!value.isBool())
                throw UsageError("\"" + key + "\" wants true or false");
            builder.setSwitch(*info, value.toBool());
        } else if (value.isString()) {
            builder.setValue(*info, utf8(value.toString()));
        } else if (value.isDouble()) {
            builder.setValue(*info, numberText(value));
        } else {
            throw UsageError("\"" + key + "\" wants a string");
        }
        outputGiven = outputGiven || info->option == CardOption::Output;
    }
    if (!outputGiven)
        throw UsageError("no \"output\" given");
    return builder.finish();
}

int runBatch(BatchSettings settings)
{
    CardOptions &defaults = settings.defaults;
    // One time for the whole run, so that its cards do not depend on when
    // each was drawn.
    if (!defaults.shownTime)
        defaults.shownTime = QDateTime::currentDateTime();

    int fd = -1;
    try {
        // Standard input holds one body text for every card; read it once,
        // with the rule of a text read from a file.
        if (defaults.textFile == "-") {
            defaults.text = fileContent(readTextFile("-"));
            defaults.textFile.reset();
        }
        fd = openBatch(settings.file);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", oneLine(e.what()).c_str());
        return 1;
    }
    const bool standardInput = fd == STDIN_FILENO;
    // The batch file's folder, as bytes: "." for a bare name.
    const std::string folder =
        standardInput ? std::string()
        : settings.file.find('/') == std::string::npos
            ? std::string(".")
            : settings.file.substr(0, std::max<std::size_t>(settings.file.rfind('/'), 1));

    const StopOnSignals stopOnSignals;
    const bool progress = showsProgress();
    Reporter reporter(progress, progress ? countCardLines(fd) : std::nullopt);
    JobQueue queue(std::size_t(settings.jobs) * 4);
    std::vector<std::thread> workers;
    workers.reserve(std::size_t(settings.jobs));
    for (int i = 0; i < settings.jobs; ++i)
        workers.emplace_back(work, std::ref(queue), std::ref(reporter));

    // Lines are read and checked here, in order, so that the first of two
    // lines naming one output is the one drawn however the cards are
    // scheduled.
    std::unordered_map<std::string, long long> outputs;
    const std::string workingFolder = currentFolder();
    LineReader reader(fd);
    std::string line;
    long long number = 0;
    long long sequence = 0;
    std::optional<std::string> readError;
    try {
        for (;;) {
            const LineReader::Status status = reader.next(line, number);
            if (status == LineReader::Status::End || status == LineReader::Status::Stopped)
                break;
            if (status == LineReader::Status::Line && isBlank(line))
                continue;
            if (!reporter.waitForRoom(sequence))
                break;
            std::optional<std::string> error;
            Job job{sequence, number, {}};
            if (status == LineReader::Status::TooLong) {
                error = "longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB";
            } else {
                try {
                    job.options = parseBatchLine(line, defaults, folder);
                    const auto [earlier, added] =
                        outputs.try_emplace(outputKey(job.options.output, workingFolder), number);
                    if (!added)
                        error = "the output \"" + platform::shownFileName(job.options.output) +
                                "\" is already named by line " + std::to_string(earlier->second);
                } catch (const UsageError &e) {
                    error = e.what();
                } catch (const std::bad_alloc &) {
                    error = platform::outOfResources().what();
                }
            }
            if (error)
                reporter.done(sequence, number, std::move(error));
            else if (!queue.push(std::move(job)))
                break;
            ++sequence;
            reporter.tick();
        }
    } catch (const std::exception &e) {
        // The cards read so far are still drawn; the failure is reported
        // after them.
        readError = "line " + std::to_string(number + 1) + ": " + e.what();
    }
    queue.close();
    for (std::thread &worker : workers)
        worker.join();
    if (!standardInput)
        ::close(fd);

    const int signal = stopSignal.load();
    const bool failed = reporter.finish(signal != 0, readError);
    if (signal != 0)
        return 128 + signal;
    return failed || readError ? 1 : 0;
}
