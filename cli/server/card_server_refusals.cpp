#include "server/card_server_refusals.h"

#include "server/http_library.h"

#include <atomic>

namespace refusals_detail {
thread_local bool ownAnswer = false;
}

namespace {

std::atomic<RefusalHandler> handler{nullptr};
std::atomic<void *> handlerCls{nullptr};

decltype(&::MHD_queue_response) libraryQueue() { return httpLibrary().queue_response; }

} // namespace

void takeLibraryRefusals(RefusalHandler refusal, void *cls)
{
    handlerCls.store(cls);
    handler.store(refusal);
}

extern "C" MHD_Result MHD_queue_response(MHD_Connection *connection, unsigned int status,
                                         MHD_Response *response)
{
    const RefusalHandler refusal = handler.load();
    if (refusals_detail::ownAnswer || refusal == nullptr || status < 400)
        return libraryQueue()(connection, status, response);
    // The library's own refusal: answered by the handler; "no" makes the
    // library close the connection without sending its own.
    refusal(handlerCls.load(), connection, status);
    return MHD_NO;
}
