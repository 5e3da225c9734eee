// Batch lines as the batch reads them, with Qt's JSON and UTF-8 code as the
// independent witness of the behaviour batch files have always had: the
// same keys in the same order, the same strings, the same number texts, the
// same words for a line that is no JSON, and bytes that are not UTF-8 made
// U+FFFD the same way.

#include "batch/json_line.h"
#include "codec/utf8.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

QByteArray bytes(const std::string &s) { return QByteArray(s.data(), qsizetype(s.size())); }

std::string utf8(const QString &s) { return s.toUtf8().toStdString(); }

// The text a number of Qt's JSON stood for in a batch line.
std::string qtNumberText(const QJsonValue &value)
{
    const double number = value.toDouble();
    const qint64 whole = value.toInteger();
    if (double(whole) == number)
        return std::to_string(whole);
    return QByteArray::number(number, 'g', QLocale::FloatingPointShortest).toStdString();
}

// A value as "type:text", read by either side.
std::string shown(const JsonLineValue &v)
{
    switch (v.type) {
    case JsonLineValue::Type::String: return "string:" + v.text;
    case JsonLineValue::Type::Number: return "number:" + jsonNumberText(v);
    case JsonLineValue::Type::Bool: return v.boolean ? "bool:true" : "bool:false";
    case JsonLineValue::Type::Other: return "other";
    }
    return "?";
}

std::string shown(const QJsonValue &v)
{
    if (v.isString())
        return "string:" + utf8(v.toString());
    if (v.isDouble())
        return "number:" + qtNumberText(v);
    if (v.isBool())
        return v.toBool() ? "bool:true" : "bool:false";
    return "other";
}

TEST(BatchLines, ObjectsReadAsQtReadsThem)
{
    const std::vector<std::string> lines = {
        R"({"nick": "小明", "width": 400, "fit": true, "text": "a\nb\t\"c\" \\ \/ \u00e9"})",
        // Raw control characters inside strings, a raw NUL among them.
        "{\"text\": \"tab\there\x01 and \x1f\", \"nick\": \"raw\0nul\"}"s,
        // An unknown escape stands for the character it escapes.
        R"({"nick": "\x\q\%"})",
        // An escaped byte beyond ASCII is the character of that number.
        "{\"nick\": \"\\\xcdx\"}",
        // Pairs of surrogates are characters; halves of them "?".
        R"({"nick": "\ud840\udc00 \uD83D\uDE00", "signature": "x\ud800", "text": "\udc00\ud840"})",
        // A later key replaces an earlier one; keys come in order of their
        // characters, whatever the line's.
        R"({"width": 64, "height": "$40", "width": 80, "avatar": "b", "é": 1, "😀": 2, "ａ": 3})",
        // Values that are no string, number or switch.
        R"({"nick": null, "text": [1, "x", {"a": 1}], "font": {"b": [2]}, "fit": false})",
        "\xef\xbb\xbf{\"nick\": \"after a byte order mark\"}",
        " \t{ \"nick\" : \"blanks around\" } \r",
        "{}",
        // Numbers: whole numbers in digits, others in their shortest form.
        R"({"a": 1.5, "b": 1e20, "c": 1e-5, "d": 0.1, "e": 123456789.5, "f": 1.0, "g": -0,
            "h": 1e-7, "i": 0.001, "j": 123e18, "k": 12345678901234567890, "l": 1e15})",
        // Digits on one side of the point only.
        R"({"a": 1., "b": .5, "c": -.5, "d": 1.e5, "e": -0., "f": .0e1, "g": [2.]})",
        R"({"a": 18446744073709551615, "b": 9223372036854775807, "c": -9223372036854775808,
            "d": -9223372036854775809, "e": 9223372036854775808, "f": 5e-324, "g": 1.7976931348623157e308})",
    };
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        QJsonParseError error;
        const QJsonDocument qt = QJsonDocument::fromJson(bytes(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << utf8(error.errorString());
        ASSERT_TRUE(qt.isObject());
        const std::optional<JsonLineObject> ours = readJsonLineObject(line);
        ASSERT_TRUE(ours.has_value());
        std::vector<std::string> want;
        const QJsonObject object = qt.object();
        for (auto it = object.begin(); it != object.end(); ++it)
            want.push_back(utf8(it.key()) + "=" + shown(it.value()));
        std::vector<std::string> have;
        for (const auto &[key, value] : *ours)
            have.push_back(key + "=" + shown(value));
        EXPECT_EQ(have, want);
    }
}

TEST(BatchLines, AStringNamesWhatNoCardCanTake)
{
    struct Case {
        std::string line;
        std::optional<std::string> unfit;
    };
    const Case cases[] = {
        {R"({"v": "plain"})", std::nullopt},
        {R"({"v": "a\u0000b"})", "holds a NUL character"},
        {"{\"v\": \"raw\0nul\"}"s, "holds a NUL character"},
        {R"({"v": "x\ud800"})", "holds an unpaired surrogate (\\ud800)"},
        {R"({"v": "x\uDBFF\u0041"})", "holds an unpaired surrogate (\\udbff)"},
        {R"({"v": "\udc00\ud840"})", "holds an unpaired surrogate (\\udc00)"},
        {R"({"v": "\ud840\udc00"})", std::nullopt},
        // The first fault of the string is named.
        {R"({"v": "\ud800 \u0000"})", "holds an unpaired surrogate (\\ud800)"},
        {R"({"v": "\u0000 \ud800"})", "holds a NUL character"},
        // A fault in one key's value is that value's alone.
        {R"({"k\u0000": "x", "v": "y", "w": "\ud800"})", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<JsonLineObject> object = readJsonLineObject(c.line);
        ASSERT_TRUE(object.has_value());
        ASSERT_EQ(object->count("v"), 1u);
        EXPECT_EQ(object->at("v").unfit, c.unfit);
    }
    const JsonLineObject last = *readJsonLineObject(R"({"k\u0000": "x", "v": "y", "w": "\ud800"})");
    EXPECT_EQ(last.at("w").unfit, "holds an unpaired surrogate (\\ud800)");
    EXPECT_FALSE(last.at("k"s + '\0').unfit.has_value());
}

TEST(BatchLines, ALineThatIsNoJsonIsToldInQtsWords)
{
    // Each line, and the byte (from 1) the reader stops at: the token it
    // did not expect, where a string goes wrong, one past the end.
    struct Case {
        std::string line;
        int character;
    };
    const Case cases[] = {
        {"{\"avatar\": \"face.bmp\", \"output\": \"junk\"\r", 41},  // unterminated object
        {R"({"a": 1)", 8},                                   // invalid termination by number
        {R"({"a" 1})", 6},                                   // missing name separator
        {R"({"a": 1,})", 9},                                 // object is missing after a comma
        {R"({"a": 1 "b": 2})", 9},                           // unterminated object
        {R"({a: 1})", 2},                                    // unterminated object
        {R"({"a": -})", 8},                                  // illegal number
        {R"({"a": 1e400})", 11},                             // illegal number
        {"{\"a\": \"\xff\"}", 8},                             // invalid UTF8 string
        {R"({"a": "abc)", 11},                               // unterminated string
        {R"({"a": "\u12"})", 12},                            // invalid escape sequence
        {R"({"a": 1} x)", 10},                               // garbage at the end
        {R"({"a": 1}})", 9},                                 // garbage at the end
        {"{\"a\": 1}\0{\"b\": 2}"s, 9},                       // garbage at the end (a NUL)
        {"{\"a\": 1} \x7f", 10},                              // garbage at the end
        {R"({"a": [1 2]})", 10},                             // missing value separator
        {R"([1,2)", 5},                                      // invalid termination by number
        {"", 1},                                             // illegal value
        {"   ", 4},                                          // illegal value
        {R"({"a": tru})", 10},                               // illegal value
        {R"("a string")", 1},                                // illegal value
        {R"(42)", 1},                                        // illegal value
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        QJsonParseError error;
        QJsonDocument::fromJson(bytes(c.line), &error);
        ASSERT_NE(error.error, QJsonParseError::NoError);
        const std::string want = utf8(error.errorString()) + " at character " + std::to_string(c.character);
        try {
            readJsonLineObject(c.line);
            ADD_FAILURE() << "read as JSON";
        } catch (const JsonLineSyntaxError &e) {
            EXPECT_EQ(e.what(), want);
        }
    }
    // Arrays are JSON, but no card.
    EXPECT_FALSE(readJsonLineObject(R"(["not", "an", "object"])").has_value());
}

TEST(BatchLines, NumbersAreWrittenAsQtWroteThem)
{
    std::mt19937_64 random(27);
    std::vector<double> numbers = {0.5, 2.5e-8, 1e21, 1e22, 1.25e-4, 1234567.125, 9.999e15,
                                   4.35e17, 100000.5, 0.0012345, 3e-310};
    for (int i = 0; i < 4000; ++i) {
        // Any bits: every exponent and every digit count.
        double d;
        std::uint64_t bits = random();
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d))
            numbers.push_back(d);
        // Short decimals, as people type them.
        numbers.push_back(double(random() % 100000) / std::pow(10.0, double(random() % 30)) *
                          std::pow(10.0, double(random() % 25)));
    }
    for (const double d : numbers) {
        const QJsonValue qt(d);
        JsonLineValue ours;
        ours.type = JsonLineValue::Type::Number;
        ours.number = d;
        if (std::trunc(d) == d && std::abs(d) < 9.2e18)
            ours.whole = std::int64_t(d);
        EXPECT_EQ(jsonNumberText(ours), qtNumberText(qt)) << d;
    }
}

TEST(BatchLines, BytesThatAreNotUtf8BecomeOneReplacementEach)
{
    const std::vector<std::string> texts = {
        "plain", "小明 😀", "ab\xff", "\xc3\x28", "\xe2\x82", "\xe2\x82" "A", "\xc0\x80",
        "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98", "\x80\x80", "\xef\xbf\xbe",
        "\xe0\x80\x80", "\xf5\x80\x80\x80", "\xdf", "a\0b"s,
    };
    std::mt19937 random(27);
    std::vector<std::string> all = texts;
    for (int i = 0; i < 500; ++i) {
        std::string noise(random() % 12, '\0');
        for (char &c : noise)
            c = char(0x7f + random() % 0x81);
        all.push_back(noise);
    }
    for (const std::string &text : all) {
        const std::string qt =
            QString::fromUtf8(text.data(), qsizetype(text.size())).toUtf8().toStdString();
        EXPECT_EQ(platform::replacingInvalidUtf8(text), qt) << QByteArray(bytes(text)).toHex().toStdString();
    }
}

} // namespace
