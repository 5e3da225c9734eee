#include "card_server.h"

#include "card_io.h"
#include "card_server_draw.h"
#include "card_server_http.h"
#include "card_server_listen.h"
#include "card_server_metrics.h"
#include "card_server_page.h"
#include "card_server_refusals.h"
#include "user_errors.h"

#include "codec/errors.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long SIGTERM waits for the running requests before it stops anyway.
constexpr auto kDrainLimit = std::chrono::seconds(30);
// How long SIGTERM then waits for open connections with no request running.
constexpr auto kIdleGrace = std::chrono::seconds(1);
// How much nicer the workers drawing cards are than the connections' threads.
constexpr int kWorkerNice = 3;
// How long a body may come slower than --min-body-rate at its start.
constexpr auto kBodyRateGrace = std::chrono::seconds(1);

Clock::rep now() { return Clock::now().time_since_epoch().count(); }

// One open connection, watched so that a request that comes too slowly is
// dropped: the library's own timeout closes a silent connection only, not
// one that sends a byte now and then.
struct Watched {
    // A duplicate of the connection's socket, the watch's own, so that it
    // stays this socket until the connection is gone.
    int fd = -1;
    ~Watched()
    {
        if (fd >= 0)
            ::close(fd);
    }
    std::string peer;  // the client's address
    // When the connection began waiting for a request: its opening, then
    // the end of each answer. The head and the body must be in by then
    // plus the timeout.
    std::atomic<Clock::rep> waitingSince{0};
    std::atomic<bool> answering{false};  // the request is all in
    std::atomic<Clock::rep> bodySince{0};  // its body's first call; 0: none
    std::atomic<std::uint64_t> bodyBytes{0};
    std::atomic<int> cut{-1};  // the DropReason it was cut for, or -1
    // An answer the HTTP library gave of its own, written by us.
    int refusedStatus = 0;
    std::size_t refusedBytes = 0;
};

struct Request {
    Clock::time_point start = Clock::now();
    std::string method = "-";
    std::string target;  // as it came, query and escapes kept
    std::string path;    // the path the library parsed, absolute form reduced
    std::string userAgent = "-";
    std::string client;
    bool started = false;  // the first call, before any of a body, is past
    bool http11 = true;
    bool overBudget = false;  // a chunked body outgrew the memory budget
    std::uint64_t discarded = 0;  // bytes of a body found too large, dropped
    CardRequest card;
    // The bytes of --max-body-memory this request's body holds.
    std::atomic<std::uint64_t> *budget = nullptr;
    std::uint64_t reserved = 0;
    // Queued for a worker (the connection suspended meanwhile), then drawn.
    bool queued = false;
    bool drawn = false;
    std::optional<Answer> ready;  // the worker's answer; none if memory ran out
    bool answered = false;
    int status = 0;
    std::size_t bytes = 0;

    void releaseBody()
    {
        card.body = std::string();
        if (budget != nullptr && reserved > 0)
            budget->fetch_sub(std::exchange(reserved, 0));
    }
    ~Request() { releaseBody(); }
};

// Takes `bytes` of `budget` whose whole is `limit`; false when they are not
// left.
bool reserve(std::atomic<std::uint64_t> &budget, std::uint64_t limit, std::uint64_t bytes)
{
    std::uint64_t held = budget.load();
    do {
        if (bytes > limit || held > limit - bytes)
            return false;
    } while (!budget.compare_exchange_weak(held, held + bytes));
    return true;
}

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
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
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
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Watched *>(info->socket_context) : nullptr;
}

class Server {
public:
    explicit Server(const ServerSettings &settings)
        : settings_(settings), drawer_(settings, -1, metrics_.cardsInProgress)
    {
    }

    int run();

private:
    static MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *url,
                                const char *method, const char *version, const char *uploadData,
                                std::size_t *uploadDataSize, void **state);
    static void *onTarget(void *cls, const char *uri, MHD_Connection *connection);
    static void onCompleted(void *cls, MHD_Connection *connection, void **state,
                            MHD_RequestTerminationCode code);
    static std::size_t keepEscapes(void *cls, MHD_Connection *connection, char *text);
    static void onConnection(void *cls, MHD_Connection *connection, void **socketState,
                             MHD_ConnectionNotificationCode code);
    static void onLibraryRefusal(void *cls, MHD_Connection *connection, unsigned status);
    void watch();

    MHD_Result handle(MHD_Connection *connection, Request &request, const char *uploadData,
                      std::size_t *uploadDataSize);
    MHD_Result begin(MHD_Connection *connection, Request &request);
    MHD_Result answerOrQueue(MHD_Connection *connection, Request &request);
    Answer pageAnswer(const Request &request) const;
    void work();
    MHD_Result queue(MHD_Connection *connection, Request &request, Answer answer);
    Answer bodyTooLarge() const
    {
        return textAnswer(MHD_HTTP_CONTENT_TOO_LARGE, "The body is larger than this server's " +
                                                          std::to_string(settings_.serve.maxBody) +
                                                          " bytes");
    }
    Answer bodiesFull() const
    {
        Answer busy = textAnswer(MHD_HTTP_SERVICE_UNAVAILABLE,
                                 "The server holds " +
                                     std::to_string(settings_.serve.maxBodyMemory) +
                                     " bytes of bodies being received already; try again");
        busy.headers.emplace_back("Retry-After", "1");
        return busy;
    }
    void finish(const Request &request, int status, std::size_t bytes, double seconds);

    const ServerSettings &settings_;
    Descriptor avatars_;
    Metrics metrics_;
    CardDrawer drawer_;
    std::string page_;
    // Requests that have a Request object and are not yet completed, whether being read, queued,
    // drawn or sent. The stop sequence in run() waits for this to reach 0.
    std::atomic<long> inFlight_{0};
    // Set once a stop signal has come. Answers queued afterwards ask the client to close the
    // connection, and /healthz reports 503.
    std::atomic<bool> draining_{false};

    // Cards waiting for a worker, oldest first, with their suspended
    // connections; at most maxQueue of them.
    struct Job {
        MHD_Connection *connection;
        Request *request;
        Clock::time_point queued;
    };
    // Guards jobs_ and stopWorkers_.
    std::mutex queueMutex_;
    std::condition_variable jobAdded_;
    std::deque<Job> jobs_;
    bool stopWorkers_ = false;
    // Past the drain's limit: cards still waiting are refused, not drawn.
    std::atomic<bool> refuseQueued_{false};

    // Guards watched_, stopWatch_ and the cut flag of each watched connection. A Watched may be
    // deleted only after it has been taken out of the set under this lock.
    std::mutex watchMutex_;
    std::condition_variable watchStop_;
    bool stopWatch_ = false;
    std::unordered_set<Watched *> watched_;
};

// --- Connections and their deadlines -----------------------------------------

void Server::onConnection(void *cls, MHD_Connection *connection, void **socketState,
                          MHD_ConnectionNotificationCode code)
{
    auto &server = *static_cast<Server *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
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
            MHD_create_response_from_buffer(sizeof kBusy - 1, const_cast<char *>(kBusy),
                                            MHD_RESPMEM_PERSISTENT);
        if (response == nullptr)
            return MHD_NO;
        if (*state != nullptr)
            static_cast<Request *>(*state)->status = MHD_HTTP_SERVICE_UNAVAILABLE;
        const MHD_Result queued =
            ownAnswer([&] { return MHD_queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, response); });
        MHD_destroy_response(response);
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

MHD_Result Server::queue(MHD_Connection *connection, Request &request, Answer answer)
{
    if (settings_.serve.cors) {
        answer.headers.emplace_back("Access-Control-Allow-Origin", *settings_.serve.cors);
        answer.headers.emplace_back("Access-Control-Expose-Headers", "ETag");
    }
    MHD_Response *response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char *>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        throw std::bad_alloc();
    if (answer.status != MHD_HTTP_NOT_MODIFIED && answer.status != MHD_HTTP_NO_CONTENT)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                answer.contentType.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (draining_.load())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    request.answered = true;
    request.status = answer.status;
    request.bytes = answer.status == MHD_HTTP_NOT_MODIFIED || request.method == MHD_HTTP_METHOD_HEAD
                        ? 0 : answer.body.size();
    if (Watched *watched = watchedOf(connection))
        watched->answering.store(true);
    const MHD_Result queued = ownAnswer(
        [&] { return MHD_queue_response(connection, unsigned(answer.status), response); });
    MHD_destroy_response(response);
    return queued;
}

// The first call, the head all in and no body yet read: the framing
// checked, and a body that would pass a limit refused before it is read
// (an answer queued now closes the connection after it).
MHD_Result Server::begin(MHD_Connection *connection, Request &request)
{
    request.started = true;
    std::vector<Header> headers;
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void *cls, MHD_ValueKind, const char *key, std::size_t keySize, const char *value,
           std::size_t valueSize) -> MHD_Result {
            static_cast<std::vector<Header> *>(cls)->emplace_back(
                std::string(key, keySize), value != nullptr ? std::string(value, valueSize) : "");
            return MHD_YES;
        },
        &headers);
    if (const char *agent =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_USER_AGENT))
        request.userAgent = agent;
    if (!settings_.serve.trustProxy.empty())
        request.client = forwardedClient(
            request.client,
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Forwarded-For"),
            settings_.serve.trustProxy);
    if (const auto fault = framingFault(headers, request.http11)) {
        Answer refused = textAnswer(fault->first, fault->second);
        refused.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
        return queue(connection, request, refused);
    }
    const bool post = request.method == MHD_HTTP_METHOD_POST;
    Watched *watched = watchedOf(connection);
    const char *length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const bool chunked =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                    MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
    if (length == nullptr && !chunked) {
        if (watched != nullptr)
            watched->answering.store(true);
        return MHD_YES;
    }
    if (watched != nullptr)
        watched->bodySince.store(now());
    if (post && length != nullptr) {
        const unsigned long long bytes = std::strtoull(length, nullptr, 10);
        if (bytes > settings_.serve.maxBody)
            return queue(connection, request, bodyTooLarge());
        request.budget = &metrics_.bodyBytes;
        if (!reserve(metrics_.bodyBytes, settings_.serve.maxBodyMemory, bytes)) {
            request.budget = nullptr;
            return queue(connection, request, bodiesFull());
        }
        request.reserved = bytes;
        request.card.body.reserve(bytes);
    } else if (post) {
        request.budget = &metrics_.bodyBytes;
    }
    return MHD_YES;
}

MHD_Result Server::handle(MHD_Connection *connection, Request &request, const char *uploadData,
                          std::size_t *uploadDataSize)
{
    if (request.answered) {
        // An answer queued before the body was read: the library drops
        // the body and closes the connection.
        *uploadDataSize = 0;
        return MHD_YES;
    }
    if (!request.started)
        return begin(connection, request);
    const bool post = request.method == MHD_HTTP_METHOD_POST;
    if (*uploadDataSize > 0) {
        const std::size_t size = *uploadDataSize;
        *uploadDataSize = 0;
        if (Watched *watched = watchedOf(connection))
            watched->bodyBytes.fetch_add(size);
        // The body of a request other than POST is not read.
        if (!post)
            return MHD_YES;
        std::string &body = request.card.body;
        // A chunked body found too large, or past the budget, part way is
        // dropped as it comes, and refused once it ends; the answer can
        // only be queued then. One that goes on and on is cut off.
        if (request.discarded == 0 && !request.overBudget &&
            body.size() + size > settings_.serve.maxBody) {
            request.releaseBody();
            request.discarded = 1;
        }
        if (request.discarded == 0 && !request.overBudget && body.size() + size > request.reserved) {
            // Room grows by doubling, as a string's would, up to the limit.
            const std::uint64_t more =
                std::min<std::uint64_t>(std::max<std::uint64_t>(body.size() + size, 2 * body.size()),
                                        settings_.serve.maxBody) -
                request.reserved;
            if (reserve(metrics_.bodyBytes, settings_.serve.maxBodyMemory, more)) {
                request.reserved += more;
                body.reserve(request.reserved);
            } else {
                request.releaseBody();
                request.overBudget = true;
            }
        }
        if (request.discarded > 0 || request.overBudget) {
            request.discarded += size;
            return request.discarded / 4 > settings_.serve.maxBody ? MHD_NO : MHD_YES;
        }
        body.append(uploadData, size);
        return MHD_YES;
    }
    if (Watched *watched = watchedOf(connection))
        watched->answering.store(true);
    if (request.overBudget)
        return queue(connection, request, bodiesFull());
    if (request.discarded > 0)
        return queue(connection, request, bodyTooLarge());
    return answerOrQueue(connection, request);
}

MHD_Result Server::answerOrQueue(MHD_Connection *connection, Request &request)
{
    if (request.drawn) {
        if (!request.ready)
            throw std::bad_alloc();
        return queue(connection, request, std::move(*request.ready));
    }
    if (request.queued)
        return MHD_YES;  // called again before the worker resumed it
    Answer answer = pageAnswer(request);
    if (answer.status != 0)
        return queue(connection, request, std::move(answer));
    // A card: its parameters copied off the connection, then drawn by a
    // worker while the connection waits suspended.
    request.card.png = request.path == "/card.png";
    request.card.posted = request.method == MHD_HTTP_METHOD_POST;
    MHD_get_connection_values_n(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void *cls, MHD_ValueKind, const char *key, std::size_t keySize, const char *value,
           std::size_t valueSize) -> MHD_Result {
            auto &list = static_cast<CardRequest *>(cls)->parameters;
            list.emplace_back(std::string(key, keySize), std::nullopt);
            if (value != nullptr)
                list.back().second = std::string(value, valueSize);
            return MHD_YES;
        },
        &request.card);
    if (const char *tags = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_IF_NONE_MATCH))
        request.card.ifNoneMatch = tags;
    {
        std::lock_guard lock(queueMutex_);
        if (jobs_.size() >= settings_.serve.maxQueue) {
            Answer busy = textAnswer(MHD_HTTP_SERVICE_UNAVAILABLE,
                                     "The server is busy: " +
                                         std::to_string(settings_.serve.maxQueue) +
                                         " cards are waiting; try again");
            busy.headers.emplace_back("Retry-After", "1");
            return queue(connection, request, std::move(busy));
        }
        request.queued = true;
        MHD_suspend_connection(connection);
        jobs_.push_back(Job{connection, &request, Clock::now()});
        metrics_.cardsWaiting.store(long(jobs_.size()));
    }
    jobAdded_.notify_one();
    return MHD_YES;
}

void Server::work()
{
    // The connection threads come before the workers: a card drawn is sent
    // at once, not after a worker's time slice, and a request read the
    // moment it comes. Measured at 64 connections, a drawn card then waits
    // 0.2-0.4 ms for its connection's thread at the median where it waited
    // 1.1-1.4 ms, and the p99 of whole requests comes nearer the median.
    ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), kWorkerNice);
    for (;;) {
        Job job{};
        {
            std::unique_lock lock(queueMutex_);
            jobAdded_.wait(lock, [this] { return stopWorkers_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            job = jobs_.front();
            jobs_.pop_front();
            metrics_.cardsWaiting.store(long(jobs_.size()));
        }
        Request &request = *job.request;
        const auto picked = Clock::now();
        metrics_.queueWait.add(std::chrono::duration<double>(picked - job.queued).count());
        try {
            request.ready = refuseQueued_.load()
                                ? textAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "The server is stopping")
                                : drawer_.answer(request.card, [&request] { request.releaseBody(); });
        } catch (...) {
            // Memory ran out even for the answer: the connection's thread
            // answers with a fixed one.
            request.ready.reset();
        }
        metrics_.drawing.add(std::chrono::duration<double>(Clock::now() - picked).count());
        request.drawn = true;
        MHD_resume_connection(job.connection);
    }
}

// The answer to anything but a card, or status 0 for a card to draw.
Answer Server::pageAnswer(const Request &request) const
{
    const std::string &path = request.path;
    const std::string &method = request.method;
    const bool card = path == "/card.png" || path == "/card.bmp";
    const bool readOnly = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
    if (!card && path != "/" && path != "/healthz" && path != "/metrics")
        return textAnswer(MHD_HTTP_NOT_FOUND,
                          "No such page; cards are at /card.png and /card.bmp, made at /");
    const char *allowed = card ? "GET, HEAD, POST, OPTIONS" : "GET, HEAD, OPTIONS";
    if (method == MHD_HTTP_METHOD_OPTIONS) {
        Answer options;
        options.status = MHD_HTTP_NO_CONTENT;
        options.headers = {{"Allow", allowed}};
        if (settings_.serve.cors) {
            options.headers.emplace_back("Access-Control-Allow-Methods", allowed);
            options.headers.emplace_back("Access-Control-Allow-Headers",
                                         "Content-Type, If-None-Match");
            options.headers.emplace_back("Access-Control-Max-Age", "600");
        }
        return options;
    }
    if (!readOnly && !(card && method == MHD_HTTP_METHOD_POST)) {
        Answer refused = textAnswer(MHD_HTTP_METHOD_NOT_ALLOWED,
                                    "Method " + method + " is not allowed here");
        refused.headers.emplace_back("Allow", allowed);
        return refused;
    }
    if (path == "/") {
        Answer page = textAnswer(MHD_HTTP_OK, "");
        page.body = page_;
        page.contentType = "text/html; charset=utf-8";
        page.headers = {{"Cache-Control", "no-cache"},
                        {"Content-Security-Policy",
                         "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                         "img-src 'self'; frame-ancestors 'none'"}};
        return page;
    }
    if (path == "/healthz") {
        if (draining_.load())
            return textAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "stopping");
        return textAnswer(MHD_HTTP_OK, "ok");
    }
    if (path == "/metrics") {
        Answer figures = textAnswer(MHD_HTTP_OK, "");
        figures.body = metrics_.text();
        figures.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return figures;
    }
    Answer draw;
    draw.status = 0;
    return draw;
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
            if (const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name))
                headers.emplace_back(name, value);
        const auto fault = framingFault(headers, false);
        reason = fault ? fault->second
                       : MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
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
    const char *phrase = MHD_get_reason_phrase_for(status);
    std::string text = "HTTP/1.1 " + std::to_string(status) + ' ' + phrase +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(reason.size()) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (server.settings_.serve.cors)
        text += "Access-Control-Allow-Origin: " + *server.settings_.serve.cors + "\r\n";
    text += "Connection: close\r\n\r\n" + reason;
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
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

// --- Starting and stopping -------------------------------------------------------

int Server::run()
{
    const auto fail = [](const std::string &reason, int status) {
        std::fputs(("vellora-card: " + oneLine(reason) + '\n').c_str(), userErrors());
        return status;
    };
    if (settings_.serve.avatars) {
        const std::string &folder = *settings_.serve.avatars;
        avatars_ = Descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (avatars_.get() < 0)
            return fail("Cannot open the avatars folder \"" + platform::shownFileName(folder) +
                        "\". " + platform::systemReason(errno), 1);
        drawer_.setAvatars(avatars_.get());
    }
    const ListenResult listening = listenOn(settings_.serve.listen, 1024);
    if (listening.fd < 0)
        return fail(listening.error, listening.badAddress ? 2 : 1);
    raiseFileLimit(settings_.serve.maxConnections);
    page_ = cardMakerPage(PageSettings{settings_.defaults, avatars_.get() >= 0,
                                       settings_.serve.maxPixels, settings_.serve.maxBody});

    // The signals that stop the server are taken by this thread alone: the
    // library's threads, started below, inherit the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigset_t blocked = stops;
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // A few threads for the connections; the cards are drawn by workers
    // of their own, taking them from one queue in the order they came.
    // The library's own messages are not shown: each failure it meets is
    // told by the answer, the log line and the figures.
    takeLibraryRefusals(&Server::onLibraryRefusal, this);
    const unsigned ioThreads = unsigned(std::clamp(settings_.threads / 4, 2, 4));
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                           MHD_ALLOW_SUSPEND_RESUME;
    MHD_Daemon *daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Server::onRequest, this,
        MHD_OPTION_EXTERNAL_LOGGER, +[](void *, const char *, va_list) {}, nullptr,
        MHD_OPTION_LISTEN_SOCKET, listening.fd,
        MHD_OPTION_THREAD_POOL_SIZE, ioThreads,
        MHD_OPTION_CONNECTION_LIMIT, unsigned(settings_.serve.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(settings_.serve.timeout),
        MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_URI_LOG_CALLBACK, &Server::onTarget, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Server::onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Server::onConnection, this,
        MHD_OPTION_UNESCAPE_CALLBACK, &Server::keepEscapes, nullptr,
        MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        ::close(listening.fd);
        return fail("Cannot serve on \"" + settings_.serve.listen +
                    "\": " + platform::systemReason(errno), 1);
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < settings_.threads; ++i)
        workers.emplace_back([this] { work(); });
    std::thread watcher([this] { watch(); });
    std::fprintf(userErrors(), "vellora-card: serving on http://%s/\n", listening.shown.c_str());
    std::fflush(userErrors());

    int signal = 0;
    while (sigwait(&stops, &signal) != 0) {
    }
    draining_.store(true);
    const MHD_socket quiesced = MHD_quiesce_daemon(daemon);
    const auto deadline = Clock::now() + kDrainLimit;
    // Requests begun, and connections that may hold one not yet read: each
    // closes after its answer now ("Connection: close").
    const auto connections = [daemon] {
        const MHD_DaemonInfo *info =
            MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        return info != nullptr ? info->num_connections : 0u;
    };
    // An idle connection (a load balancer's kept-alive one) is given a
    // moment to bring a request, not the whole timeout.
    auto idleDeadline = Clock::now() + kIdleGrace;
    while (Clock::now() < deadline) {
        if (inFlight_.load() > 0)
            idleDeadline = Clock::now() + kIdleGrace;
        else if (connections() == 0 || Clock::now() >= idleDeadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Past the limit, cards still waiting are refused so that every
    // suspended connection is answered before the library stops.
    refuseQueued_.store(true);
    while (inFlight_.load() > 0 && Clock::now() < deadline + kDrainLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MHD_stop_daemon(daemon);
    {
        std::lock_guard lock(queueMutex_);
        stopWorkers_ = true;
    }
    jobAdded_.notify_all();
    for (std::thread &worker : workers)
        worker.join();
    {
        std::lock_guard lock(watchMutex_);
        stopWatch_ = true;
    }
    watchStop_.notify_all();
    watcher.join();
    if (quiesced != MHD_INVALID_SOCKET)
        ::close(quiesced);
    std::fprintf(userErrors(), "vellora-card: stopped by %s\n", strsignal(signal));
    return 0;
}

} // namespace

int runServer(const ServerSettings &settings)
{
    // A copy of its own, because the text file is replaced by its content here. It must be
    // declared before the server, which refers to it until run() returns.
    ServerSettings copy = settings;
    // A body text from a file is read once, for every card.
    try {
        if (copy.defaults.textFile) {
            copy.defaults.text = readTextFile(*copy.defaults.textFile);
            // Cleared so that cardFields takes the stored text. Later changes to the file show
            // only after a restart.
            copy.defaults.textFile.reset();
        }
    } catch (const std::exception &e) {
        std::fputs(("vellora-card: " + oneLine(e.what()) + '\n').c_str(), userErrors());
        return 1;
    }
    Server server(copy);
    return server.run();
}
