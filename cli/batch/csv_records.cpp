/*
 * Turns CSV input into the JSON lines that the batch already parses, so both formats share one
 * path after reading. Physical lines are gathered into a record until no quoted field is left
 * open; the first complete record that is not blank becomes the header, and later ones are paired
 * with its keys and returned as one JSON object each. The record's parse state lives across calls,
 * so a record must be taken or cleared before the next one begins.
 */
#include "batch/csv_records.h"

#include "cli/card_options.h"
#include "batch/line_reader.h"

#include "codec/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

// Feeds one physical line to the record and returns true once the record is complete. False means
// a quoted field is still open and the next line must be added to it.
bool CsvRecord::add(std::string_view line)
{
    if (!begun_)
        fieldStart_ = true;
    begun_ = true;
    // Counts the line and its break, so that nextRecord can limit a record spread over many lines.
    held_ += line.size() + 1;
    for (const char c : line) {
        if (quoted_) {
            if (c == '"') {
                quoted_ = false;
                afterQuote_ = true;  // the end, or the first of two
            } else {
                field_ += c;
            }
        } else if (c == '"' && afterQuote_) {
            // A doubled quote inside a quoted field: one quote, and the
            // field goes on.
            field_ += '"';
            // A quote seen in a quoted field closes it provisionally; a second one right after
            // reopens it. So "a""b" gives a"b, while "a",b ends the field at the comma.
            quoted_ = true;
            afterQuote_ = false;
        } else if (c == '"' && fieldStart_) {
            quoted_ = true;
        } else if (c == ',') {
            fields_.push_back(std::move(field_));
            field_.clear();
            afterQuote_ = false;
            fieldStart_ = true;
            // Skips the reset below the branches, so that a quote right after the comma still
            // opens a quoted field.
            continue;
        } else {
            // Spreadsheets read a stray quote, or text after a closing one,
            // as it stands.
            field_ += c;
            afterQuote_ = false;
        }
        fieldStart_ = false;
    }
    if (quoted_) {
        // The line break is part of the quoted field.
        field_ += '\n';
        return false;
    }
    // CR LF ends the record as LF does.
    if (!line.empty() && line.back() == '\r' && !field_.empty() && field_.back() == '\r')
        field_.pop_back();
    return true;
}

std::vector<std::string> CsvRecord::take()
{
    // The last field has no comma after it to store it: a,b stores a in add and b here, and a,
    // gives a second, empty field.
    fields_.push_back(std::move(field_));
    std::vector<std::string> fields = std::move(fields_);
    clear();
    return fields;
}

void CsvRecord::clear()
{
    fields_.clear();
    field_.clear();
    begun_ = quoted_ = afterQuote_ = fieldStart_ = false;
    held_ = 0;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<std::string> csvRecordAsJson(const std::vector<std::string> &header,
                                           const std::vector<std::string> &fields,
                                           std::string &reason)
{
    // A shorter record is accepted, and its missing keys are left out just as empty fields are.
    if (fields.size() > header.size()) {
        reason = std::to_string(fields.size()) + " fields, but the header has " +
                 std::to_string(header.size()) + " keys";
        return std::nullopt;
    }
    // Keys in order of their bytes, a later one of the same name in place
    // of an earlier, as a JSON line's are read.
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string &field = fields[i];
        if (field.empty())
            continue;
        const CardOptionInfo *info = findCardOption(header[i]);
        // A sheet's bytes that are not UTF-8 are read as U+FFFD.
        const std::string key = platform::replacingInvalidUtf8(header[i]);
        // Only a switch's true or false, in any case, becomes a JSON boolean; other values stay
        // strings, so 12 is written as "12".
        if (info != nullptr && info->argument == OptionArgument::Switch &&
            (equalsIgnoringCase(field, "true") || equalsIgnoringCase(field, "false")))
            object[key] = equalsIgnoringCase(field, "true");
        else
            object[key] = platform::replacingInvalidUtf8(field);
    }
    // Line breaks inside a field are escaped here, so the result stays on one line. dump() throws
    // on invalid UTF-8, hence the replacements above.
    return object.dump();
}

BatchFormat batchFormatFor(std::string_view file)
{
    constexpr std::string_view kCsv = ".csv";
    // The length test comes first, since stepping back four characters in a shorter name would
    // leave the string.
    return file.size() >= kCsv.size() &&
                   std::equal(kCsv.begin(), kCsv.end(), file.end() - kCsv.size(),
                              [](char want, char have) {
                                  return want == std::tolower(static_cast<unsigned char>(have));
                              })
               ? BatchFormat::Csv
               : BatchFormat::JsonLines;
}

LineReader::Status LineReader::nextRecord(std::string &line, long long &number)
{
    std::string physical;
    long long at = 0;
    for (;;) {
        const Status status = nextLine(physical, at);
        if (status == Status::Stopped)
            return status;
        if (status == Status::End) {
            if (!record_.begun())
                return status;
            // With the record cleared, the next End is returned as a plain end instead of this
            // error again.
            record_.clear();
            number = recordStart_;
            line = "a quoted field is not closed by the end of the file";
            return Status::Invalid;
        }
        if (!record_.begun())
            recordStart_ = at;
        // Tested before the line is added, so a quote that is never closed cannot gather text
        // without bound.
        if (status == Status::TooLong || record_.size() + physical.size() > kMaxLineBytes) {
            record_.clear();
            number = recordStart_;
            line.clear();
            return Status::TooLong;
        }
        // Blank only counts between records; within an open quoted field an empty line is part of
        // the text.
        if (!record_.begun() && isBlank(physical)) {
            number = at;
            line.clear();
            return Status::Line;
        }
        if (!record_.add(physical))
            continue;
        std::vector<std::string> fields = record_.take();
        if (!header_) {
            // Keys as typed into a sheet's first row, blanks around them
            // dropped.
            for (std::string &key : fields) {
                const std::size_t first = key.find_first_not_of(' ');
                key = first == std::string::npos
                          ? std::string()
                          : key.substr(first, key.find_last_not_of(' ') - first + 1);
            }
            header_ = std::move(fields);
            continue;
        }
        // Errors and cards name the line where the record began, not the one where its last quoted
        // field closed.
        number = recordStart_;
        line.clear();
        // A row of nothing but commas is handed on as an empty line, which the batch skips like a
        // blank one.
        if (std::all_of(fields.begin(), fields.end(), [](const std::string &f) { return f.empty(); }))
            return Status::Line;
        std::string reason;
        std::optional<std::string> json = csvRecordAsJson(*header_, fields, reason);
        if (!json) {
            line = reason;
            return Status::Invalid;
        }
        line = std::move(*json);
        return Status::Line;
    }
}

