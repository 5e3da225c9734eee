#pragma once

// Many cards in one run: a JSON Lines file, one card a line (see
// batch_line.h), drawn on worker threads of this process.

#include "cli/card_options.h"
#include "batch/line_reader.h"

#include <optional>
#include <string>

struct BatchSettings {
    // The batch file (bytes), "-" for standard input.
    std::string file;
    // How it holds its cards: JSON Lines, or CSV under a header of keys.
    BatchFormat format = BatchFormat::JsonLines;
    // Worker threads, at least 1.
    int jobs = 1;
    // The options of the command line, which every line starts from. The
    // avatar should be set (see defaultAvatarFile()): the workers cannot
    // look up the program's folder.
    CardOptions defaults;
    // Where one JSON line for each batch line goes (see reportLine in
    // batch_report.h); bytes. The file is made anew.
    std::optional<std::string> report;
};

// Reads the batch, draws its cards on settings.jobs worker threads and
// writes each to its output with renderCardFile(), and returns the exit
// status. Lines are read as they are needed, never the whole file at once;
// a line of blanks alone is skipped. A line that gives no card is reported
// on standard error as "line N: reason" and the others go on; so is a line
// naming the same output as an earlier one (the same name in the same
// folder, whatever link or path leads to the folder), and one
// whose output is a file the batch reads (see BatchFiles). Reports
// come in the order of the lines whatever the order the cards are done in,
// and end with "N cards written, M failed". Cards without a time show the
// time the run started. When standard error is a terminal, a progress bar
// is drawn on it. SIGINT and SIGTERM stop the run: no more cards are
// started, those being drawn are finished, and the summary says so; a
// second signal ends the program at once.
// Returns 0 when every card was written, 1 when any line failed or the batch
// could not be read, 128 + the signal's number when a signal stopped it.
// Must be called on the main thread, with the application object made.
int runBatch(BatchSettings settings);
