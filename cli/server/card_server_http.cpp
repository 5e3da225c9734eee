/*
 * Judges whether a request's headers frame its body in one unambiguous way, and makes text fit for
 * a log line: escaped bytes, the client's address behind proxies, and a UTC timestamp. The
 * functions keep no state between calls, so threads may run them at once. Header names are matched
 * without regard to case, and values are cut into views of the caller's strings, copied only when
 * a message or result needs them.
 */
#include "server/card_server_http.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for a negative char, hence the cast to unsigned char.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The comma-separated items of every header named `name`, in order.
std::vector<std::string_view> listItems(const std::vector<Header> &headers, std::string_view name)
{
    // The items are views into `headers`, which must outlive them. An empty value still gives one
    // empty item, and "a,,b" gives three.
    std::vector<std::string_view> items;
    for (const auto &[key, value] : headers) {
        if (!sameName(key, name))
            continue;
        std::string_view rest = value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            items.push_back(trimmed(rest.substr(0, comma)));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return items;
}

} // namespace

// Returns the status and message of the first fault found, or nullopt. Content-Length is checked
// first, then Transfer-Encoding, then Host, so a request with several faults is answered for the
// earliest of these.
std::optional<std::pair<int, std::string>> framingFault(const std::vector<Header> &headers,
                                                        bool http11)
{
    using Fault = std::pair<int, std::string>;
    std::vector<std::string_view> lengths;
    for (const auto &[key, value] : headers)
        if (sameName(key, "Content-Length"))
            lengths.push_back(trimmed(value));
    for (std::string_view length : lengths) {
        if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos)
            return Fault(400, "Content-Length wants decimal digits, not \"" + std::string(length) +
                                  "\"");
        // Repeated lengths pass only when equal as text: "10" and "10" agree, "10" and "010" do
        // not.
        if (length != lengths.front())
            return Fault(400, "Content-Length is given twice, as " + std::string(lengths.front()) +
                                  " and " + std::string(length));
    }
    const std::vector<std::string_view> codings = listItems(headers, "Transfer-Encoding");
    if (!codings.empty()) {
        if (!lengths.empty())
            return Fault(400, "A body is framed by Content-Length or Transfer-Encoding, not both");
        // The last coding is tested before the count, which decides the status: "chunked, gzip"
        // gets 400, as the body's end could not be found, while "gzip, chunked" is well framed but
        // gets 501.
        if (!sameName(codings.back(), "chunked"))
            return Fault(400, "Transfer-Encoding must end in \"chunked\", not \"" +
                                  std::string(codings.back()) + "\"");
        if (codings.size() > 1)
            return Fault(501, "Transfer-Encoding \"" + std::string(codings.front()) +
                                  "\" is not taken here; only \"chunked\" is");
    }
    if (http11) {
        const auto hosts = std::count_if(headers.begin(), headers.end(),
                                         [](const Header &h) { return sameName(h.first, "Host"); });
        if (hosts == 0)
            return Fault(400, "An HTTP/1.1 request names its Host");
        if (hosts > 1)
            return Fault(400, "An HTTP/1.1 request names one Host, not " + std::to_string(hosts));
    }
    return std::nullopt;
}

std::string escapedForLog(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped too, so that a quoted log field cannot be ended early
        // and a literal \x0A in the input stays distinct from a newline byte. A quote becomes
        // \x22.
        if (b < 0x20 || b > 0x7e || c == '"' || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Walks the forwarded list from its right end, where the nearest proxy adds its entry, and stops
// at the first address not in `trusted`. With P and Q trusted, peer P and the list "X, C, Q" give
// C; X is only what C claimed. If every entry is trusted, the leftmost one is returned.
std::string forwardedClient(const std::string &peer, const char *forwarded,
                            const std::vector<std::string> &trusted)
{
    const auto isTrusted = [&trusted](std::string_view address) {
        return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
    };
    // The header counts only when the peer itself is a listed proxy; anyone else could write what
    // they like in it.
    if (forwarded == nullptr || !isTrusted(peer))
        return peer;
    std::string_view list = forwarded;
    std::string_view client;
    while (!list.empty()) {
        const std::size_t comma = list.rfind(',');
        const std::string_view item =
            trimmed(comma == std::string_view::npos ? list : list.substr(comma + 1));
        // Without a comma the item was the last one, and the emptied list ends the loop.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
        if (item.empty())
            continue;
        client = item;
        if (!isTrusted(item))
            break;
    }
    return client.empty() ? peer : std::string(client);
}

std::string logTime()
{
    // The civil date of a day count, by hand: gmtime_r takes the C
    // library's time zone lock, which the workers drawing cards take too.
    const auto now = std::chrono::system_clock::now();
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const long long seconds = millis / 1000;
    const long long days = seconds / 86400;
    const long long inDay = seconds % 86400;
    // Days since 1970-01-01 to year, month and day (proleptic Gregorian).
    const long long z = days + 719468;
    // An era is 400 years, or 146097 days, counted from 1 March so that a leap day falls at a
    // year's end. Day 0 of 1970 gives z 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear
    // 306 and monthIndex 10, which is 1 January.
    const long long era = z / 146097;
    const long long dayOfEra = z - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1
    // is 1970.
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", year, month,
                  day, inDay / 3600, inDay / 60 % 60, inDay % 60, millis % 1000);
    return text;
}
