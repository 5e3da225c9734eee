/*
 * Puts the outcomes of cards that finish in any order back into batch order, and writes them as
 * JSON report lines, messages for the user and a progress bar. done parks an outcome until those
 * before it have come, then flush writes out the unbroken run; waitForRoom holds back a caller
 * that gets too far ahead, and finish writes what is left and the totals. done, warn, waitForRoom,
 * tick and finish take the mutex themselves, while flush, drawBar and clearBar count on their
 * caller holding it.
 */
#include "batch/batch_report.h"

#include "cli/card_io.h"
#include "batch/stop_request.h"
#include "cli/user_errors.h"
#include "codec/utf8.h"

#include "codec/errors.h"

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int terminalColumns()
{
    winsize size {};
    // A terminal may report a width of 0 when it does not know it; that falls back to 80, as does
    // a stream that is no terminal.
    if (::ioctl(userErrorsFd(), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::string clockText(double seconds)
{
    // Rounding comes before the split into units, so 59.6 gives "1:00" and never "0:60"; 3725.4
    // gives "1:02:05".
    const long long s = std::llround(std::max(0.0, seconds));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// `text` as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string &text)
{
    const std::string utf8 = platform::replacingInvalidUtf8(text);
    std::string out = "\"";
    for (const char c : utf8) {
        // Where char is signed, the bytes of a multi-byte character are negative and would pass
        // for control characters below without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

} // namespace

double secondsSinceEpoch()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives the line without its newline, which flush adds. The output is null when the outcome has
// none, and "error" appears only on a failed card.
std::string reportLine(const CardOutcome &outcome)
{
    char figures[96];
    std::string line = "{\"line\": " + std::to_string(outcome.line) + ", \"output\": ";
    line += outcome.output ? jsonString(platform::shownFileName(*outcome.output)) : "null";
    line += outcome.error ? ", \"status\": \"failed\", \"error\": " + jsonString(*outcome.error)
                          : std::string(", \"status\": \"written\"");
    std::snprintf(figures, sizeof figures, ", \"start\": %.3f, \"seconds\": %.6f}", outcome.start,
                  outcome.seconds);
    return line + figures;
}

bool showsProgress()
{
    const char *term = std::getenv("TERM");
    return ::isatty(userErrorsFd()) == 1 && !(term && std::string_view(term) == "dumb");
}

Reporter::Reporter(bool progressBar, std::optional<long long> total, std::FILE *report,
                   std::string reportName)
    : bar_(progressBar), total_(total), start_(Clock::now()), report_(report),
      reportName_(std::move(reportName))
{
}

void Reporter::done(long long sequence, CardOutcome outcome)
{
    std::lock_guard lock(mutex_);
    pending_.emplace(sequence, std::move(outcome));
    ++finished_;
    // Printing a message has cleared the bar, so it is drawn again at once; otherwise the redraw
    // is held to its usual pace.
    if (flush(false))
        drawBar();
    else
        drawBarNowAndThen();
    roomChanged_.notify_one();
}

// Must come before done for the same sequence: flush looks for the warning only while writing that
// card's outcome. A second warning for one sequence replaces the first.
void Reporter::warn(long long sequence, long long line, std::string warning)
{
    std::lock_guard lock(mutex_);
    warnings_.insert_or_assign(sequence, std::pair{line, std::move(warning)});
}

// Bounds how many outcomes can pile up behind one slow card: a sequence is let through only while
// it is less than kMaxLinesAhead past next_. False means a stop was requested while there was no
// room.
bool Reporter::waitForRoom(long long sequence)
{
    std::unique_lock lock(mutex_);
    while (sequence - next_ >= kMaxLinesAhead) {
        if (stopRequested())
            return false;
        // The wait is timed so that a stop is noticed and the bar keeps moving even when no card
        // finishes.
        roomChanged_.wait_for(lock, kStopPoll);
        drawBarNowAndThen();
    }
    return true;
}

void Reporter::tick()
{
    std::lock_guard lock(mutex_);
    drawBarNowAndThen();
}

// True when a card failed or the report could not be written; readError is printed but does not
// affect the result.
bool Reporter::finish(bool interrupted, const std::optional<std::string> &readError)
{
    std::lock_guard lock(mutex_);
    // Cards after one that a stop left undrawn are reported all the same.
    flush(true);
    clearBar();
    if (readError)
        std::fprintf(userErrors(), "%s\n", oneLine(*readError).c_str());
    // Report lines are buffered, so a full disk may show only at this flush. An earlier failure
    // keeps its own errno.
    if (report_ && !reportFailed_ && std::fflush(report_) != 0) {
        reportFailed_ = true;
        reportErrno_ = errno;
    }
    if (reportFailed_)
        std::fprintf(userErrors(), "%s\n",
                     oneLine("Cannot write the report \"" + platform::shownFileName(reportName_) +
                             "\". " + platform::withReason(platform::streamWriteError(reportErrno_)))
                         .c_str());
    std::fprintf(userErrors(), "%lld %s written, %lld failed%s\n", written_,
                 written_ == 1 ? "card" : "cards", failed_,
                 interrupted ? "; stopped before the end of the batch" : "");
    std::fflush(userErrors());
    return failed_ > 0 || reportFailed_;
}

// Writes out the outcomes from next_ onwards up to the first gap: with next_ at 3, cards 4 and 5
// wait until 3 arrives, then all three go. With `all`, gaps are skipped. Returns whether a message
// was printed, and so the bar cleared.
bool Reporter::flush(bool all)
{
    bool printed = false;
    for (auto it = pending_.begin(); it != pending_.end() && (all || it->first == next_);
         it = pending_.erase(it)) {
        next_ = it->first + 1;
        if (const auto warning = warnings_.find(it->first); warning != warnings_.end()) {
            if (!printed)
                clearBar();
            printed = true;
            std::fprintf(userErrors(), "line %lld: %s\n", warning->second.first,
                         oneLine(warning->second.second).c_str());
            warnings_.erase(warning);
        }
        // The first failed write ends the report, but cards are still counted and their errors
        // shown.
        if (report_ && !reportFailed_) {
            const std::string line = reportLine(it->second) + '\n';
            reportFailed_ = std::fwrite(line.data(), 1, line.size(), report_) != line.size();
            if (reportFailed_)
                reportErrno_ = errno;
        }
        if (it->second.error) {
            ++failed_;
            if (!printed)
                clearBar();
            printed = true;
            std::fprintf(userErrors(), "line %lld: %s\n", it->second.line,
                         oneLine(*it->second.error).c_str());
        } else {
            ++written_;
        }
    }
    return printed;
}

void Reporter::drawBarNowAndThen()
{
    if (bar_ && Clock::now() - lastDrawn_ >= kStopPoll)
        drawBar();
}

void Reporter::drawBar()
{
    if (!bar_)
        return;
    lastDrawn_ = Clock::now();
    const double seconds = std::chrono::duration<double>(lastDrawn_ - start_).count();
    // The average since the start, not the current speed: 50 of 200 cards in 10 seconds is 5/s,
    // leaving 0:30.
    const double rate = seconds > 0 ? double(finished_) / seconds : 0;
    char figures[128];
    std::string line;
    if (total_) {
        // Raised to the finished count if that is higher, or the time left would turn negative and
        // the filled part outgrow the bar.
        const long long total = std::max(*total_, finished_);
        // Figures of a fixed width, so that the bar keeps its length.
        const int digits = int(std::to_string(total).size());
        std::snprintf(figures, sizeof figures, " %*lld/%lld cards  %5.0f/s  %7s left", digits,
                      finished_, total, rate,
                      rate > 0 ? clockText(double(total - finished_) / rate).c_str() : "-:--");
        const std::string tail = figures;
        // The 3 covers the two brackets and one spare column, which keeps the line from wrapping.
        // On 80 columns, 50 of 200 cards has a tail of 37, so the bar is 40 wide with 10 filled.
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
    // Returns to the start of the line and erases what a longer earlier text left behind; with no
    // newline, the next drawing lands on the same line.
    std::fprintf(userErrors(), "\r%s\033[K", line.c_str());
    std::fflush(userErrors());
    shown_ = true;
}

void Reporter::clearBar()
{
    // Without a bar on screen nothing is written, which keeps escape codes out of output that
    // never had one.
    if (shown_)
        std::fputs("\r\033[K", userErrors());
    shown_ = false;
}
