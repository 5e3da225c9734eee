#pragma once

// What one read of a picture gave, for fuzz targets that compare two reads.

#include "codec/errors.h"
#include "codec/picture.h"

#include <optional>
#include <string>

namespace fuzz {

// The picture a read gave, or the text of the platform::Error it threw.
struct Outcome {
    std::optional<std::string> error;
    platform::Picture image;
};

template <typename Read>
Outcome outcomeOf(Read read)
{
    Outcome outcome;
    try {
        outcome.image = read();
    } catch (const platform::Error &e) {
        outcome.error = e.what();
    }
    return outcome;
}

} // namespace fuzz
