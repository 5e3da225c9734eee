#include "card_batch.h"

#include "batch_line.h"
#include "batch_outputs.h"
#include "batch_report.h"
#include "batch_schedule.h"
#include "card_io.h"

#include "CardFields.h"
#include "card_render.h"
#include "line_reader.h"
#include "stop_request.h"

#include "codec/errors.h"

#include <QDateTime>

#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// A worker: draws and writes the queue's cards until it is closed.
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

} // namespace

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
    const std::string folder = batchFolder(settings.file);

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
    BatchOutputs outputs;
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
                    if (const auto earlier = outputs.claim(job.options.output, number))
                        error = "the output \"" + platform::shownFileName(job.options.output) +
                                "\" is already named by line " + std::to_string(*earlier);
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

    const int signal = stopSignal();
    const bool failed = reporter.finish(signal != 0, readError);
    if (signal != 0)
        return 128 + signal;
    return failed || readError ? 1 : 0;
}
