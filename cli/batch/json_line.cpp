#include "batch/json_line.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 unit of the four hex digits at `at`; none when they are not
// four hex digits.
std::optional<unsigned> hexUnit(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (!isHex(text[i]))
            return std::nullopt;
        unit = unit * 16 + unsigned(text[i] <= '9' ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
    }
    return unit;
}

// The line as a strict JSON parser takes it, the leniencies of batch lines
// turned into standard JSON: a raw control character inside a string
// escaped, an unknown escape made the character it escapes, an unpaired
// surrogate made "?", a number's point without digits on one side given a
// zero there. What each string held that no card can take is kept
// for it, strings (keys and values) counted in the order they come.
class PreparedLine {
public:
    explicit PreparedLine(std::string_view line)
    {
        text_.reserve(line.size());
        bool inString = false;
        std::optional<std::string> fault;
        const auto faultOnce = [&fault](std::string what) {
            if (!fault)
                fault = std::move(what);
        };
        const auto escapeControl = [&](char c, std::size_t next) {
            if (c == '\0')
                faultOnce("holds a NUL character");
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
            text_ += escaped;
            mark(next);
        };
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (!inString) {
                // A number's point may have digits on one side only
                // (1. and .5).
                const auto digitAt = [&line](std::size_t at) {
                    return at < line.size() && line[at] >= '0' && line[at] <= '9';
                };
                if (c == '.' && (i == 0 || !digitAt(i - 1)) && digitAt(i + 1)) {
                    text_ += "0.";
                    mark(i + 1);
                    continue;
                }
                if (c == '.' && i > 0 && digitAt(i - 1) && !digitAt(i + 1)) {
                    text_ += ".0";
                    mark(i + 1);
                    continue;
                }
                text_ += c;
                if (c == '"') {
                    inString = true;
                    fault.reset();
                }
                continue;
            }
            if (c == '"') {
                text_ += c;
                inString = false;
                faults_.push_back(std::move(fault));
                fault.reset();
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                escapeControl(c, i + 1);
                continue;
            }
            if (c != '\\' || i + 1 == line.size()) {
                text_ += c;
                continue;
            }
            const char escaped = line[i + 1];
            if (escaped == 'u') {
                const std::optional<unsigned> unit = hexUnit(line, i + 2);
                if (!unit) {
                    text_ += line.substr(i, 2);  // the parser names the bad escape
                    ++i;
                    continue;
                }
                const bool high = *unit >= 0xd800 && *unit <= 0xdbff;
                if (high && line.substr(i + 6, 2) == "\\u") {
                    const std::optional<unsigned> low = hexUnit(line, i + 8);
                    if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                        text_ += line.substr(i, 12);
                        i += 11;
                        continue;
                    }
                }
                if (*unit >= 0xd800 && *unit <= 0xdfff) {
                    char shown[16];
                    std::snprintf(shown, sizeof shown, "\\u%04x", *unit);
                    faultOnce(std::string("holds an unpaired surrogate (") + shown + ")");
                    text_ += '?';
                    mark(i + 6);
                } else {
                    if (*unit == 0)
                        faultOnce("holds a NUL character");
                    text_ += line.substr(i, 6);
                }
                i += 5;
                continue;
            }
            ++i;
            if (std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos) {
                text_ += c;
                text_ += escaped;
            } else if (static_cast<unsigned char>(escaped) < 0x20) {
                escapeControl(escaped, i + 1);
            } else {
                text_ += escaped;
                mark(i + 1);
            }
        }
    }

    const std::string &text() const { return text_; }

    // What the string numbered `index` (from 0) held that no card can take.
    const std::optional<std::string> &fault(std::size_t index) const { return faults_.at(index); }

    // The place in the line of the place `at` in text().
    std::size_t lineAt(std::size_t at) const
    {
        auto it = marks_.end();
        while (it != marks_.begin() && std::prev(it)->first > at)
            --it;
        if (it == marks_.begin())
            return at;
        --it;
        return it->second + (at - it->first);
    }

private:
    // Records that text() as far as it goes stands for the line up to `next`.
    void mark(std::size_t next) { marks_.emplace_back(text_.size(), next); }

    std::string text_;
    std::vector<std::optional<std::string>> faults_;
    std::vector<std::pair<std::size_t, std::size_t>> marks_;
};

std::optional<std::int64_t> wholeNumber(double number)
{
    // 2^63: the doubles below it that are whole numbers fit in 64 bits.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::trunc(number) != number || number < -kLimit || number >= kLimit)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

// Builds the object from the parser's events, and says why a line that is
// no JSON failed in the words batch reports have always used.
class ObjectReader {
public:
    using json = nlohmann::json;

    explicit ObjectReader(const PreparedLine &line) : line_(line) {}

    bool null() { return value(JsonLineValue{}); }
    bool boolean(bool b)
    {
        JsonLineValue v;
        v.type = JsonLineValue::Type::Bool;
        v.boolean = b;
        return value(std::move(v));
    }
    bool number_integer(json::number_integer_t n) { return number(double(n), n); }
    bool number_unsigned(json::number_unsigned_t n)
    {
        if (n <= json::number_unsigned_t(INT64_MAX))
            return number(double(n), std::int64_t(n));
        return number(double(n), wholeNumber(double(n)));
    }
    bool number_float(json::number_float_t n, const std::string &) { return number(n, wholeNumber(n)); }
    bool string(std::string &s)
    {
        JsonLineValue v;
        v.type = JsonLineValue::Type::String;
        v.unfit = line_.fault(strings_++);
        v.text = std::move(s);
        return value(std::move(v));
    }
    bool binary(json::binary_t &) { return value(JsonLineValue{}); }
    bool start_object(std::size_t)
    {
        if (open_.empty())
            object_.emplace();
        else
            value(JsonLineValue{});
        open_.push_back('{');
        last_ = Event::Opened;
        return true;
    }
    bool key(std::string &k)
    {
        ++strings_;
        if (open_.size() == 1)
            key_ = std::move(k);
        last_ = Event::Key;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t)
    {
        if (!open_.empty())
            value(JsonLineValue{});
        open_.push_back('[');
        last_ = Event::Opened;
        return true;
    }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string &token, const nlohmann::detail::exception &e)
    {
        error_ = reason(e, token) + " at character " + std::to_string(errorCharacter(position, token, e));
        return false;
    }

    const std::string &error() const { return error_; }
    std::optional<JsonLineObject> &object() { return object_; }

private:
    enum class Event { Opened, Key, Value };

    bool number(double n, std::optional<std::int64_t> whole)
    {
        JsonLineValue v;
        v.type = JsonLineValue::Type::Number;
        v.number = n;
        v.whole = whole;
        return value(std::move(v));
    }

    bool value(JsonLineValue v)
    {
        if (open_.size() == 1 && object_)
            (*object_)[key_] = std::move(v);
        last_ = Event::Value;
        return true;
    }

    bool close()
    {
        open_.pop_back();
        last_ = Event::Value;
        return true;
    }

    // The byte, counted from 1, at which the line stops being JSON: the
    // token the parser did not expect, the byte a string goes wrong at,
    // one past the end when the line ends too soon.
    std::size_t errorCharacter(std::size_t position, const std::string &token,
                               const nlohmann::detail::exception &e) const
    {
        const std::string_view what = e.what();
        const std::size_t end = line_.lineAt(line_.text().size()) + 1;
        if (what.find("unexpected end of input") != std::string_view::npos ||
            what.find("missing closing quote") != std::string_view::npos)
            return end;
        // A token the scanner could not read ends where it went wrong; one
        // read whole starts where the parser did not expect it.
        if (what.find("last read:") != std::string_view::npos || e.id == 406 ||
            what.find("unexpected '") != std::string_view::npos || token.size() > position)
            return line_.lineAt(position == 0 ? 0 : position - 1) + 1;
        return line_.lineAt(position - token.size()) + 1;
    }

    std::string reason(const nlohmann::detail::exception &e, const std::string &token) const
    {
        const std::string_view what = e.what();
        const auto says = [&what](std::string_view words) {
            return what.find(words) != std::string_view::npos;
        };
        if (e.id == 406 || says("invalid number"))
            return "illegal number";
        if (says("ill-formed UTF-8"))
            return "invalid UTF8 string";
        if (says("missing closing quote"))
            return "unterminated string";
        if (says("'\\u' must be followed") || says("forbidden character after backslash"))
            return "invalid escape sequence";
        if (says("; expected end of input"))
            return "garbage at the end of the document";
        const bool atEnd = says("unexpected end of input");
        const char open = open_.empty() ? '\0' : open_.back();
        if (atEnd && !token.empty() && (isdigit(static_cast<unsigned char>(token.back())) != 0))
            return "invalid termination by number";
        if (says("parsing object separator"))
            return "missing name separator";
        if (says("parsing object key"))
            return last_ == Event::Opened || atEnd ? "unterminated object"
                                                   : "object is missing after a comma";
        if (says("parsing object -") || (atEnd && open == '{'))
            return "unterminated object";
        if (says("parsing array -") || (atEnd && open == '['))
            return atEnd ? "unterminated array" : "missing value separator";
        return "illegal value";
    }

    const PreparedLine &line_;
    std::size_t strings_ = 0;
    std::vector<char> open_;
    std::string key_;
    Event last_ = Event::Opened;
    std::optional<JsonLineObject> object_;
    std::string error_;
};

} // namespace

std::optional<JsonLineObject> readJsonLineObject(std::string_view line)
{
    // A line is an object or an array: any other value, or none, is no
    // document.
    const std::size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        throw JsonLineSyntaxError("illegal value at character " + std::to_string(line.size() + 1));
    if (line[first] != '{' && line[first] != '[' && !line.substr(first).starts_with("\xef\xbb\xbf"))
        throw JsonLineSyntaxError("illegal value at character " + std::to_string(first + 1));
    const PreparedLine prepared(line);
    ObjectReader reader(prepared);
    if (!nlohmann::json::sax_parse(prepared.text(), &reader))
        throw JsonLineSyntaxError(reader.error());
    return std::move(reader.object());
}

std::string jsonNumberText(const JsonLineValue &number)
{
    if (number.whole)
        return std::to_string(*number.whole);
    if (!std::isfinite(number.number))
        return number.number != number.number ? "nan" : number.number < 0 ? "-inf" : "inf";
    // The shortest digits that read back as the number, written as the
    // shorter of plain decimals and an exponent of two digits or more
    // (plain decimals when they are as long), zeros filling in after the
    // digits rather than the number's exact binary value.
    char scientific[64];
    const auto written = std::to_chars(scientific, scientific + sizeof scientific, number.number,
                                       std::chars_format::scientific);
    const std::string_view text(scientific, std::size_t(written.ptr - scientific));
    const std::size_t e = text.find('e');
    const bool negative = text.front() == '-';
    std::string digits;
    for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.')
            digits += c;
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    std::string plain;
    if (exponent < 0) {
        plain = "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
    } else if (std::size_t(exponent) + 1 >= digits.size()) {
        plain = digits + std::string(std::size_t(exponent) + 1 - digits.size(), '0');
    } else {
        plain = digits.substr(0, std::size_t(exponent) + 1) + '.' + digits.substr(std::size_t(exponent) + 1);
    }
    const std::string sign = negative ? "-" : "";
    const std::string_view shortExponent = text.substr(e);  // e+20, e-05
    std::string withExponent = digits.substr(0, 1);
    if (digits.size() > 1)
        withExponent += '.' + digits.substr(1);
    withExponent += shortExponent;
    return sign + (plain.size() <= withExponent.size() ? plain : withExponent);
}
