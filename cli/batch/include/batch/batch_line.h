#pragma once

// One batch line's card: a JSON object whose keys are the long options
// without their dashes. Kept apart from the batch runner so that anything
// else given cards as keys and values takes them the same way.

#include "cli/card_options.h"

#include "batch/json_line.h"

#include <optional>
#include <string>
#include <utility>

// A batch line that gives no card, with the output it names when it names
// one (so that a report can say which card is missing).
class BatchLineError : public UsageError {
public:
    BatchLineError(const std::string &message, std::optional<std::string> output)
        : UsageError(message), output_(std::move(output))
    {
    }
    const std::optional<std::string> &output() const noexcept { return output_; }

private:
    std::optional<std::string> output_;
};

// The card `object` asks for over `defaults`: its keys are the long options
// without their dashes (see findCardOption), options of the command line
// alone excepted. A string is the option's value, a number stands for its
// decimal text (400 for "400", 1.5 for "1.5"), true and false set a switch.
// Relative file names are taken from `folder` (none: kept as they are).
// Throws BatchLineError, with the output the object names, for an unknown
// key, a value of the wrong JSON type, a string holding a NUL or an unpaired
// surrogate (a lone \ud800), a bad value (see CardOptionsBuilder) and, when
// `outputRequired`, an object without "output".
CardOptions cardOptionsFromKeys(const JsonLineObject &object, const CardOptions &defaults,
                                const std::string &folder, bool outputRequired = true);

// One batch line's card: `line` (UTF-8, without its line end) is a JSON
// object read as cardOptionsFromKeys reads it, "output" required. Throws
// UsageError for a line that is not a JSON object and as
// cardOptionsFromKeys.
CardOptions parseBatchLine(const std::string &line, const CardOptions &defaults,
                           const std::string &folder);
