// The date line's text in a table of locales, midnight, and the default
// locale read at each call; local times read from text, and the clock in the
// time zone TZ names.

#include "graphics/datetime.h"

#include <gtest/gtest.h>

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

struct DateTimeCase {
    const char *name;
    const char *locale;
    int hour, minute, second;
    const char *want;  // for 3 May 2024 at that time
};

class DateTimeText : public ::testing::TestWithParam<DateTimeCase> {};

TEST_P(DateTimeText, IsTheShortDateThenTheLongTime)
{
    const DateTimeCase &c = GetParam();
    const std::string have =
        platform::dateTimeToStr(platform::LocalTime{2024, 5, 3, c.hour, c.minute, c.second}, c.locale);
    EXPECT_EQ(have, c.want) << "format " << platform::longTimeFormat(c.locale);
}

// Short dates and hour habits as the card has always written them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTimeText,
    ::testing::Values(
        // 24 hours with a leading zero.
        DateTimeCase{"Chinese", "zh_CN", 9, 5, 7, "2024/5/3 09:05:07"},
        DateTimeCase{"ChineseEvening", "zh_CN", 21, 5, 7, "2024/5/3 21:05:07"},
        DateTimeCase{"German", "de_DE", 9, 5, 7, "03.05.24 09:05:07"},
        DateTimeCase{"C", "C", 9, 5, 7, "3 May 2024 09:05:07"},
        // 24 hours without a leading zero, year/month/day.
        DateTimeCase{"Japanese", "ja_JP", 9, 5, 7, "2024/05/03 9:05:07"},
        // 12 hours, AM/PM after the time; noon and the hour after midnight.
        DateTimeCase{"EnglishMorning", "en_US", 9, 5, 7, "5/3/24 9:05:07 AM"},
        DateTimeCase{"EnglishEvening", "en_US", 21, 5, 7, "5/3/24 9:05:07 PM"},
        DateTimeCase{"EnglishNoon", "en_US", 12, 0, 0, "5/3/24 12:00:00 PM"},
        DateTimeCase{"EnglishAfterMidnight", "en_US", 0, 30, 0, "5/3/24 12:30:00 AM"},
        // 12 hours, AM/PM before the time, with and without a blank.
        DateTimeCase{"Korean", "ko_KR", 21, 5, 7, "24. 5. 3. 오후 9:05:07"},
        DateTimeCase{"Taiwanese", "zh_TW", 9, 5, 7, "2024/5/3 上午9:05:07"},
        // The locale's own time separator.
        DateTimeCase{"Finnish", "fi_FI", 9, 5, 7, "3.5.2024 9.05.07"},
        // Names as LANG holds them, with a character set or a modifier.
        DateTimeCase{"ChineseUtf8", "zh_CN.UTF-8", 9, 5, 7, "2024/5/3 09:05:07"},
        DateTimeCase{"GermanEuro", "de_DE@euro", 9, 5, 7, "03.05.24 09:05:07"},
        DateTimeCase{"CUtf8", "C.UTF-8", 21, 5, 7, "3 May 2024 21:05:07"},
        DateTimeCase{"Posix", "POSIX", 9, 5, 7, "3 May 2024 09:05:07"},
        // Newer locale data puts a narrow no-break space before AM/PM and in
        // dates; the card keeps the plain blank.
        DateTimeCase{"Greek", "el_GR", 21, 5, 7, "3/5/24 9:05:07 \u039c.\u039c."},
        DateTimeCase{"Bulgarian", "bg_BG", 9, 5, 7, "3.05.24 \u0433. 9:05:07"},
        // Where newer data changed the pattern, or Qt never had the
        // language, the card keeps what it showed.
        DateTimeCase{"CanadianEnglish", "en_CA.UTF-8", 9, 5, 7, "2024-05-03 9:05:07 A.M."},
        DateTimeCase{"Chuvash", "cv_RU", 9, 5, 7, "2024-05-03 09:05:07"},
        DateTimeCase{"Bhojpuri", "bho_IN", 9, 5, 7, "3 May 2024 09:05:07"},
        // Exactly midnight is the date alone.
        DateTimeCase{"Midnight", "zh_CN", 0, 0, 0, "2024/5/3"},
        DateTimeCase{"OneSecondPastMidnight", "zh_CN", 0, 0, 1, "2024/5/3 00:00:01"}),
    [](const auto &param) { return std::string(param.param.name); });

// ICU's English text of `when` in UTC with `pattern`, as the C locale's
// date line has always been written.
std::string icuEnglish(const platform::LocalTime &when, const char16_t *pattern)
{
    std::tm t{};
    t.tm_year = when.year - 1900;
    t.tm_mon = when.month - 1;
    t.tm_mday = when.day;
    t.tm_hour = when.hour;
    t.tm_min = when.minute;
    t.tm_sec = when.second;
    const UDate instant = double(timegm(&t)) * 1000.0;
    UErrorCode status = U_ZERO_ERROR;
    UDateFormat *format = udat_open(UDAT_PATTERN, UDAT_PATTERN, "en@calendar=gregorian", u"UTC", -1,
                                    pattern, -1, &status);
    UChar text[128];
    const int32_t length = udat_format(format, instant, text, 128, nullptr, &status);
    udat_close(format);
    char bytes[256];
    int32_t written = 0;
    u_strToUTF8(bytes, sizeof bytes, &written, text, length, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return std::string(bytes, std::size_t(written));
}

// The C locale's line is written without ICU; it must be ICU's text for
// every month, padded and unpadded fields, midnight, leap days, the ends of
// the years it covers and years before the Gregorian calendar, and fields
// that carry over.
TEST(DateTimeText, CLocaleIsIcusEnglishText)
{
    std::vector<platform::LocalTime> times;
    for (int month = 1; month <= 12; ++month)
        times.push_back({2024, month, month * 2, month, month * 4, month * 5 - 1});
    const platform::LocalTime others[] = {
        {2024, 5, 3, 0, 0, 0},    {2024, 5, 3, 0, 0, 1},   {2024, 2, 29, 23, 59, 59},
        {1600, 1, 1, 12, 0, 0},   {9999, 12, 31, 23, 59, 59}, {1970, 1, 1, 0, 0, 0},
        {1500, 3, 1, 10, 0, 0},   {1582, 10, 4, 10, 0, 0},  {999, 7, 4, 0, 0, 0},
        {2023, 2, 29, 10, 0, 0},  {2024, 4, 31, 0, 0, 0},   {2024, 12, 31, 23, 59, 60},
        {2024, 5, 3, 24, 0, 0},
    };
    times.insert(times.end(), std::begin(others), std::end(others));
    for (const char *locale : {"C", "C.UTF-8", "POSIX", "bho_IN"}) {
        for (const platform::LocalTime &when : times) {
            const bool midnight = when.hour == 0 && when.minute == 0 && when.second == 0;
            EXPECT_EQ(platform::dateTimeToStr(when, locale),
                      icuEnglish(when, midnight ? u"d MMM yyyy" : u"d MMM yyyy HH:mm:ss"))
                << locale << " " << platform::formatLocalTime(when);
        }
    }
}

// Sets an environment variable for one scope, and puts back what it held.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (const char *old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

TEST(DateTimeText, FollowsTheEnvironmentsLocaleAtEachCall)
{
    const platform::LocalTime when{2024, 5, 3, 9, 5, 7};
    const ScopedEnv time("LC_TIME", nullptr);
    const ScopedEnv lang("LANG", "de_DE.UTF-8");
    std::string german, english, fromTime, c;
    {
        const ScopedEnv all("LC_ALL", nullptr);
        german = platform::dateTimeToStr(when);
        const ScopedEnv timeLocale("LC_TIME", "ja_JP.UTF-8");
        fromTime = platform::dateTimeToStr(when);
    }
    {
        const ScopedEnv all("LC_ALL", "en_US.UTF-8");
        english = platform::dateTimeToStr(when);
    }
    {
        const ScopedEnv all("LC_ALL", nullptr);
        const ScopedEnv none("LANG", nullptr);
        c = platform::dateTimeToStr(when);
    }
    EXPECT_EQ(german, "03.05.24 09:05:07");
    EXPECT_EQ(fromTime, "2024/05/03 9:05:07");
    EXPECT_EQ(english, "5/3/24 9:05:07 AM");
    EXPECT_EQ(c, "3 May 2024 09:05:07");
}

// Local times written as --time and the server's "time" take them, in a zone
// with daylight-saving time.
TEST(LocalTimeText, ReadsOnlyTimesTheLocalClockShows)
{
    const ScopedEnv tz("TZ", "Europe/Berlin");
    const struct {
        const char *text;
        std::optional<platform::LocalTime> want;
    } cases[] = {
        {"2024-05-03 09:05:07", platform::LocalTime{2024, 5, 3, 9, 5, 7}},
        {"2024-02-29 23:59:59", platform::LocalTime{2024, 2, 29, 23, 59, 59}},
        {"0001-01-01 00:00:00", platform::LocalTime{1, 1, 1, 0, 0, 0}},
        // The hour that the autumn change shows twice.
        {"2024-10-27 02:30:00", platform::LocalTime{2024, 10, 27, 2, 30, 0}},
        // The hour that the spring change skips.
        {"2024-03-31 02:30:00", std::nullopt},
        {"2024-03-31 03:00:00", platform::LocalTime{2024, 3, 31, 3, 0, 0}},
        // Days and times that do not exist anywhere.
        {"2024-02-30 12:00:00", std::nullopt},
        {"2023-02-29 12:00:00", std::nullopt},
        {"2024-04-31 12:00:00", std::nullopt},
        {"2024-13-01 12:00:00", std::nullopt},
        {"2024-00-10 12:00:00", std::nullopt},
        {"2024-05-00 12:00:00", std::nullopt},
        {"0000-05-03 12:00:00", std::nullopt},
        {"2024-05-03 24:00:00", std::nullopt},
        {"2024-05-03 12:60:00", std::nullopt},
        {"2024-05-03 12:00:60", std::nullopt},
        // Anything but the exact shape.
        {"2024-5-3 9:05:07", std::nullopt},
        {"2024-05-03T09:05:07", std::nullopt},
        {"2024-05-03 09:05:07 ", std::nullopt},
        {"2024-05-03", std::nullopt},
        {"+024-05-03 09:05:07", std::nullopt},
        {"2024-05-03 09:05:0\xd9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::parseLocalTime(c.text), c.want) << c.text;
        if (c.want) {
            EXPECT_EQ(platform::formatLocalTime(*c.want), c.text);
        }
    }
}

// The same text is a time in one zone and none in another: the zone is read
// again when TZ changes.
TEST(LocalTimeText, FollowsAChangeOfZone)
{
    {
        const ScopedEnv tz("TZ", "America/New_York");
        EXPECT_FALSE(platform::parseLocalTime("2024-03-10 02:30:00"));
    }
    const ScopedEnv tz("TZ", "UTC");
    EXPECT_TRUE(platform::parseLocalTime("2024-03-10 02:30:00"));
}

// The clock's local time is the C library's: UTC and a zone 9 hours ahead
// without daylight-saving time show the same instant 9 hours apart.
TEST(LocalNow, IsTheTimeInTheZoneTzNames)
{
    const auto read = [](const char *zone) {
        const ScopedEnv tz("TZ", zone);
        return platform::localNow();
    };
    platform::LocalTime utc, tokyo;
    // Read again if the second turned between the two readings.
    for (int attempt = 0; attempt < 3; ++attempt) {
        utc = read("UTC");
        tokyo = read("Asia/Tokyo");
        if (utc.second == tokyo.second)
            break;
    }
    const std::time_t now = std::time(nullptr);
    std::tm gm{};
    gmtime_r(&now, &gm);
    EXPECT_EQ(utc.year, gm.tm_year + 1900);
    EXPECT_EQ(utc.second, tokyo.second);
    EXPECT_EQ(utc.minute, tokyo.minute);
    EXPECT_EQ((utc.hour + 9) % 24, tokyo.hour);
}

} // namespace
