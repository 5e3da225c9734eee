#include "codec/convert.h"

#include "codec/errors.h"

#include <optional>

namespace platform {

namespace {

std::optional<std::uint32_t> hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint32_t>(c - 'A' + 10);
    return std::nullopt;
}

// Length of the hexadecimal prefix at the start of `digits`, 0 for none.
std::size_t hexPrefixLength(std::string_view digits)
{
    if (digits.starts_with("0x") || digits.starts_with("0X"))
        return 2;
    if (!digits.empty() && (digits[0] == '$' || digits[0] == 'x' || digits[0] == 'X'))
        return 1;
    return 0;
}

// The 32-bit pattern of a run of hexadecimal digits; nullopt when the run is
// empty, holds another character or has more than 8 significant digits.
std::optional<std::uint32_t> parseHex(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    int significant = 0;
    for (char c : digits) {
        const auto d = hexDigit(c);
        if (!d)
            return std::nullopt;
        if (value != 0 || *d != 0)
            ++significant;
        if (significant > 8)
            return std::nullopt;
        value = (value << 4) | *d;
    }
    return value;
}

// The magnitude of a run of decimal digits, capped just above what a 32-bit
// signed integer can hold so that long runs cannot overflow; nullopt when the
// run is empty or holds another character.
std::optional<std::uint64_t> parseDecimal(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    constexpr std::uint64_t cap = std::uint64_t{1} << 32;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > cap)
            value = cap;
    }
    return value;
}

} // namespace

std::int32_t strToInt(std::string_view text)
{
    std::string_view rest = text;
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);

    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }

    if (const std::size_t prefix = hexPrefixLength(rest); prefix != 0) {
        const auto pattern = parseHex(rest.substr(prefix));
        if (!pattern)
            throw invalidInteger(text);
        // Negation of the 32-bit pattern wraps modulo 2^32, so "-$80000000"
        // stays the smallest value instead of overflowing.
        const std::uint32_t bits = negative ? 0u - *pattern : *pattern;
        return static_cast<std::int32_t>(bits);
    }

    const auto magnitude = parseDecimal(rest);
    constexpr std::uint64_t maxPositive = 2147483647;
    if (!magnitude || *magnitude > maxPositive + (negative ? 1 : 0))
        throw invalidInteger(text);
    const auto value = static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

} // namespace platform
