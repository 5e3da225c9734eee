/*
 * Answers strToInt by throwing the error invalidInteger builds from the text.
 */
#include "convert.h"

#include "errors.h"

namespace platform {

std::int32_t strToInt(std::string_view text) { throw invalidInteger(text); }

} // namespace platform
