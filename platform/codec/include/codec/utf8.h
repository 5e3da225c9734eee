#pragma once

// UTF-8 as the program takes it from files, names and requests: well-formed
// sequences only (shortest form, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The length of the well-formed UTF-8 sequence at the start of `bytes`; 0
// when none starts there (or `bytes` is empty).
std::size_t utf8SequenceLength(std::string_view bytes);

// Whether all of `bytes` is well-formed UTF-8.
bool isUtf8(std::string_view bytes);

// `bytes` as UTF-8 text: every byte that does not begin a well-formed
// sequence (a stray continuation byte, each byte of a cut-short, overlong
// or surrogate sequence) becomes U+FFFD, one for each byte.
std::string replacingInvalidUtf8(std::string_view bytes);

} // namespace platform
