#pragma once

// The date-and-time text of the card's date line.

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace platform {

// The default date-and-time text of `when` in `locale`: the locale's short
// date, then a blank and the long time, or the date alone at exactly
// midnight (hour, minute and second all 0; milliseconds do not count).
//
// The long time is the hour as the locale writes it (with a leading zero
// when its time format has one, 1 to 12 when it shows AM/PM), then minutes
// and seconds of two digits each, joined by the locale's time separator;
// AM/PM stands before or after the time, as in the locale's own format, on
// 12-hour locales only. The locale is read at each call: QLocale() is the
// application's default, which follows LANG / LC_TIME unless the program has
// set another.
QString dateTimeToStr(const QDateTime &when, const QLocale &locale = QLocale());

// The long time format built for `locale`, in QLocale::toString(QTime)
// notation, e.g. "H:mm:ss" or "h:mm:ss AP".
QString longTimeFormat(const QLocale &locale);

} // namespace platform
