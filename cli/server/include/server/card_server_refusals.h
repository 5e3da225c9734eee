#pragma once

// The HTTP library answers a few requests itself, before the server sees
// them (a head or target too large, a version it does not speak, framing
// it cannot read), with bodies of its own and outside the server's
// figures. Its one way of queuing those answers is MHD_queue_response,
// which this program provides over the library's (the program exports it,
// so that the library, loaded later, finds it before its own): the
// server's own answers are passed on, the library's go to a handler that
// answers in the server's words and returns; the library then closes the
// connection.

#include <microhttpd.h>

#include <utility>

using RefusalHandler = void (*)(void *cls, MHD_Connection *connection, unsigned status);

// Hands the library's refusals to `handler` from now on.
void takeLibraryRefusals(RefusalHandler handler, void *cls);

namespace refusals_detail {
extern thread_local bool ownAnswer;
}

// Runs `queue`, a call of MHD_queue_response with the server's own answer.
template <typename Queue>
auto ownAnswer(Queue &&queue)
{
    refusals_detail::ownAnswer = true;
    auto result = std::forward<Queue>(queue)();
    refusals_detail::ownAnswer = false;
    return result;
}
