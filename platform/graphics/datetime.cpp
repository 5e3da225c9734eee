#include "graphics/datetime.h"

#include <QTime>

#include <vector>

namespace platform {

namespace {

// One piece of a QLocale time format: a field such as "HH" or "AP", or
// literal text (quotes removed).
struct Piece {
    QString text;
    bool field = false;
};

bool isFieldLetter(QChar c)
{
    switch (c.unicode()) {
    case 'h': case 'H': case 'm': case 's': case 'z': case 'a': case 'A': case 'p': case 'P':
    case 't': case 'B':
        return true;
    default:
        return false;
    }
}

// Besides Qt's AM/PM fields, a "B" (the day period of the locale data,
// such as 上午 or 下午, which QLocale does not format) stands for AM/PM.
bool isAmPm(const Piece &piece)
{
    const QChar c = piece.text.front();
    return piece.field && (c == u'a' || c == u'A' || c == u'B');
}

bool isHour(const Piece &piece)
{
    return piece.field && (piece.text.front() == u'h' || piece.text.front() == u'H');
}

// Splits a format into fields and literals. A field is a run of one letter;
// "AP", "ap", "Ap" and "aP" are one field. Text in single quotes is literal,
// "''" is a quote.
std::vector<Piece> splitFormat(const QString &format)
{
    std::vector<Piece> pieces;
    const auto addLiteral = [&](const QString &text) {
        if (!pieces.empty() && !pieces.back().field)
            pieces.back().text += text;
        else
            pieces.push_back(Piece{text, false});
    };
    qsizetype i = 0;
    while (i < format.size()) {
        const QChar c = format[i];
        if (c == u'\'') {
            if (i + 1 < format.size() && format[i + 1] == u'\'') {
                addLiteral(QStringLiteral("'"));
                i += 2;
                continue;
            }
            const qsizetype end = format.indexOf(u'\'', i + 1);
            const qsizetype stop = end < 0 ? format.size() : end;
            addLiteral(format.mid(i + 1, stop - i - 1));
            i = stop + 1;
        } else if (c == u'a' || c == u'A') {
            qsizetype n = 1;
            if (i + 1 < format.size() && (format[i + 1] == u'p' || format[i + 1] == u'P'))
                n = 2;
            pieces.push_back(Piece{format.mid(i, n), true});
            i += n;
        } else if (isFieldLetter(c)) {
            qsizetype n = 1;
            while (i + n < format.size() && format[i + n] == c)
                ++n;
            pieces.push_back(Piece{format.mid(i, n), true});
            i += n;
        } else {
            addLiteral(QString(c));
            ++i;
        }
    }
    return pieces;
}

QString quoted(const QString &literal)
{
    if (literal.isEmpty())
        return {};
    QString escaped = literal;
    escaped.replace(u'\'', QStringLiteral("''"));
    return u'\'' + escaped + u'\'';
}

} // namespace

QString longTimeFormat(const QLocale &locale)
{
    // The short time format holds the locale's hour, separator and AM/PM
    // habits without the time zone that longer formats may add.
    const std::vector<Piece> pieces = splitFormat(locale.timeFormat(QLocale::ShortFormat));

    qsizetype hour = -1;
    qsizetype amPm = -1;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (hour < 0 && isHour(pieces[i]))
            hour = qsizetype(i);
        if (amPm < 0 && isAmPm(pieces[i]))
            amPm = qsizetype(i);
    }

    const bool leadingZero = hour >= 0 && pieces[std::size_t(hour)].text.size() >= 2;
    const bool twelveHour = amPm >= 0;
    QString separator = QStringLiteral(":");
    if (hour >= 0 && std::size_t(hour) + 2 < pieces.size() &&
        !pieces[std::size_t(hour) + 1].field && pieces[std::size_t(hour) + 2].field)
        separator = pieces[std::size_t(hour) + 1].text;

    const QString hourField = twelveHour ? (leadingZero ? QStringLiteral("hh") : QStringLiteral("h"))
                                         : (leadingZero ? QStringLiteral("HH") : QStringLiteral("H"));
    const QString time = hourField + quoted(separator) + QStringLiteral("mm") + quoted(separator) +
                         QStringLiteral("ss");
    if (!twelveHour)
        return time;

    // Keep the text the locale puts between AM/PM and the time, if any.
    const std::size_t ap = std::size_t(amPm);
    const QString field = pieces[ap].text.front() == u'B' ? QStringLiteral("AP") : pieces[ap].text;
    if (amPm < hour) {
        const QString gap = ap + 1 < pieces.size() && !pieces[ap + 1].field ? pieces[ap + 1].text
                                                                             : QString();
        return field + quoted(gap) + time;
    }
    const QString gap = ap > 0 && !pieces[ap - 1].field ? pieces[ap - 1].text : QString();
    return time + quoted(gap) + field;
}

QString dateTimeToStr(const QDateTime &when, const QLocale &locale)
{
    const QString date = locale.toString(when.date(), QLocale::ShortFormat);
    const QTime time = when.time();
    if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
        return date;
    return date + u' ' + locale.toString(time, longTimeFormat(locale));
}

} // namespace platform
