#include "batch/card_batch.h"

#include "batch/batch_commit.h"
#include "batch/batch_descriptors.h"
#include "batch/batch_line.h"
#include "batch/batch_outputs.h"
#include "batch/batch_room.h"
#include "batch/batch_report.h"
#include "batch/batch_schedule.h"
#include "cli/card_io.h"

#include "engine/CardFields.h"
#include "cli/card_render.h"
#include "batch/line_reader.h"
#include "batch/stop_request.h"
#include "cli/user_errors.h"

#include "codec/errors.h"
#include "codec/memory.h"

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <set>
#include <memory>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// One card drawn and written into its file: the error that kept it from
// being written, or the file, which may wait to be put in place.
struct Drawn {
    std::optional<std::string> error;
    platform::PreparedFile file;
};

// One try at drawing and writing a card, with room for it (see WorkerRoom):
// none when it ran out of room, nothing of it written.
std::optional<Drawn> tryOne(const Job &job, WorkerRoom &room, bool alone)
{
    try {
        const RoomTaken taken(room, cardRoom(job.options), alone, cardPictureBytes(job.options));
        if (!taken.entered()) {
            if (std::optional<std::string> refused = refusedCardSize(job.options))
                return Drawn{std::move(refused), {}};
            return std::nullopt;
        }
        return Drawn{std::nullopt,
                     platform::prepareFileSafely(job.options.output, cardFileContent(job.options))};
    } catch (const std::bad_alloc &) {
    } catch (const platform::Error &e) {
        if (e.kind() != platform::Error::Kind::OutOfResources)
            return Drawn{platform::withReason(e), {}};
    } catch (const std::exception &e) {
        return Drawn{e.what(), {}};
    }
    platform::giveBackMemory();
    return std::nullopt;
}

// Draws and writes one card. A card that runs out of room beside others
// narrows the batch: while another worker draws, this one leaves it (none:
// the card is to be drawn again by the workers that stay), since every
// worker holds faces and a stack of its own; the last one tries it alone
// before it is "Out of system resources". So a card fails only where it
// fails on its own, whatever the number of workers it started with.
std::optional<Drawn> drawOne(const Job &job, WorkerRoom &room)
{
    if (std::optional<Drawn> drawn = tryOne(job, room, false))
        return drawn;
    if (room.retire())
        return std::nullopt;
    platform::giveBackMemory();
    if (std::optional<Drawn> drawn = tryOne(job, room, true))
        return drawn;
    return Drawn{platform::outOfResources().what(), {}};
}

// Draws and writes the card of `job`, and reports it once it is in place:
// a file that waits goes to the committer, which reports it.
// The card's share of the descriptors is taken before it is started; a
// file that waits keeps a part of it. False when the worker leaves the
// batch without the card (see drawOne).
bool drawAndHand(const Job &job, WorkerRoom &room, Descriptors &descriptors, Reporter &reporter,
                 Committer &committer)
{
    CardOutcome outcome{job.line, job.options.output, std::nullopt, secondsSinceEpoch(), 0};
    const auto started = std::chrono::steady_clock::now();
    HeldDescriptors held = descriptors.takeForCard();
    std::optional<Drawn> drawn = drawOne(job, room);
    if (!drawn)
        return false;
    if (!drawn->error && drawn->file.pending()) {
        held.keep(Descriptors::kPerPendingCard);
        committer.hand(PendingCard{job.sequence, std::move(outcome), started, std::move(drawn->file),
                                   std::move(held)});
        return true;
    }
    held = HeldDescriptors();
    outcome.error = std::move(drawn->error);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reporter.done(job.sequence, std::move(outcome));
    return true;
}

// A worker's first task: its own fonts loaded, while there is room for
// them, and shown to draw the card the main thread drew. False when there
// was no room or the card came out otherwise (a face that could not be
// loaded draws boxes): the worker then takes no card.
bool warmUp(const CardOptions &defaults, const std::optional<platform::Picture> &reference,
            WorkerRoom &room, Descriptors &descriptors)
{
    try {
        const HeldDescriptors held = descriptors.takeForCard();
        // Room for the fonts and for the cards to come, or the worker would
        // only take room from the others.
        const RoomTaken taken(room, 2 * cardRoom(defaults));
        if (!taken.entered())
            return false;
        const platform::Picture card = warmUpCard(defaults);
        return !reference || card == *reference;
    } catch (const std::exception &) {
        // The main thread could not draw it either, or no more can be had.
        return !reference;
    }
}

// What a worker thread tells the main thread: whether it warmed up, and
// that it has ended (its stack is given back once it is joined).
struct WorkerSlot {
    std::promise<bool> ready;
    std::atomic<bool> ended{false};
};

// A worker: reports whether it warmed up, then draws and writes the queue's
// cards until it is closed, or it leaves the batch for want of room.
void work(JobQueue &queue, Reporter &reporter, Committer &committer, WorkerRoom &room,
          Descriptors &descriptors, const CardOptions &defaults,
          const std::optional<platform::Picture> &reference, WorkerSlot &slot)
{
    struct Ended {
        WorkerSlot &slot;
        ~Ended() { slot.ended.store(true); }
    } ended{slot};
    bool warm = false;
    try {
        warm = warmUp(defaults, reference, room, descriptors);
    } catch (...) {
    }
    if (warm)
        room.join();
    slot.ready.set_value(warm);
    if (!warm)
        return;
    while (std::optional<Job> job = queue.pop()) {
        if (!drawAndHand(*job, room, descriptors, reporter, committer)) {
            // Leaving the batch: the card goes back for the others, and
            // this thread's faces and stack go with it.
            queue.putBack(std::move(*job));
            return;
        }
    }
    room.quit();
}

// The workers of a run, started one at a time, each once the one before it
// has loaded its fonts. A thread that cannot start, or that finds no room
// for its fonts, ends the start: the run has fewer workers, none at worst,
// and then the main thread draws the cards itself.
class Workers {
public:
    Workers(int count, JobQueue &queue, Reporter &reporter, Committer &committer, WorkerRoom &room,
            Descriptors &descriptors, const CardOptions &defaults)
    {
        // The font set-up every thread shares (the configuration, the list of
        // faces, the faces' files) is made here once, before any worker runs.
        try {
            const HeldDescriptors held = descriptors.takeForCard();
            reference_ = warmUpCard(defaults);
        } catch (const std::exception &) {
        }
        try {
            threads_.reserve(std::size_t(count));
            slots_.reserve(std::size_t(count));
            for (int i = 0; i < count; ++i) {
                slots_.push_back(std::make_unique<WorkerSlot>());
                WorkerSlot &slot = *slots_.back();
                std::future<bool> warm = slot.ready.get_future();
                threads_.emplace_back(work, std::ref(queue), std::ref(reporter), std::ref(committer),
                                      std::ref(room), std::ref(descriptors), std::cref(defaults),
                                      std::cref(reference_), std::ref(slot));
                if (!warm.get())
                    break;
                ++warm_;
            }
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
    }

    // No thread took the work.
    bool none() const { return warm_ == 0; }

    // Joins the workers that have ended, so that their stacks are given
    // back while the others draw.
    void joinEnded()
    {
        for (std::size_t i = 0; i < threads_.size(); ++i)
            if (threads_[i].joinable() && slots_[i]->ended.load())
                threads_[i].join();
    }

    // Waits for every worker to end.
    void join()
    {
        for (std::thread &thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
    }

private:
    std::optional<platform::Picture> reference_;
    std::vector<std::unique_ptr<WorkerSlot>> slots_;
    std::vector<std::thread> threads_;
    int warm_ = 0;  // workers that take cards
};

} // namespace

int runBatch(BatchSettings settings)
{
    CardOptions &defaults = settings.defaults;
    // One time for the whole run, so that its cards do not depend on when
    // each was drawn.
    if (!defaults.shownTime)
        defaults.shownTime = platform::localNow();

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
        std::fprintf(userErrors(), "%s\n", oneLine(e.what()).c_str());
        return 1;
    }
    const bool standardInput = fd == STDIN_FILENO;
    const std::string folder = batchFolder(settings.file);

    // Every file the batch reads is known before anything is written, so
    // that no card replaces one of them.
    BatchFiles files;
    files.addBatchFile(fd);
    files.addInputsOfBatch(fd, defaults, folder, settings.format);

    std::FILE *report = nullptr;
    if (settings.report) {
        std::optional<std::string> refusal = files.refuseReport(*settings.report);
        if (!refusal) {
            report = std::fopen(settings.report->c_str(), "we");
            if (report == nullptr)
                refusal = platform::cannotCreateFile(*settings.report, errno).what();
        }
        if (refusal) {
            std::fprintf(userErrors(), "%s\n", oneLine(*refusal).c_str());
            if (!standardInput)
                ::close(fd);
            return 1;
        }
        files.addReport(::fileno(report));
    }

    const StopOnSignals stopOnSignals;
    const bool progress = showsProgress();
    std::optional<long long> total = progress ? countCardLines(fd) : std::nullopt;
    // A CSV file's header is no card. (A row over two lines still counts
    // twice, so the bar may end short of full.)
    if (total && settings.format == BatchFormat::Csv && *total > 0)
        --*total;
    Reporter reporter(progress, total, report,
                      settings.report.value_or(std::string()));
    // Lines are read and checked here, in order, so that the first of two
    // lines naming one output is the one drawn however the cards are
    // scheduled. Its buffer is had before any thread of the run starts: a
    // refusal is then the run's error, with no thread left to end.
    LineReader reader(fd, settings.format);
    JobQueue queue(std::size_t(settings.jobs) * 4);
    WorkerRoom room;
    // Before any thread of the run starts: the committer's threads would
    // otherwise each reserve an arena of their own.
    shareArenasWhenLimited(settings.jobs);
    // Counted once every file of the run's own is open.
    Descriptors descriptors;
    Committer committer(reporter, descriptors);
    Workers workers(settings.jobs, queue, reporter, committer, room, descriptors, defaults);

    std::set<std::string> warnedFaces{defaults.fontName};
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
            std::optional<std::string> output;
            Job job{sequence, number, {}};
            if (status == LineReader::Status::TooLong) {
                error = "longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB";
            } else if (status == LineReader::Status::Invalid) {
                error = line;
            } else {
                try {
                    job.options = parseBatchLine(line, defaults, folder);
                    output = job.options.output;
                    error = files.claim(job.options, number);
                    // Each face once; the command line's was warned of at
                    // the start.
                    if (!error && warnedFaces.insert(job.options.fontName).second)
                        if (std::optional<std::string> warning =
                                unknownFaceWarning(job.options.fontName))
                            reporter.warn(sequence, number, std::move(*warning));
                } catch (const BatchLineError &e) {
                    error = e.what();
                    output = e.output();
                } catch (const UsageError &e) {
                    error = e.what();
                } catch (const std::bad_alloc &) {
                    error = platform::outOfResources().what();
                }
            }
            if (error)
                reporter.done(sequence, CardOutcome{number, std::move(output), std::move(error),
                                                    secondsSinceEpoch(), 0});
            else if (workers.none())
                drawAndHand(job, room, descriptors, reporter, committer);  // never leaves
            else if (!queue.push(std::move(job), [&] { workers.joinEnded(); }))
                break;
            ++sequence;
            reporter.tick();
            workers.joinEnded();
        }
    } catch (const std::exception &e) {
        // The cards read so far are still drawn; the failure is reported
        // after them.
        readError = "line " + std::to_string(number + 1) + ": " + e.what();
    }
    queue.close();
    workers.join();
    // A card given back by a worker that left as the others ended is drawn
    // here (no worker is left to leave the batch to).
    while (std::optional<Job> job = queue.pop())
        drawAndHand(*job, room, descriptors, reporter, committer);
    committer.finish();
    if (!standardInput)
        ::close(fd);

    const int signal = stopSignal();
    const bool failed = reporter.finish(signal != 0, readError);
    if (report != nullptr && std::fclose(report) != 0 && !failed) {
        std::fprintf(userErrors(), "%s\n",
                     oneLine("Cannot write the report \"" + platform::shownFileName(*settings.report) +
                             "\". " + platform::withReason(platform::streamWriteError(errno)))
                         .c_str());
        return signal != 0 ? 128 + signal : 1;
    }
    if (signal != 0)
        return 128 + signal;
    return failed || readError ? 1 : 0;
}
