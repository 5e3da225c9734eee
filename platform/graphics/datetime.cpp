#include "graphics/datetime.h"

#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <dlfcn.h>

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace platform {

namespace {

// --- The time zone -------------------------------------------------------

// The C library reads the zone at its first local-time conversion and keeps
// it; tzset() reads it again. This calls tzset() when TZ changed, or when TZ
// is not set and /etc/localtime is another file than before (looked at no
// more than once a second).
void refreshZone()
{
    static std::mutex mutex;
    static bool known = false;
    static bool hadTz = false;
    static std::string tz;
    static time_t lastLook = 0;
    static struct stat zoneFile {};

    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &mono);
    const std::lock_guard lock(mutex);
    const char *env = std::getenv("TZ");
    bool changed = !known || hadTz != (env != nullptr) || (env != nullptr && tz != env);
    if (env == nullptr && (changed || mono.tv_sec != lastLook)) {
        lastLook = mono.tv_sec;
        struct stat now {};
        if (::stat("/etc/localtime", &now) != 0)
            now = {};
        changed = changed || now.st_dev != zoneFile.st_dev || now.st_ino != zoneFile.st_ino ||
                  now.st_mtim.tv_sec != zoneFile.st_mtim.tv_sec ||
                  now.st_mtim.tv_nsec != zoneFile.st_mtim.tv_nsec || now.st_size != zoneFile.st_size;
        zoneFile = now;
    }
    if (!changed)
        return;
    known = true;
    hadTz = env != nullptr;
    tz = env != nullptr ? env : "";
    tzset();
}

LocalTime fromTm(const tm &t)
{
    return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

// Days from 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// days_from_civil).
long long daysFromCivil(long long y, int m, int d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Seconds since the epoch of `when` read as UTC.
long long utcSeconds(const LocalTime &when)
{
    return daysFromCivil(when.year, when.month, when.day) * 86400 + when.hour * 3600LL +
           when.minute * 60LL + when.second;
}

int daysInMonth(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Whether the local clock shows `when` at some instant: the instant is the
// wall time less the zone's offset, which is the offset either just before
// or just after a change, so two guesses settle it.
bool existsLocally(const LocalTime &when)
{
    const long long wall = utcSeconds(when);
    time_t guess = time_t(wall);
    for (int attempt = 0; attempt < 3; ++attempt) {
        tm t{};
        if (localtime_r(&guess, &t) == nullptr)
            return false;
        if (fromTm(t) == when)
            return true;
        guess = time_t(wall - t.tm_gmtoff);
    }
    return false;
}

// --- The date line's text ------------------------------------------------

using Text = std::u16string;

// ICU's date formats are all the date line takes from libicui18n, which is
// large (thousands of relocations, about a millisecond of every process
// start): it is opened when the first format is, and the C locale's line
// never opens it. Null when it cannot be opened (a process short of
// memory), which writes the date line as formatLocalTime does, as a format
// that fails to open does.
struct DateFormats {
    decltype(&::udat_open) open = nullptr;
    decltype(&::udat_close) close = nullptr;
    decltype(&::udat_format) format = nullptr;
    decltype(&::udat_toPattern) toPattern = nullptr;
    decltype(&::udat_getSymbols) getSymbols = nullptr;
};

#define VELLORA_ICU_NAME(function) VELLORA_ICU_STRING(function)
#define VELLORA_ICU_STRING(name) #name

const DateFormats *dateFormats()
{
    static const DateFormats *const loaded = []() -> const DateFormats * {
        // Never closed: formats of every thread use it until the end.
        void *library = ::dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        static DateFormats functions;
        const auto lookUp = [&](auto &into, const char *name) {
            into = reinterpret_cast<std::remove_reference_t<decltype(into)>>(::dlsym(library, name));
            return into != nullptr;
        };
        if (!lookUp(functions.open, VELLORA_ICU_NAME(udat_open)) ||
            !lookUp(functions.close, VELLORA_ICU_NAME(udat_close)) ||
            !lookUp(functions.format, VELLORA_ICU_NAME(udat_format)) ||
            !lookUp(functions.toPattern, VELLORA_ICU_NAME(udat_toPattern)) ||
            !lookUp(functions.getSymbols, VELLORA_ICU_NAME(udat_getSymbols)))
            return nullptr;
        return &functions;
    }();
    return loaded;
}

struct FormatCloser {
    // Only formats that were opened, through the library, are closed.
    void operator()(UDateFormat *format) const { dateFormats()->close(format); }
};
using Format = std::unique_ptr<UDateFormat, FormatCloser>;

bool isCLocale(const std::string &name)
{
    const std::string base = name.substr(0, name.find_first_of(".@"));
    return base.empty() || base == "C" || base == "POSIX";
}

// The ICU locale ID of a POSIX locale name, on the Gregorian calendar (the
// card's dates are Gregorian everywhere).
std::string icuLocale(const std::string &name)
{
    char id[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_canonicalize(name.c_str(), id, sizeof id, &status);
    if (U_FAILURE(status))
        std::snprintf(id, sizeof id, "%s", "und");
    std::string result = id;
    result += result.find('@') == std::string::npos ? "@" : ";";
    return result + "calendar=gregorian";
}

Format openStyle(const std::string &locale, UDateFormatStyle time, UDateFormatStyle date)
{
    const DateFormats *icu = dateFormats();
    if (icu == nullptr)
        return Format();
    UErrorCode status = U_ZERO_ERROR;
    Format format(icu->open(time, date, locale.c_str(), u"UTC", -1, nullptr, 0, &status));
    return U_SUCCESS(status) ? std::move(format) : Format();
}

Format openPattern(const std::string &locale, const Text &pattern)
{
    const DateFormats *icu = dateFormats();
    if (icu == nullptr)
        return Format();
    UErrorCode status = U_ZERO_ERROR;
    Format format(icu->open(UDAT_PATTERN, UDAT_PATTERN, locale.c_str(), u"UTC", -1, pattern.data(),
                            int32_t(pattern.size()), &status));
    return U_SUCCESS(status) ? std::move(format) : Format();
}

Text patternOf(const UDateFormat *format)
{
    if (format == nullptr)
        return {};
    UChar buffer[256];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = dateFormats()->toPattern(format, false, buffer, 256, &status);
    return U_SUCCESS(status) ? Text(buffer, std::size_t(length)) : Text();
}

// A format that was opened: the library is.
Text symbol(const UDateFormat *format, UDateFormatSymbolType type, int index)
{
    UChar buffer[64];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = dateFormats()->getSymbols(format, type, index, buffer, 64, &status);
    return U_SUCCESS(status) ? Text(buffer, std::size_t(length)) : Text();
}

// One piece of an ICU date pattern: a field such as "HH" or "a", or literal
// text (quotes removed).
struct Piece {
    Text text;
    bool field = false;
};

bool isPatternLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Splits a pattern into fields (runs of one letter) and literals. Text in
// single quotes is literal, "''" is a quote.
std::vector<Piece> splitPattern(const Text &pattern)
{
    std::vector<Piece> pieces;
    const auto addLiteral = [&](const Text &text) {
        if (!pieces.empty() && !pieces.back().field)
            pieces.back().text += text;
        else
            pieces.push_back(Piece{text, false});
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char16_t c = pattern[i];
        if (c == u'\'') {
            if (i + 1 < pattern.size() && pattern[i + 1] == u'\'') {
                addLiteral(u"'");
                i += 2;
                continue;
            }
            const std::size_t end = pattern.find(u'\'', i + 1);
            const std::size_t stop = end == Text::npos ? pattern.size() : end;
            addLiteral(pattern.substr(i + 1, stop - i - 1));
            i = stop + 1;
        } else if (isPatternLetter(c)) {
            std::size_t n = 1;
            while (i + n < pattern.size() && pattern[i + n] == c)
                ++n;
            pieces.push_back(Piece{pattern.substr(i, n), true});
            i += n;
        } else {
            addLiteral(Text(1, c));
            ++i;
        }
    }
    return pieces;
}

Text quoted(const Text &literal)
{
    if (literal.empty())
        return {};
    Text escaped;
    for (const char16_t c : literal) {
        escaped += c;
        if (c == u'\'')
            escaped += c;
    }
    return u'\'' + escaped + u'\'';
}

bool isHour(const Piece &piece)
{
    const char16_t c = piece.text.front();
    return piece.field && (c == u'h' || c == u'H' || c == u'k' || c == u'K');
}

// AM/PM, or a day period ("b", "B", such as 上午 or 下午), which the date line
// writes as AM/PM.
bool isAmPm(const Piece &piece)
{
    const char16_t c = piece.text.front();
    return piece.field && (c == u'a' || c == u'b' || c == u'B');
}

// A pattern's literal text with ordinary blanks for the narrow no-break ones
// of newer locale data, as the date line has always shown it.
Text plainBlanks(Text gap)
{
    for (char16_t &c : gap)
        if (c == u'\u202f')
            c = u' ';
    return gap;
}

// The long time pattern of a locale's short time pattern: its hour habits,
// separator and AM/PM place, with seconds. `amPm` is the pattern's AM/PM
// text to write (empty: the pattern's own "a" field).
Text longTimePattern(const Text &shortTime, const Text &amPm)
{
    const std::vector<Piece> pieces = splitPattern(shortTime);
    std::ptrdiff_t hour = -1;
    std::ptrdiff_t ap = -1;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (hour < 0 && isHour(pieces[i]))
            hour = std::ptrdiff_t(i);
        if (ap < 0 && isAmPm(pieces[i]))
            ap = std::ptrdiff_t(i);
    }
    const bool leadingZero = hour >= 0 && pieces[std::size_t(hour)].text.size() >= 2;
    const bool twelveHour = ap >= 0;
    Text separator = u":";
    if (hour >= 0 && std::size_t(hour) + 2 < pieces.size() &&
        !pieces[std::size_t(hour) + 1].field && pieces[std::size_t(hour) + 2].field)
        separator = pieces[std::size_t(hour) + 1].text;

    const Text hourField = twelveHour ? (leadingZero ? u"hh" : u"h") : (leadingZero ? u"HH" : u"H");
    const Text time = hourField + quoted(separator) + u"mm" + quoted(separator) + u"ss";
    if (!twelveHour)
        return time;
    // Keep the text the locale puts between AM/PM and the time, if any.
    const std::size_t a = std::size_t(ap);
    if (ap < hour) {
        const Text gap = a + 1 < pieces.size() && !pieces[a + 1].field ? pieces[a + 1].text : Text();
        return (amPm.empty() ? u"a" + quoted(plainBlanks(gap)) : quoted(amPm + plainBlanks(gap))) + time;
    }
    const Text gap = a > 0 && !pieces[a - 1].field ? pieces[a - 1].text : Text();
    return time + (amPm.empty() ? quoted(plainBlanks(gap)) + u"a" : quoted(plainBlanks(gap) + amPm));
}

Text upper(const Text &text, const std::string &locale)
{
    UChar buffer[64];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        u_strToUpper(buffer, 64, text.data(), int32_t(text.size()), locale.c_str(), &status);
    return U_SUCCESS(status) ? Text(buffer, std::size_t(length)) : text;
}

std::string utf8(const Text &text)
{
    std::string out;
    out.resize(text.size() * 3);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), int32_t(out.size()), &length, text.data(), int32_t(text.size()), &status);
    out.resize(U_SUCCESS(status) ? std::size_t(length) : 0);
    return out;
}

// The locales whose date line the locale data of ICU would write otherwise
// than the card has always written it, with the patterns the card keeps: the
// short date, and the long time in the morning and in the afternoon (AM/PM as
// literal text). A locale without patterns is written as the C locale. Looked
// up by "language_TERRITORY", then by the language alone.
struct KeptLocale {
    const char *name;
    const char16_t *date;
    const char16_t *morning;
    const char16_t *afternoon;
};

constexpr KeptLocale kKeptLocales[] = {
    {"aa_DJ", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"aa_ER", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"aa_ET", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"agr", nullptr, nullptr, nullptr},
    {"an_ES", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"anp", nullptr, nullptr, nullptr},
    {"ayc", nullptr, nullptr, nullptr},
    {"ber", nullptr, nullptr, nullptr},
    {"bhb", nullptr, nullptr, nullptr},
    {"bho", nullptr, nullptr, nullptr},
    {"bi", nullptr, nullptr, nullptr},
    {"brx_IN", u"y'-'MM'-'dd", u"'फुं नि 'h':'mm':'ss", u"'बेलासे नि 'h':'mm':'ss"},
    {"byn_ER", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"cmn", nullptr, nullptr, nullptr},
    {"crh", nullptr, nullptr, nullptr},
    {"csb", nullptr, nullptr, nullptr},
    {"cv_RU", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"doi_IN", u"d'/'M'/'yy", u"h':'mm':'ss' सवेर'", u"h':'mm':'ss' बाद दपैहर'"},
    {"dv_MV", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"en_CA", u"y'-'MM'-'dd", u"h':'mm':'ss' A.M.'", u"h':'mm':'ss' P.M.'"},
    {"gez_ER", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"gez_ET", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"gv_GB", u"dd'/'MM'/'yy", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"hak", nullptr, nullptr, nullptr},
    {"hif", nullptr, nullptr, nullptr},
    {"hne", nullptr, nullptr, nullptr},
    {"ht", nullptr, nullptr, nullptr},
    {"ik", nullptr, nullptr, nullptr},
    {"iu_CA", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"kok_IN", u"d'-'M'-'yy", u"h':'mm':'ss' AM'", u"h':'mm':'ss' PM'"},
    {"ks_IN", u"M'/'d'/'yy", u"h':'mm':'ss' AM'", u"h':'mm':'ss' PM'"},
    {"kw_GB", u"dd'/'MM'/'y", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"li", nullptr, nullptr, nullptr},
    {"lij", nullptr, nullptr, nullptr},
    {"lzh", nullptr, nullptr, nullptr},
    {"mag", nullptr, nullptr, nullptr},
    {"mai_NP", u"d'/'M'/'yy", u"h':'mm':'ss' भोर'", u"h':'mm':'ss' सांझ'"},
    {"mhr", nullptr, nullptr, nullptr},
    {"miq", nullptr, nullptr, nullptr},
    {"mjw", nullptr, nullptr, nullptr},
    {"mnw", nullptr, nullptr, nullptr},
    {"my_MM", u"dd'-'MM'-'yy", u"H':'mm':'ss", u"H':'mm':'ss"},
    {"nan", nullptr, nullptr, nullptr},
    {"nds_DE", u"d'.'MM'.'yy", u"H'.'mm'.'ss", u"H'.'mm'.'ss"},
    {"nds_NL", u"d'.'MM'.'yy", u"H'.'mm'.'ss", u"H'.'mm'.'ss"},
    {"nhn", nullptr, nullptr, nullptr},
    {"niu", nullptr, nullptr, nullptr},
    {"nr_ZA", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"nso_ZA", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"oc_FR", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"pap", nullptr, nullptr, nullptr},
    {"quz", nullptr, nullptr, nullptr},
    {"raj", nullptr, nullptr, nullptr},
    {"rif", nullptr, nullptr, nullptr},
    {"sd_IN", u"M'/'d'/'yy", u"h':'mm':'ss' मंझंदि खां पहिंरियों'", u"h':'mm':'ss' मंझंदि खां पोइ'"},
    {"sgs", nullptr, nullptr, nullptr},
    {"shn", nullptr, nullptr, nullptr},
    {"shs", nullptr, nullptr, nullptr},
    {"sid_ET", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"sm", nullptr, nullptr, nullptr},
    {"ss_ZA", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"st_ZA", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"syr", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"szl_PL", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"tcy", nullptr, nullptr, nullptr},
    {"the", nullptr, nullptr, nullptr},
    {"tig_ER", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"tn_ZA", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"tpi_PG", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"ts_ZA", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"unm", nullptr, nullptr, nullptr},
    {"ve_ZA", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"wa_BE", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"wal_ET", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"xh_ZA", u"y'-'MM'-'dd", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"yi_US", u"dd'/'MM'/'yy", u"HH':'mm':'ss", u"HH':'mm':'ss"},
    {"yuw", nullptr, nullptr, nullptr},
};

const KeptLocale *keptLocale(const std::string &name)
{
    const std::string base = name.substr(0, name.find_first_of(".@"));
    for (const std::string &key : {base, base.substr(0, base.find('_'))})
        for (const KeptLocale &kept : kKeptLocales)
            if (key == kept.name)
                return &kept;
    return nullptr;
}

// The formats of one locale's date line: the date alone, and the date with
// the long time (one for the morning and one for the afternoon where AM/PM
// is written as literal text).
struct LocaleText {
    Format date;
    Format morning;
    Format afternoon;
    std::string timePattern;  // UTF-8, for longTimeFormat
};

// Whether `name` is written as the C locale: "3 May 2024 09:05:07".
bool writtenAsC(const std::string &name)
{
    const KeptLocale *kept = keptLocale(name);
    return isCLocale(name) || (kept != nullptr && kept->date == nullptr);
}

// The C locale's date line without ICU, whose first format costs about a
// millisecond to open (most of a card's process at start): the same text as
// ICU's English "d MMM yyyy" and "d MMM yyyy HH:mm:ss". Only for years where
// ICU's calendar is the proleptic Gregorian one of LocalTime (it is Julian
// before October 1582) and that have four digits; none for others.
std::optional<std::string> cLocaleText(const LocalTime &when)
{
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (when.year < 1600 || when.year > 9999 || when.month < 1 || when.month > 12 || when.day < 1 ||
        when.day > daysInMonth(when.year, when.month) || when.hour < 0 || when.hour > 23 ||
        when.minute < 0 || when.minute > 59 || when.second < 0 || when.second > 59)
        return std::nullopt;  // ICU's, which carries fields over
    char text[64];
    if (when.hour == 0 && when.minute == 0 && when.second == 0)
        std::snprintf(text, sizeof text, "%d %s %04d", when.day, kMonths[when.month - 1], when.year);
    else
        std::snprintf(text, sizeof text, "%d %s %04d %02d:%02d:%02d", when.day, kMonths[when.month - 1],
                      when.year, when.hour, when.minute, when.second);
    return text;
}

LocaleText openLocale(const std::string &name)
{
    LocaleText text;
    const KeptLocale *kept = keptLocale(name);
    if (writtenAsC(name)) {
        // The C locale's own: "3 May 2024 09:05:07".
        text.date = openPattern("en@calendar=gregorian", u"d MMM yyyy");
        text.morning = openPattern("en@calendar=gregorian", u"d MMM yyyy HH:mm:ss");
        text.timePattern = "HH:mm:ss";
        return text;
    }
    const std::string locale = icuLocale(name);
    if (kept != nullptr) {
        const Text date = kept->date;
        text.date = openPattern(locale, date);
        text.morning = openPattern(locale, date + u' ' + kept->morning);
        text.afternoon = openPattern(locale, date + u' ' + kept->afternoon);
        text.timePattern = utf8(kept->morning);
        return text;
    }
    text.date = openStyle(locale, UDAT_NONE, UDAT_SHORT);
    const Format time = openStyle(locale, UDAT_SHORT, UDAT_NONE);
    const Text datePattern = plainBlanks(patternOf(text.date.get()));
    text.date = openPattern(locale, datePattern);
    const Text shortTime = patternOf(time.get());
    const Text dated = datePattern + u' ';
    if (time) {
        const Text am = upper(symbol(time.get(), UDAT_AM_PMS, 0), locale);
        const Text pm = upper(symbol(time.get(), UDAT_AM_PMS, 1), locale);
        text.morning = openPattern(locale, dated + longTimePattern(shortTime, am));
        text.afternoon = openPattern(locale, dated + longTimePattern(shortTime, pm));
    }
    text.timePattern = utf8(longTimePattern(shortTime, {}));
    return text;
}

// The formats of `name`, opened once per thread (an ICU format is not to be
// shared between threads while it formats).
const LocaleText &localeText(const std::string &name)
{
    thread_local std::map<std::string, LocaleText> opened;
    auto found = opened.find(name);
    if (found == opened.end())
        found = opened.emplace(name, openLocale(name)).first;
    return found->second;
}

std::string format(const UDateFormat *format, const LocalTime &when)
{
    if (format == nullptr)
        return formatLocalTime(when);
    const UDate instant = double(utcSeconds(when)) * 1000.0;
    UChar buffer[256];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = dateFormats()->format(format, instant, buffer, 256, nullptr, &status);
    return U_SUCCESS(status) ? utf8(Text(buffer, std::size_t(length))) : formatLocalTime(when);
}

} // namespace

LocalTime localNow()
{
    refreshZone();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm t{};
    localtime_r(&now.tv_sec, &t);
    return fromTm(t);
}

std::optional<LocalTime> parseLocalTime(std::string_view text)
{
    static constexpr std::string_view kShape = "0000-00-00 00:00:00";
    if (text.size() != kShape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == '0' ? !digit : text[i] != kShape[i])
            return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t width) {
        int value = 0;
        for (std::size_t i = at; i < at + width; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const LocalTime when{number(0, 4), number(5, 2), number(8, 2),
                         number(11, 2), number(14, 2), number(17, 2)};
    if (when.year < 1 || when.month < 1 || when.month > 12 || when.day < 1 ||
        when.day > daysInMonth(when.year, when.month) || when.hour > 23 || when.minute > 59 ||
        when.second > 59)
        return std::nullopt;
    refreshZone();
    if (!existsLocally(when))
        return std::nullopt;
    return when;
}

std::string formatLocalTime(const LocalTime &when)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month, when.day,
                  when.hour, when.minute, when.second);
    return text;
}

std::string dateLocaleName()
{
    for (const char *variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char *value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "C";
}

std::string dateTimeToStr(const LocalTime &when, const std::string &localeName)
{
    const std::string name = localeName.empty() ? dateLocaleName() : localeName;
    if (writtenAsC(name))
        if (std::optional<std::string> text = cLocaleText(when))
            return *text;
    const LocaleText &text = localeText(name);
    if (when.hour == 0 && when.minute == 0 && when.second == 0)
        return format(text.date.get(), when);
    const bool afternoon = when.hour >= 12 && text.afternoon;
    return format(afternoon ? text.afternoon.get() : text.morning.get(), when);
}

std::string longTimeFormat(const std::string &localeName)
{
    return localeText(localeName.empty() ? dateLocaleName() : localeName).timePattern;
}

} // namespace platform
