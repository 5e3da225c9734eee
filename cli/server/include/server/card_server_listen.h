#pragma once

// The card server's listening socket: the address --serve names, bound by
// the server itself so that each failure is one line naming it.

#include <cstdint>
#include <string>

struct ListenResult {
    int fd = -1;          // the listening socket, or -1
    std::string shown;    // "127.0.0.1:8080", "[::1]:8080": the port bound
    std::string error;    // why there is none
    bool badAddress = false;  // the address or port itself is wrong
};

// A socket listening on `listen` ("PORT", "HOST:PORT", "[IPv6]:PORT"; HOST
// defaults to 127.0.0.1), non-blocking and close-on-exec, with `backlog`.
ListenResult listenOn(const std::string &listen, int backlog);

// Raises the soft limit of open files to room for `connections` and the
// program's own files.
void raiseFileLimit(std::uint64_t connections);
