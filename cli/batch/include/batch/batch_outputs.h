#pragma once

// The files a batch reads and writes. Each output is named by one line
// only, so that the first of two lines naming one file is the card written
// however the cards are scheduled; and a batch never writes over what it
// reads: an output that is the batch file, the report, or the avatar or
// text file of any line is refused, by the file's identity (its device and
// inode), so that links and other names of the same file count too.

#include "cli/card_options.h"
#include "batch/line_reader.h"

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

class BatchFiles {
public:
    // Relative outputs are taken from the current folder as it is now.
    BatchFiles();

    // Records the file open as `fd` as the batch file (`batchFd`) or the
    // report, that no line may write.
    void addBatchFile(int batchFd);
    void addReport(int reportFd);

    // Records the inputs of every card line in the rest of the regular
    // file `fd` (read without moving its offset), as parseBatchLine with
    // `defaults` and `folder` reads them, so that a line may not write what
    // a later one reads. Lines that give no card are passed over. Does
    // nothing for a stream. A CSV file is read through a reader of its own.
    void addInputsOfBatch(int fd, const CardOptions &defaults, const std::string &folder,
                          BatchFormat format = BatchFormat::JsonLines);

    // Checks the card of batch line `line` against the files recorded and
    // the lines before it, then records its files. Returns the reason the
    // line is refused: its output named by an earlier line (the same name
    // in the same folder, found by the folder's identity, so that a linked
    // folder counts too), or being a file the batch reads; an avatar or text file that
    // an earlier line writes.
    std::optional<std::string> claim(const CardOptions &card, long long line);

    // Why `path` may not be written as the report: it is a file the batch
    // reads. None when it may.
    std::optional<std::string> refuseReport(const std::string &path) const;

private:
    using Identity = std::pair<dev_t, ino_t>;

    void addInputs(const CardOptions &card, long long line);
    void addInputsOfCsv(int fd, const CardOptions &defaults, const std::string &folder);
    void addInput(const std::string &path, std::string what);

    std::string workingFolder_;
    // Outputs by their folder's identity and name (see outputKey), and by
    // their own identity where they exist.
    std::unordered_map<std::string, long long> outputs_;
    std::map<Identity, long long> outputFiles_;
    // What the batch reads, by identity: the first use of each.
    std::map<Identity, std::string> inputs_;
};
