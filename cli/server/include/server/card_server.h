#pragma once

// Cards by URL: vellora-card --serve draws cards for HTTP requests (see the
// "Cards by URL" part of cardHelpText()). The server keeps no state between
// requests, so any number of them can stand behind a load balancer.

#include "cli/card_options.h"

#include <string>

struct ServerSettings {
    ServeOptions serve;
    // Cards drawn at a time, at least 1: the HTTP library's threads.
    int threads = 1;
    // The command line's options, every request's defaults; `avatar` set
    // (see defaultAvatarFile()).
    CardOptions defaults;
};

// Serves cards until SIGTERM or SIGINT, then stops accepting, lets the
// running requests finish and returns 0. Prints "vellora-card: serving on
// http://ADDRESS:PORT/" on standard error once it listens (the port the
// system chose for port 0), and one access-log line for each request after
// that. Returns 2, with the reason in one line on standard error, for an
// address or port that cannot be (malformed, out of range, not this
// machine's), and 1 when it cannot start otherwise (an address in use, an
// avatars folder that cannot be opened). Must be called on the main
// thread, with the application object made.
int runServer(const ServerSettings &settings);
