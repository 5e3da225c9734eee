#pragma once

// One JSON Lines line read as a flat object of keys and plain values, the
// way batch lines have always been read: keys in order of their bytes, a
// later key of the same name replacing an earlier one, raw control
// characters and unknown escapes (\x for x) taken inside strings, numbers
// with digits on one side of their point only (1. and .5), and a
// string's NUL or unpaired surrogate kept as a fault of that value rather
// than of the line, so that the caller can name the key that holds it.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct JsonLineValue {
    enum class Type { String, Number, Bool, Other };
    Type type = Type::Other;
    // String: the text in UTF-8, an unpaired surrogate as "?".
    std::string text;
    // String: what makes the text unfit for a card: "holds a NUL
    // character" or "holds an unpaired surrogate (\ud800)", the first of
    // them in the text.
    std::optional<std::string> unfit;
    // Number: its value, and the whole number it is exactly (none when it
    // is no whole number, or out of the 64-bit range).
    double number = 0;
    std::optional<std::int64_t> whole;
    bool boolean = false;
};

using JsonLineObject = std::map<std::string, JsonLineValue>;

// A line that is no JSON document: what() is "<reason> at character N",
// N counted in bytes from 1 ("unterminated object at character 41").
class JsonLineSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The object `line` holds; none when it holds another JSON value (an
// array, a string, a number...). Throws JsonLineSyntaxError when it is no
// JSON document.
std::optional<JsonLineObject> readJsonLineObject(std::string_view line);

// The text a JSON number stands for: whole numbers in digits, others in the
// shortest form that reads back as the same number ("1.5", "1e-05",
// "18446744073709552000").
std::string jsonNumberText(const JsonLineValue &number);
