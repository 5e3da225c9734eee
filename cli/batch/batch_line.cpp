/*
 * Turns one JSON batch line into the options of one card. parseBatchLine reads the text into an
 * object, and cardOptionsFromKeys lays its keys over the defaults through a CardOptionsBuilder,
 * which has the last word on each value. When a key is refused, the error takes along the output
 * the line names, if that can be made out.
 */
#include "batch/batch_line.h"

#include <optional>

namespace {

// The output `object` names, as its card would have it, when it names one
// that can be taken; none otherwise.
std::optional<std::string> namedOutput(const JsonLineObject &object, const std::string &folder)
{
    const auto output = object.find("output");
    if (output == object.end() || output->second.type != JsonLineValue::Type::String)
        return std::nullopt;
    try {
        // Starts from empty options rather than the batch's defaults and sets the output alone, so
        // whatever was wrong with the line's other keys cannot spoil this attempt.
        CardOptionsBuilder builder(CardOptions{}, CardOptionsBuilder::Naming::BatchLine, folder);
        builder.setValue(*findCardOption("output"), output->second.text);
        return builder.finish().output;
    } catch (const UsageError &) {
        return std::nullopt;
    }
}

CardOptions cardOptionsOfKeys(const JsonLineObject &object, const CardOptions &defaults,
                              const std::string &folder, bool outputRequired)
{
    CardOptionsBuilder builder(defaults, CardOptionsBuilder::Naming::BatchLine, folder);
    bool outputGiven = false;
    for (const auto &[key, value] : object) {
        const CardOptionInfo *info = findCardOption(key);
        // A key meant for the command line alone gets the same message as a misspelt one.
        if (info == nullptr || info->place == OptionPlace::CommandLineOnly)
            throw UsageError("unknown key \"" + key + "\"");
        if (info->argument == OptionArgument::Switch) {
            if (value.type != JsonLineValue::Type::Bool)
                throw UsageError("\"" + key + "\" wants true or false");
            builder.setSwitch(*info, value.boolean);
        } else if (value.type == JsonLineValue::Type::String) {
            // A NUL would cut the text short wherever it goes; half of a
            // surrogate pair stands for no character.
            if (value.unfit)
                throw UsageError("\"" + key + "\" " + *value.unfit);
            builder.setValue(*info, value.text);
        } else if (value.type == JsonLineValue::Type::Number) {
            // Numbers go to the builder as text, so 12 and "12" meet the same checks.
            builder.setValue(*info, jsonNumberText(value));
        } else {
            throw UsageError("\"" + key + "\" wants a string");
        }
        outputGiven = outputGiven || info->option == CardOption::Output;
    }
    // Only a key of the line itself counts here; an output already in the defaults does not
    // satisfy it.
    if (outputRequired && !outputGiven)
        throw UsageError("no \"output\" given");
    return builder.finish();
}

} // namespace

CardOptions cardOptionsFromKeys(const JsonLineObject &object, const CardOptions &defaults,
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
    std::optional<JsonLineObject> object;
    try {
        object = readJsonLineObject(line);
    } catch (const JsonLineSyntaxError &e) {
        throw UsageError(std::string("not JSON: ") + e.what());
    }
    // Text that parses as JSON but holds something else, such as an array, ends here rather than
    // in the catch above.
    if (!object)
        throw UsageError("not a JSON object");
    return cardOptionsFromKeys(*object, defaults, folder);
}
