#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The standard text-to-integer conversion: leading spaces skipped, one
// optional sign, then decimal digits or a hexadecimal number with the prefix
// "$", "x", "X", "0x" or "0X"; nothing may follow. Decimal must fit in 32-bit
// signed; hexadecimal may have up to 8 significant digits and its 32-bit
// pattern is taken as signed ("$FFFFFFFF" is -1).
// Throws platform::Error "'<text>' is not a valid integer value" otherwise.
std::int32_t strToInt(std::string_view text);

} // namespace platform
