#pragma once

// Reading a batch: its lines, read in pieces as they are asked for, so that
// a huge batch or an endless stream is never held whole.

#include "cli/batch_format.h"
#include "batch/csv_records.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest batch line read; a longer one is reported and skipped unread.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// The format of the batch file named `file` when none is asked for: CSV
// for a name ending in ".csv" in any case, JSON Lines otherwise (also for
// standard input).
BatchFormat batchFormatFor(std::string_view file);

// Whether `line` holds nothing but spaces, tabs and CRs.
bool isBlank(std::string_view line);

// The lines of a file descriptor, read in pieces as they are asked for. A
// pipe or terminal is waited on in steps of kStopPoll, so that a stop
// request is seen while no line comes.
class LineReader {
public:
    // With BatchFormat::Csv, each record after the header is given as the
    // JSON object line it stands for (see csvRecordAsJson).
    explicit LineReader(int fd, BatchFormat format = BatchFormat::JsonLines);

    enum class Status { Line, TooLong, Invalid, End, Stopped };

    // The next line without its LF, its number from 1 in `number`; a UTF-8
    // byte-order mark that begins the file is dropped. A line longer than
    // kMaxLineBytes is skipped and gives TooLong. For CSV, a record's
    // number is that of its first line, a record of empty fields is given
    // as a blank line, and Invalid (the reason in `line`) is a record with
    // more fields than the header or a quoted field that the file ends in.
    // Throws platform::Error "Stream read error" when reading fails.
    Status next(std::string &line, long long &number);

private:
    Status nextLine(std::string &line, long long &number);
    // The CSV record reader (csv_records.cpp), over nextLine.
    Status nextRecord(std::string &line, long long &number);
    Status finished(std::string &line, bool tooLong);
    // Reads the next piece; false when a stop was asked for while waiting.
    bool fill();

    int fd_;
    bool waits_ = false;
    std::vector<char> buffer_ = std::vector<char>(std::size_t{1} << 16);
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
    long long lines_ = 0;
    BatchFormat format_;
    CsvRecord record_;
    long long recordStart_ = 0;
    std::optional<std::vector<std::string>> header_;
};

// The lines that are not blank in the rest of the regular file `fd`, read
// without moving its offset; none for anything else or when reading fails.
std::optional<long long> countCardLines(int fd);

// The batch file's descriptor, standard input for "-"; throws the error
// opening it gives ("Cannot open file ..."), also for a folder.
int openBatch(const std::string &file);

// The folder relative names of a batch file's lines are taken from, as
// bytes: the file's folder ("." for a bare name), none ("") for standard
// input, whose names are taken from the current folder.
std::string batchFolder(const std::string &file);
