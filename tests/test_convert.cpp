#include "codec/convert.h"
#include "codec/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Accepted {
    std::string text;
    std::int32_t value;
};

class StrToIntAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(StrToIntAccepts, GivesValue)
{
    const Accepted &c = GetParam();
    std::int32_t have = 0;
    try {
        have = platform::strToInt(c.text);
    } catch (const platform::Error &e) {
        FAIL() << "text \"" << c.text << "\": have error \"" << e.what() << "\", want " << c.value;
    }
    EXPECT_EQ(have, c.value) << "text \"" << c.text << "\": have " << have << ", want " << c.value;
}

INSTANTIATE_TEST_SUITE_P(Table, StrToIntAccepts, testing::Values(
    Accepted{"400", 400},
    Accepted{" 400", 400},
    Accepted{"   400", 400},
    Accepted{"0", 0},
    Accepted{"-0", 0},
    Accepted{"+17", 17},
    Accepted{" -17", -17},
    Accepted{"000000000000400", 400},
    Accepted{"2147483647", 2147483647},
    Accepted{"-2147483648", INT32_MIN},
    Accepted{"00002147483647", 2147483647},
    // Every hexadecimal prefix, digits in either case.
    Accepted{"0x190", 400},
    Accepted{"0X190", 400},
    Accepted{"x190", 400},
    Accepted{"X190", 400},
    Accepted{"$190", 400},
    Accepted{"$aBcD", 0xABCD},
    Accepted{" +0x10", 16},
    // The 32-bit pattern taken as signed, and a sign applied to it.
    Accepted{"$FFFFFFFF", -1},
    Accepted{"$7FFFFFFF", 2147483647},
    Accepted{"$80000000", INT32_MIN},
    Accepted{"-$1", -1},
    Accepted{"-$FFFFFFFF", 1},
    Accepted{"-$80000000", INT32_MIN},
    // Leading zeros are not significant digits.
    Accepted{"$000000001", 1},
    Accepted{"0x00000000FFFFFFFF", -1},
    Accepted{"$0", 0}));

class StrToIntRefuses : public testing::TestWithParam<std::string> {};

TEST_P(StrToIntRefuses, WithTheWholeTextInTheMessage)
{
    const std::string &text = GetParam();
    const std::string want = "'" + text + "' is not a valid integer value";
    try {
        const std::int32_t have = platform::strToInt(text);
        FAIL() << "text \"" << text << "\": have " << have << ", want error \"" << want << "\"";
    } catch (const platform::Error &e) {
        EXPECT_EQ(e.kind(), platform::Error::Kind::InvalidInteger) << "text \"" << text << "\"";
        EXPECT_EQ(std::string(e.what()), want)
            << "have \"" << e.what() << "\", want \"" << want << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StrToIntRefuses, testing::Values(
    // Nothing to convert.
    "", " ", "   ", "+", "-", " -",
    // A prefix alone.
    "$", "x", "X", "0x", "0X", "-$", "+0x",
    // Anything after the number, a blank included.
    "400 ", "400\t", "4 00", "400px", "0x190 ", "1.5", "1e3",
    // Blanks other than the space, and blanks after the sign.
    "\t400", "\n400", "\xE3\x80\x80" "400", "- 1", "+ 1",
    // One sign only, and it comes before the prefix.
    "+-1", "--1", "++1", "$-1", "0x-1", "x+1",
    // Out of range.
    "2147483648", "-2147483649", "99999999999999999999", "$100000000", "0x123456789",
    "-$100000000",
    // Not digits of the base, and digits that are not ASCII.
    "$G", "0x1g", "abc", "0b101", "\xEF\xBC\x94\xEF\xBC\x90\xEF\xBC\x90",
    "0$1", "00x1"));

// A NUL inside the text is a character like any other, not an end: "4\0" is
// a digit followed by something that is not one.
TEST(StrToInt, RefusesEmbeddedNul)
{
    const std::string text("4\0", 2);
    EXPECT_THROW(platform::strToInt(text), platform::Error) << "have a value, want an error";
}

} // namespace
