#include "card_server_impl.h"

namespace cardserver {

// The path of a target in absolute form ("http://host/card.png") or as it is.
std::string originPath(std::string path)
{
    for (const char *scheme : {"http://", "https://"}) {
        const std::size_t length = std::strlen(scheme);
        if (path.size() >= length && strncasecmp(path.c_str(), scheme, length) == 0) {
            const std::size_t slash = path.find('/', length);
            return slash == std::string::npos ? "/" : path.substr(slash);
        }
    }
    return path;
}

std::string peerAddress(MHD_Connection *connection)
{
    char address[INET6_ADDRSTRLEN] = "-";
    const MHD_ConnectionInfo *info =
        httpLibrary().get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr && info->client_addr != nullptr) {
        const sockaddr *peer = info->client_addr;
        if (peer->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(peer)->sin_addr, address,
                      sizeof address);
        else if (peer->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr,
                      address, sizeof address);
    }
    return address;
}

Watched *watchedOf(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        httpLibrary().get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Watched *>(info->socket_context) : nullptr;
}

// --- Connections and their deadlines -----------------------------------------

void Server::onConnection(void *cls, MHD_Connection *connection, void **socketState,
                          MHD_ConnectionNotificationCode code)
{
    auto &server = *static_cast<Server *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info =
            httpLibrary().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        Watched *watched = new (std::nothrow) Watched;
        if (watched == nullptr || info == nullptr) {
            delete watched;
            return;
        }
        try {
            watched->peer = peerAddress(connection);
            watched->fd = ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
            watched->waitingSince.store(now());
            std::lock_guard lock(server.watchMutex_);
            server.watched_.insert(watched);
        } catch (...) {
            delete watched;
            return;
        }
        *socketState = watched;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketState != nullptr) {
        auto *watched = static_cast<Watched *>(*socketState);
        {
            std::lock_guard lock(server.watchMutex_);
            server.watched_.erase(watched);
        }
        // A refusal of the library's before a request's first line was
        // read (a connection cut while it waited for one is no request
        // dropped: it may be a kept-alive connection's idle end).
        if (watched->refusedStatus != 0) {
            Request none;
            none.client = watched->peer;
            server.finish(none, watched->refusedStatus, watched->refusedBytes,
                          std::chrono::duration<double>(Clock::now() - none.start).count());
        }
        delete watched;
        *socketState = nullptr;
    }
}

// Cuts every connection whose request has not all come within the timeout
// of its first byte being awaited, or whose body comes slower than the
// least rate: shutting the socket down makes the library's next read end,
// and it closes the connection as it would any other.
void Server::watch()
{
    const Clock::rep most = std::chrono::duration_cast<Clock::duration>(
                                std::chrono::seconds(settings_.serve.timeout)).count();
    const Clock::rep grace = std::chrono::duration_cast<Clock::duration>(kBodyRateGrace).count();
    const double rate = double(settings_.serve.minBodyRate);
    std::unique_lock lock(watchMutex_);
    while (!watchStop_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopWatch_; })) {
        const Clock::rep at = now();
        for (Watched *watched : watched_) {
            if (watched->cut.load() >= 0 || watched->answering.load())
                continue;
            const Clock::rep bodySince = watched->bodySince.load();
            DropReason reason = DropReason::Count;
            if (at - watched->waitingSince.load() > most)
                reason = bodySince != 0 ? DropReason::SlowBody : DropReason::Timeout;
            else if (bodySince != 0 && rate > 0 && at - bodySince > grace &&
                     double(watched->bodyBytes.load()) <
                         rate * std::chrono::duration<double>(Clock::duration(at - bodySince)).count())
                reason = DropReason::SlowBody;
            if (reason != DropReason::Count) {
                watched->cut.store(int(reason));
                ::shutdown(watched->fd, SHUT_RDWR);
            }
        }
    }
}

// The query as it came: the library is told to leave escapes alone, so that
// a "%00" reaches the parser as three characters and every value is decoded
// by one routine.
std::size_t Server::keepEscapes(void *, MHD_Connection *, char *text) { return std::strlen(text); }

// --- Requests --------------------------------------------------------------------

// A request's first line is in: its state begins here, so that even a
// request the library refuses is logged with its target.
void *Server::onTarget(void *cls, const char *uri, MHD_Connection *connection)
{
    auto &server = *static_cast<Server *>(cls);
    Request *request = new (std::nothrow) Request;
    if (request == nullptr)
        return nullptr;
    try {
        request->target = uri;
        if (Watched *watched = watchedOf(connection))
            request->client = watched->peer;
    } catch (...) {
    }
    server.inFlight_.fetch_add(1);
    return request;
}

MHD_Result Server::onRequest(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *version, const char *uploadData,
                             std::size_t *uploadDataSize, void **state)
{
    auto &server = *static_cast<Server *>(cls);
    try {
        if (*state == nullptr) {
            *state = onTarget(cls, url, connection);
            if (*state == nullptr)
                throw std::bad_alloc();
        }
        auto &request = *static_cast<Request *>(*state);
        if (!request.started) {
            request.method = method;
            request.path = originPath(url);
            request.http11 = std::strcmp(version, MHD_HTTP_VERSION_1_0) != 0;
        }
        return server.handle(connection, request, uploadData, uploadDataSize);
    } catch (...) {
        // Memory ran out making the request's state or its answer; a fixed
        // answer needs none.
        static const char kBusy[] = "Out of system resources\n";
        MHD_Response *response =
            httpLibrary().create_response_from_buffer(sizeof kBusy - 1, const_cast<char *>(kBusy),
                                            MHD_RESPMEM_PERSISTENT);
        if (response == nullptr)
            return MHD_NO;
        if (*state != nullptr)
            static_cast<Request *>(*state)->status = MHD_HTTP_SERVICE_UNAVAILABLE;
        const MHD_Result queued =
            ownAnswer([&] { return MHD_queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, response); });
        httpLibrary().destroy_response(response);
        return queued;
    }
}

void Server::onCompleted(void *cls, MHD_Connection *connection, void **state,
                         MHD_RequestTerminationCode code)
{
    auto &server = *static_cast<Server *>(cls);
    std::unique_ptr<Request> request(static_cast<Request *>(*state));
    *state = nullptr;
    if (!request)
        return;
    Watched *watched = watchedOf(connection);
    const double seconds = std::chrono::duration<double>(Clock::now() - request->start).count();
    int status = request->status;
    std::size_t bytes = request->bytes;
    bool answered = request->answered && code == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    if (status == 0 && watched != nullptr && watched->refusedStatus != 0) {
        status = std::exchange(watched->refusedStatus, 0);
        bytes = watched->refusedBytes;
        answered = true;
    }
    if (!answered) {
        const int cut = watched != nullptr ? watched->cut.exchange(int(DropReason::Count)) : -1;
        server.metrics_.dropped(cut >= 0 && cut < int(DropReason::Count) ? DropReason(cut)
                                : code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED
                                    ? DropReason::Timeout
                                : code == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN
                                    ? DropReason::Stopping
                                    : DropReason::ClientGone);
        status = 0;
    }
    server.finish(*request, status, bytes, seconds);
    if (watched != nullptr) {
        watched->waitingSince.store(now());
        watched->bodySince.store(0);
        watched->bodyBytes.store(0);
        watched->answering.store(false);
    }
    server.inFlight_.fetch_sub(1);
}

// Counts and logs one request: status 0 for one dropped unanswered.
void Server::finish(const Request &request, int status, std::size_t bytes, double seconds)
{
    if (status != 0)
        metrics_.record(status, seconds);
    char figures[96];
    std::snprintf(figures, sizeof figures, " %s %zu %.6f \"", status != 0 ? std::to_string(status).c_str() : "-",
                  bytes, seconds);
    // One write, so that lines of several threads never mix.
    const std::string line = logTime() + ' ' + escapedForLog(request.client.empty() ? "-" : request.client) +
                             " \"" + escapedForLog(request.method) + ' ' +
                             escapedForLog(request.target.empty() ? "-" : request.target) + '"' +
                             figures + escapedForLog(request.userAgent) + "\"\n";
    std::fputs(line.c_str(), userErrors());
}

// The HTTP library refuses some requests itself (a head or target too
// large, a version it does not speak, framing it cannot read): each gets
// one line of text, as every other refusal, and is counted and logged.
void Server::onLibraryRefusal(void *cls, MHD_Connection *connection, unsigned status)
{
    auto &server = *static_cast<Server *>(cls);
    std::string reason;
    switch (status) {
    case MHD_HTTP_BAD_REQUEST: {
        std::vector<Header> headers;
        for (const char *name : {MHD_HTTP_HEADER_CONTENT_LENGTH, MHD_HTTP_HEADER_TRANSFER_ENCODING})
            if (const char *value = httpLibrary().lookup_connection_value(connection, MHD_HEADER_KIND, name))
                headers.emplace_back(name, value);
        const auto fault = framingFault(headers, false);
        reason = fault ? fault->second
                       : httpLibrary().lookup_connection_value(connection, MHD_HEADER_KIND,
                                                     MHD_HTTP_HEADER_HOST) == nullptr
                             ? "An HTTP/1.1 request names its Host"
                             : "The request is malformed";
        break;
    }
    case MHD_HTTP_CONTENT_TOO_LARGE: reason = server.bodyTooLarge().body; break;  // one line
    case MHD_HTTP_URI_TOO_LONG: reason = "The request's target is longer than this server takes"; break;
    case MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE:
        reason = "The request's head is larger than this server takes";
        break;
    case MHD_HTTP_HTTP_VERSION_NOT_SUPPORTED:
        reason = "Only HTTP/1.0 and HTTP/1.1 are spoken here";
        break;
    default: reason = "The request cannot be read"; break;
    }
    if (!reason.ends_with('\n'))
        reason = oneLine(reason) + '\n';
    const char *phrase = httpLibrary().get_reason_phrase_for(status);
    std::string text = "HTTP/1.1 " + std::to_string(status) + ' ' + phrase +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(reason.size()) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (server.settings_.serve.cors)
        text += "Access-Control-Allow-Origin: " + *server.settings_.serve.cors + "\r\n";
    text += "Connection: close\r\n\r\n" + reason;
    const MHD_ConnectionInfo *info =
        httpLibrary().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
        return;
    // What the client sent past the refusal is read first, so that closing
    // the socket does not reset the connection before the answer is read.
    char scratch[16384];
    for (int i = 0; i < 64 && ::recv(info->connect_fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    ::send(info->connect_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(info->connect_fd, SHUT_WR);
    if (Watched *watched = watchedOf(connection)) {
        watched->refusedStatus = int(status);
        watched->refusedBytes = reason.size();
    }
}

} // namespace cardserver
