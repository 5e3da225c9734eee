#pragma once

// The card server's parts, shared by its files: a connection as the watch
// of deadlines sees it, a request's state, and the server itself, whose
// connections, refusals and deadlines are in card_server_connections.cpp and
// whose requests, queue and start in card_server.cpp.

#include "server/card_server.h"
#include "cli/card_io.h"
#include "server/card_server_draw.h"
#include "server/card_server_http.h"
#include "server/card_server_listen.h"
#include "server/card_server_metrics.h"
#include "server/card_server_page.h"
#include "server/card_server_refusals.h"
#include "server/http_library.h"
#include "cli/user_errors.h"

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

namespace cardserver {

using Clock = std::chrono::steady_clock;

// How long SIGTERM waits for the running requests before it stops anyway.
inline constexpr auto kDrainLimit = std::chrono::seconds(30);
// How long SIGTERM then waits for open connections with no request running.
inline constexpr auto kIdleGrace = std::chrono::seconds(1);
// How much nicer the workers drawing cards are than the connections' threads.
inline constexpr int kWorkerNice = 3;
// How long a body may come slower than --min-body-rate at its start.
inline constexpr auto kBodyRateGrace = std::chrono::seconds(1);
// How long a worker with no card to draw watches the queue before it
// sleeps: a card queued meanwhile is taken at once, without waking a
// sleeping thread (tens to hundreds of microseconds on a busy machine,
// a third of a card's drawing).
inline constexpr auto kWorkerWatch = std::chrono::microseconds(200);

inline Clock::rep now() { return Clock::now().time_since_epoch().count(); }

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
inline bool reserve(std::atomic<std::uint64_t> &budget, std::uint64_t limit, std::uint64_t bytes)
{
    std::uint64_t held = budget.load();
    do {
        if (bytes > limit || held > limit - bytes)
            return false;
    } while (!budget.compare_exchange_weak(held, held + bytes));
    return true;
}




// The path of a target in absolute form ("http://host/card.png") or as it is.
std::string originPath(std::string path);
// The address a connection comes from, as text.
std::string peerAddress(MHD_Connection *connection);
// What the watch keeps of a connection.
Watched *watchedOf(MHD_Connection *connection);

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
    Descriptor fonts_;
    Metrics metrics_;
    CardDrawer drawer_;
    std::string page_;
    std::atomic<long> inFlight_{0};
    std::atomic<bool> draining_{false};

    // Cards waiting for a worker, oldest first, with their suspended
    // connections; at most maxQueue of them.
    struct Job {
        MHD_Connection *connection;
        Request *request;
        Clock::time_point queued;
    };
    std::mutex queueMutex_;
    std::condition_variable jobAdded_;
    std::deque<Job> jobs_;
    bool stopWorkers_ = false;
    // Workers watching the queue before they sleep; a card queued while as
    // many watch as there are cards waiting wakes no one.
    std::atomic<int> watching_{0};
    void watchQueue();
    // Past the drain's limit: cards still waiting are refused, not drawn.
    std::atomic<bool> refuseQueued_{false};

    std::mutex watchMutex_;
    std::condition_variable watchStop_;
    bool stopWatch_ = false;
    std::unordered_set<Watched *> watched_;
};

} // namespace cardserver
