#pragma once

// What the card server checks and logs of a request's HTTP, apart from the
// HTTP library: the framing of its body, and its access-log line.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A header as it came: its name and value.
using Header = std::pair<std::string, std::string>;

// Why a request's head cannot be taken, as the status and one-line reason,
// or none. A body must be framed one way only: Content-Length given once
// (or repeated with the same value), as decimal digits alone; Transfer-Encoding
// ending in "chunked" (400 otherwise, and when Content-Length is given
// too), with no other coding (501); an HTTP/1.1 request names exactly one
// Host (RFC 9112, sections 3.2 and 6).
std::optional<std::pair<int, std::string>> framingFault(const std::vector<Header> &headers,
                                                        bool http11);

// `bytes` with every byte outside printable ASCII, and '"' and '\', as
// \xHH, so that a log line stays one line whatever a client sends.
std::string escapedForLog(std::string_view bytes);

// The client a request comes from: `peer`, or, when `peer` is one of the
// `trusted` proxies, the nearest address in X-Forwarded-For (`forwarded`,
// read from the right) that is not one of them.
std::string forwardedClient(const std::string &peer, const char *forwarded,
                            const std::vector<std::string> &trusted);

// The time now as the access log writes it: 2026-03-04T05:06:07.123Z.
std::string logTime();
