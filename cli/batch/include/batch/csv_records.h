#pragma once

// A batch as a spreadsheet writes it: comma-separated values (RFC 4180),
// the first record a header of keys (the batch keys), each further record
// one card. Fields may be quoted ("a, b"), hold doubled quotes ("say
// ""hi""") and line breaks; records may end in LF or CR LF. Each record is
// turned into the JSON object a JSON Lines batch would hold for it, so that
// both are read by the same rules (see batch_line.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Collects the fields of one record from the physical lines of the file,
// which the caller reads and hands over one at a time without their LF.
class CsvRecord {
public:
    // Takes the next physical line. Returns true when the record is
    // complete; false when a quoted field goes on past the line's end and
    // the next line is needed.
    bool add(std::string_view line);

    // Whether a record has been begun but not finished.
    bool begun() const { return begun_; }

    // The finished record's fields; the collector is then ready for the
    // next record.
    std::vector<std::string> take();

    // The bytes held for the record so far.
    std::size_t size() const { return held_; }

    // Forgets the record begun.
    void clear();

private:
    std::vector<std::string> fields_;
    std::string field_;
    bool begun_ = false;
    bool quoted_ = false;       // inside a quoted field
    bool afterQuote_ = false;   // a quoted field's closing quote seen
    bool fieldStart_ = false;   // nothing of the field read yet
    std::size_t held_ = 0;
};

// The JSON object (one line of text) a JSON Lines batch would give for the
// record `fields` under `header`: each key with its field as a string, a
// switch such as "fit" as true or false when its field says so in any case
// (spreadsheets write TRUE and FALSE); an empty field is a key not given,
// as an empty cell sets nothing. None, with `reason` set, for a record with
// more fields than the header has keys.
std::optional<std::string> csvRecordAsJson(const std::vector<std::string> &header,
                                           const std::vector<std::string> &fields,
                                           std::string &reason);
