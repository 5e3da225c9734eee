// The date line's text in a table of locales, midnight, and the default
// locale read at each call.

#include "graphics/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DateTimeCase {
    const char *name;
    const char *locale;
    QTime time;
    const char *want;  // for 3 May 2024 at `time`
};

class DateTimeText : public ::testing::TestWithParam<DateTimeCase> {};

TEST_P(DateTimeText, IsTheShortDateThenTheLongTime)
{
    const DateTimeCase &c = GetParam();
    const QLocale locale{QString::fromLatin1(c.locale)};
    const QString have = platform::dateTimeToStr(QDateTime(QDate(2024, 5, 3), c.time), locale);
    EXPECT_EQ(have.toStdString(), c.want) << "format " << platform::longTimeFormat(locale).toStdString();
}

// Short dates and hour habits as the locale data of Qt 6.4 gives them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTimeText,
    ::testing::Values(
        // 24 hours with a leading zero.
        DateTimeCase{"Chinese", "zh_CN", QTime(9, 5, 7), "2024/5/3 09:05:07"},
        DateTimeCase{"ChineseEvening", "zh_CN", QTime(21, 5, 7), "2024/5/3 21:05:07"},
        DateTimeCase{"German", "de_DE", QTime(9, 5, 7), "03.05.24 09:05:07"},
        DateTimeCase{"C", "C", QTime(9, 5, 7), "3 May 2024 09:05:07"},
        // 24 hours without a leading zero, year/month/day.
        DateTimeCase{"Japanese", "ja_JP", QTime(9, 5, 7), "2024/05/03 9:05:07"},
        // 12 hours, AM/PM after the time; noon and the hour after midnight.
        DateTimeCase{"EnglishMorning", "en_US", QTime(9, 5, 7), "5/3/24 9:05:07 AM"},
        DateTimeCase{"EnglishEvening", "en_US", QTime(21, 5, 7), "5/3/24 9:05:07 PM"},
        DateTimeCase{"EnglishNoon", "en_US", QTime(12, 0, 0), "5/3/24 12:00:00 PM"},
        DateTimeCase{"EnglishAfterMidnight", "en_US", QTime(0, 30, 0), "5/3/24 12:30:00 AM"},
        // 12 hours, AM/PM before the time, with and without a blank.
        DateTimeCase{"Korean", "ko_KR", QTime(21, 5, 7), "24. 5. 3. 오후 9:05:07"},
        DateTimeCase{"Taiwanese", "zh_TW", QTime(9, 5, 7), "2024/5/3 上午9:05:07"},
        // The locale's own time separator.
        DateTimeCase{"Finnish", "fi_FI", QTime(9, 5, 7), "3.5.2024 9.05.07"},
        // Exactly midnight is the date alone; milliseconds do not count.
        DateTimeCase{"Midnight", "zh_CN", QTime(0, 0, 0), "2024/5/3"},
        DateTimeCase{"MidnightWithMilliseconds", "zh_CN", QTime(0, 0, 0, 999), "2024/5/3"},
        DateTimeCase{"OneSecondPastMidnight", "zh_CN", QTime(0, 0, 1), "2024/5/3 00:00:01"},
        DateTimeCase{"MillisecondsAreNotShown", "zh_CN", QTime(9, 5, 7, 999), "2024/5/3 09:05:07"}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(DateTimeText, FollowsTheDefaultLocaleAtEachCall)
{
    const QLocale saved;
    const QDateTime when(QDate(2024, 5, 3), QTime(9, 5, 7));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const std::string german = platform::dateTimeToStr(when).toStdString();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::string english = platform::dateTimeToStr(when).toStdString();
    QLocale::setDefault(saved);
    EXPECT_EQ(german, "03.05.24 09:05:07");
    EXPECT_EQ(english, "5/3/24 9:05:07 AM");
}

} // namespace
