#pragma once

#include <string>
#include <string_view>

// `bytes` as UTF-8 text: every byte that does not begin a well-formed
// UTF-8 sequence (a stray continuation byte, each byte of a cut-short,
// overlong or surrogate sequence) becomes U+FFFD, one for each byte.
std::string replacingInvalidUtf8(std::string_view bytes);
