#pragma once

// Local dates and times from the C library's time zone, and the text of the
// card's date line in the user's locale.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A local date and time to the second, as a wall clock in the user's time
// zone shows it.
struct LocalTime {
    int year = 1970;
    int month = 1;   // 1 to 12
    int day = 1;     // 1 to 31
    int hour = 0;    // 0 to 23
    int minute = 0;  // 0 to 59
    int second = 0;  // 0 to 59 (60 for a leap second the zone knows)

    friend bool operator==(const LocalTime &, const LocalTime &) = default;
};

// The current local time, to the second. The time zone (TZ, or the zone file
// /etc/localtime when TZ is not set) is read once and read again when it
// changes: TZ is compared at each call, the zone file's identity at most once
// a second. Safe to call from any thread.
LocalTime localNow();

// The local time written exactly as "YYYY-MM-DD HH:MM:SS" (digits only,
// each field of its full width), or none when the text is anything else or
// names no time on the local clock: a day that the month does not have, or
// a time that a change to daylight-saving time skips.
std::optional<LocalTime> parseLocalTime(std::string_view text);

// `when` written as "YYYY-MM-DD HH:MM:SS", the form parseLocalTime reads.
std::string formatLocalTime(const LocalTime &when);

// The locale the date line follows: LC_ALL, else LC_TIME, else LANG, else
// "C", as the environment holds them at this call.
std::string dateLocaleName();

// The date line's text of `when` in the locale `localeName` (a POSIX name
// such as "de_DE.UTF-8"; empty is dateLocaleName()), in UTF-8: the locale's
// short date, then a blank and the long time, or the date alone at exactly
// midnight (hour, minute and second all 0).
//
// The long time is the hour as the locale writes it (with a leading zero
// when its time format has one, 1 to 12 when it shows AM/PM), then minutes
// and seconds of two digits each, joined by the locale's time separator;
// AM/PM stands before or after the time, as in the locale's own format, on
// 12-hour locales only. The C and POSIX locales write "3 May 2024 09:05:07".
std::string dateTimeToStr(const LocalTime &when, const std::string &localeName = {});

// The long time pattern built for `localeName`, in ICU's date pattern
// notation, e.g. "H:mm:ss" or "h:mm:ss a".
std::string longTimeFormat(const std::string &localeName);

} // namespace platform
