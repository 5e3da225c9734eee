#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace platform {

// The default date-and-time text of `when` in `locale`: the short date, then
// a blank and the long time, or the date alone at exactly midnight.
QString dateTimeToStr(const QDateTime &when, const QLocale &locale = QLocale());

} // namespace platform
