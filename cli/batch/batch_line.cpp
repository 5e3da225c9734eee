#include "batch/batch_line.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>

#include <cstdio>
#include <optional>

namespace {

std::string utf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// The text a JSON number stands for: whole numbers in digits, others in the
// shortest form that reads back as the same number.
std::string numberText(const QJsonValue &value)
{
    const double number = value.toDouble();
    const qint64 whole = value.toInteger();
    if (double(whole) == number)
        return std::to_string(whole);
    return QByteArray::number(number, 'g', QLocale::FloatingPointShortest).toStdString();
}

// The output `object` names, as its card would have it, when it names one
// that can be taken; none otherwise.
std::optional<std::string> namedOutput(const QJsonObject &object, const std::string &folder)
{
    const QJsonValue value = object.value(QLatin1StringView("output"));
    if (!value.isString())
        return std::nullopt;
    try {
        CardOptionsBuilder builder(CardOptions{}, CardOptionsBuilder::Naming::BatchLine, folder);
        builder.setValue(*findCardOption("output"), utf8(value.toString()));
        return builder.finish().output;
    } catch (const UsageError &) {
        return std::nullopt;
    }
}

// Why the string `value` of `key` cannot be a card's text or name: a NUL,
// which would cut the text short wherever it goes, or half of a surrogate
// pair from an escape (\ud800 alone), which stands for no character; none
// when it can.
std::optional<std::string> unfitString(const std::string &key, const QString &value)
{
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c.isNull())
            return "\"" + key + "\" holds a NUL character";
        if (c.isHighSurrogate() && i + 1 < value.size() && value[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate()) {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c.unicode()));
            return "\"" + key + "\" holds an unpaired surrogate (" + escape + ")";
        }
    }
    return std::nullopt;
}

CardOptions cardOptionsOfKeys(const QJsonObject &object, const CardOptions &defaults,
                              const std::string &folder, bool outputRequired)
{
    CardOptionsBuilder builder(defaults, CardOptionsBuilder::Naming::BatchLine, folder);
    bool outputGiven = false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string key = utf8(it.key());
        const CardOptionInfo *info = findCardOption(key);
        if (info == nullptr || info->place == OptionPlace::CommandLineOnly)
            throw UsageError("unknown key \"" + key + "\"");
        const QJsonValue value = it.value();
        if (info->argument == OptionArgument::Switch) {
            if (!value.isBool())
                throw UsageError("\"" + key + "\" wants true or false");
            builder.setSwitch(*info, value.toBool());
        } else if (value.isString()) {
            const QString text = value.toString();
            if (const std::optional<std::string> unfit = unfitString(key, text))
                throw UsageError(*unfit);
            builder.setValue(*info, utf8(text));
        } else if (value.isDouble()) {
            builder.setValue(*info, numberText(value));
        } else {
            throw UsageError("\"" + key + "\" wants a string");
        }
        outputGiven = outputGiven || info->option == CardOption::Output;
    }
    if (outputRequired && !outputGiven)
        throw UsageError("no \"output\" given");
    return builder.finish();
}

} // namespace

CardOptions cardOptionsFromKeys(const QJsonObject &object, const CardOptions &defaults,
                                const std::string &folder, bool outputRequired)
{
    try {
        return cardOptionsOfKeys(object, defaults, folder, outputRequired);
    } catch (const UsageError &e) {
        throw BatchLineError(e.what(), namedOutput(object, folder));
    }
}

CardOptions parseBatchLine(const std::string &line, const CardOptions &defaults,
                           const std::string &folder)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(line.data(), qsizetype(line.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw UsageError("not JSON: " + utf8(parseError.errorString()) + " at character " +
                         std::to_string(parseError.offset + 1));
    if (!document.isObject())
        throw UsageError("not a JSON object");
    return cardOptionsFromKeys(document.object(), defaults, folder);
}
