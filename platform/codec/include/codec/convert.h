#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The standard text-to-integer conversion of the width and height fields.
//
// Accepted form, with nothing before or after it but leading spaces:
//   [spaces] [sign] number
// - Only the space character counts as a leading blank; a tab, a full-width
//   space or anything after the number (a trailing space included) is refused.
// - sign: one "+" or "-", directly followed by the number ("- 1", "+-1" are
//   refused).
// - number: decimal digits "0"-"9", or a hexadecimal prefix "$", "x", "X",
//   "0x" or "0X" followed by one or more hexadecimal digits in either case.
//   The sign comes before the prefix: "-$1" is -1, "$-1" and "0x-1" are
//   refused.
// - A decimal number must lie in [-2147483648, 2147483647]; leading zeros
//   are allowed in any number.
// - A hexadecimal number may have at most 8 significant digits (leading zeros
//   do not count: "$000000001" is 1). Its 32-bit pattern is taken as signed
//   ("$FFFFFFFF" is -1, "$80000000" is -2147483648) and a "-" negates that
//   pattern modulo 2^32 ("-$FFFFFFFF" is 1, "-$80000000" is -2147483648).
// - Only ASCII digits count: full-width digits are refused.
//
// Throws platform::Error (Kind::InvalidInteger)
// "'<text>' is not a valid integer value" with the whole text, untrimmed,
// for anything else, including an empty text, spaces alone, a sign alone
// and a prefix alone.
std::int32_t strToInt(std::string_view text);

} // namespace platform
