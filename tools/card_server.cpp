/*
 * Serves cards over HTTP with libmicrohttpd. The library's threads call onRequest for each step of
 * a request; plain pages are answered there, while a card is put in a queue and its connection
 * suspended. Worker threads take the jobs in order, draw through drawCard, leave the answer in the
 * Request and resume the connection, whose thread then sends it. A watcher thread cuts connections
 * that are slow to send a request's head. The queue and the watched connections each have their
 * own mutex; run starts the threads, waits for a stop signal and ends them in a fixed order.
 */
#include "card_server.h"

#include "card_io.h"
#include "card_render.h"
#include "card_server_query.h"
#include "user_errors.h"

#include "DrawPicMessage.h"
#include "graphics/loaded_faces.h"
#include "codec/errors.h"
#include "codec/image_file.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <microhttpd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef VELLORA_VERSION
// The version is hashed into each card's ETag by cardTag, so a build with another version gives
// other tags and clients fetch their cards again.
#define VELLORA_VERSION "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// How long SIGTERM waits for the running requests before it stops anyway.
constexpr auto kDrainLimit = std::chrono::seconds(30);
// How long SIGTERM then waits for open connections with no request running.
constexpr auto kIdleGrace = std::chrono::seconds(1);

// The form in which the shown time enters the ETag. It stops at the second, as does the time that
// drawCard takes from the clock.
constexpr char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";

// --- Small helpers ------------------------------------------------------------

// A file descriptor closed when it goes.
class Descriptor {
public:
    // Holds no descriptor: -1 marks an empty one, which the destructor leaves alone.
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The source is left at -1, so that only one of the two objects closes the descriptor.
    // Declaring the moves also rules out copies, which would close it twice.
    Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        // Swapping hands the old descriptor to the other object. With a temporary on the right, as
        // in run() and openAvatar(), it is closed at the end of that statement.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

std::string hex(QByteArrayView bytes)
{
    return QByteArray(bytes.data(), bytes.size()).toHex().toStdString();
}

// What identifies the content of a file without reading it: the same
// device, inode, size and change times mean the same bytes.
std::string fileIdentity(const struct stat &info)
{
    // Three 64-bit hex numbers, two times of up to 20 characters with 9 digits of nanoseconds, and
    // the separators come to 117 characters, so nothing is cut off.
    char text[160];
    std::snprintf(text, sizeof text, "file:%llx:%llx:%llx:%lld.%09ld:%lld.%09ld",
                  static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino),
                  static_cast<unsigned long long>(info.st_size),
                  static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                  static_cast<long long>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec);
    return text;
}

// The search goes on behind the text just put in, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Collects the bytes an encoder produces in a string owned by the caller, which must outlive the
// sink.
class StringSink : public platform::ByteSink {
public:
    explicit StringSink(std::string &out) : out_(out) {}
    void write(const char *data, std::size_t size) override { out_.append(data, size); }

private:
    std::string &out_;
};

// --- Metrics -----------------------------------------------------------------

constexpr double kLatencyBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// The number of bounded buckets, 14. The arrays and loops use one more, index 14, for requests
// slower than the last bound.
constexpr std::size_t kBucketCount = std::size(kLatencyBuckets);

// Counters that any thread may raise without a lock. They are independent of each other, hence the
// relaxed order; a reading taken during traffic may catch one request in some counters and not yet
// in others.
class Metrics {
public:
    void record(int status, double seconds)
    {
        // A status outside 100 to 599 has no slot and is left out of the count by status, though
        // its duration is still recorded below.
        if (status >= 100 && status < int(byStatus_.size()))
            byStatus_[std::size_t(status)].fetch_add(1, std::memory_order_relaxed);
        std::size_t bucket = 0;
        // Bounds are inclusive, as Prometheus's "le" demands. A request of 0.003 s passes 0.0005,
        // 0.001 and 0.0025 and stops at 0.005, index 3; one of 12 s passes all bounds and lands in
        // the last bucket.
        while (bucket < kBucketCount && seconds > kLatencyBuckets[bucket])
            ++bucket;
        buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
        nanoseconds_.fetch_add(std::uint64_t(seconds * 1e9), std::memory_order_relaxed);
    }

    std::atomic<long> cardsInProgress{0};
    std::atomic<long> cardsWaiting{0};

    // The figures in Prometheus's text format.
    std::string text() const
    {
        std::string out;
        // Has to hold the longest piece formatted at once, the two gauges with their HELP and TYPE
        // lines, which take a little over 300 characters. Longer pieces would be cut short by
        // snprintf.
        char line[400];
        out += "# HELP vellora_card_requests_total Requests answered, by HTTP status.\n"
               "# TYPE vellora_card_requests_total counter\n";
        for (std::size_t status = 100; status < byStatus_.size(); ++status) {
            const std::uint64_t count = byStatus_[status].load(std::memory_order_relaxed);
            // Statuses that never occurred are left out, except 200, so that the metric has at
            // least one series from the start.
            if (count == 0 && status != 200)
                continue;
            std::snprintf(line, sizeof line, "vellora_card_requests_total{status=\"%zu\"} %llu\n",
                          status, static_cast<unsigned long long>(count));
            out += line;
        }
        out += "# HELP vellora_card_request_duration_seconds Time from a request's headers to "
               "its answer.\n"
               "# TYPE vellora_card_request_duration_seconds histogram\n";
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i <= kBucketCount; ++i) {
            // Each bucket stores only its own requests, but the format wants every bucket to
            // include the faster ones. Stored counts of 2, 0, 3 are therefore printed as 2, 2, 5.
            cumulative += buckets_[i].load(std::memory_order_relaxed);
            if (i < kBucketCount)
                std::snprintf(line, sizeof line,
                              "vellora_card_request_duration_seconds_bucket{le=\"%g\"} %llu\n",
                              kLatencyBuckets[i], static_cast<unsigned long long>(cumulative));
            else
                std::snprintf(line, sizeof line,
                              "vellora_card_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n",
                              static_cast<unsigned long long>(cumulative));
            out += line;
        }
        // The count is the running total of the buckets just read, not a counter of its own, so it
        // agrees with the "+Inf" line even while other threads record.
        std::snprintf(line, sizeof line,
                      "vellora_card_request_duration_seconds_sum %.9f\n"
                      "vellora_card_request_duration_seconds_count %llu\n",
                      double(nanoseconds_.load(std::memory_order_relaxed)) / 1e9,
                      static_cast<unsigned long long>(cumulative));
        out += line;
        std::snprintf(line, sizeof line,
                      "# HELP vellora_card_cards_in_progress Cards being drawn now.\n"
                      "# TYPE vellora_card_cards_in_progress gauge\n"
                      "vellora_card_cards_in_progress %ld\n"
                      "# HELP vellora_card_cards_waiting Cards waiting for a worker.\n"
                      "# TYPE vellora_card_cards_waiting gauge\n"
                      "vellora_card_cards_waiting %ld\n",
                      cardsInProgress.load(std::memory_order_relaxed),
                      cardsWaiting.load(std::memory_order_relaxed));
        out += line;
        return out;
    }

private:
    // Indexed by the status itself; the first 100 slots stay unused.
    std::array<std::atomic<std::uint64_t>, 600> byStatus_{};
    std::array<std::atomic<std::uint64_t>, kBucketCount + 1> buckets_{};
    std::atomic<std::uint64_t> nanoseconds_{0};
};

// --- One request ---------------------------------------------------------------

// An answer ready to be queued.
struct Answer {
    // 0 is no HTTP status: pageAnswer uses it to say that the request is for a card and has to be
    // drawn.
    int status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
};

// The state of one request across the library's repeated calls. onRequest creates it and
// onCompleted deletes it. While its connection is suspended the worker holding the job is the one
// that uses it, which is why it carries no lock.
struct Request {
    Clock::time_point start = Clock::now();
    std::string method;
    std::string path;
    std::string body;
    bool started = false;  // the first call, before any of a body, is past
    std::uint64_t discarded = 0;  // bytes of a body found too large, dropped
    // What a card is drawn from, copied off the connection for a worker.
    std::vector<std::pair<std::string, std::optional<std::string>>> parameters;
    std::optional<std::string> ifNoneMatch;
    // Queued for a worker (the connection suspended meanwhile), then drawn.
    bool queued = false;
    bool drawn = false;
    std::optional<Answer> ready;  // the worker's answer; none if memory ran out
    // What was answered, for the log and the figures.
    bool answered = false;
    // Stays 0 when the connection ends before an answer was queued; the request is then logged as
    // dropped and left out of the metrics.
    int status = 0;
    std::size_t bytes = 0;
};

// A one-line plain text answer, used for errors and for the health page. It must not be cached,
// since the same request may succeed a moment later.
Answer textAnswer(int status, const std::string &reason)
{
    Answer answer;
    answer.status = status;
    answer.body = oneLine(reason) + '\n';
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

// The avatar of one card: the file the engine reads, what identifies its
// content, and the name its errors are told by.
struct Avatar {
    std::string path;
    std::string identity;
    std::string shownName;
    bool serversOwn = false;  // the default avatar: its faults are the server's
    // Keeps the file open while the card is drawn, because path leads through this descriptor's
    // number. For the default avatar it stays empty and path is the file's own name.
    Descriptor fd;
};

// One open connection, watched so that a client sending its request too
// slowly is dropped: the library's own timeout closes a silent connection
// only, not one that sends a byte now and then.
struct Watched {
    // A duplicate of the connection's socket, the watch's own, so that it
    // stays this socket until the connection is gone.
    Descriptor fd;
    // When the connection began waiting for a request's head: its opening,
    // then the end of each answer.
    std::atomic<Clock::rep> waitingSince{0};
    // Set while a request is being handled. The watch then leaves the connection alone, so neither
    // a long upload nor a long wait in the queue is counted as a slow head.
    std::atomic<bool> inRequest{false};
    bool cut = false;  // under the watch's lock
};

// The threads share this object. Connection threads run the static callbacks and handle(), workers
// run work(), the watcher runs watch(), and the main thread runs run(). Where both sides need it,
// access goes through one of the two mutexes or an atomic; no code here holds both mutexes at
// once.
class Server {
public:
    // Only a reference is kept, so the settings must outlive the server and stay unchanged while
    // its threads run.
    explicit Server(const ServerSettings &settings) : settings_(settings) {}

    int run();

private:
    static MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *url,
                                const char *method, const char *version, const char *uploadData,
                                std::size_t *uploadDataSize, void **state);
    static void onCompleted(void *cls, MHD_Connection *connection, void **state,
                            MHD_RequestTerminationCode code);
    static std::size_t keepEscapes(void *cls, MHD_Connection *connection, char *text);
    static void onConnection(void *cls, MHD_Connection *connection, void **socketState,
                             MHD_ConnectionNotificationCode code);
    static Watched *watchedOf(MHD_Connection *connection);
    void watch();
    static void logLibrary(void *cls, const char *format, va_list args);

    MHD_Result handle(MHD_Connection *connection, Request &request, const char *uploadData,
                      std::size_t *uploadDataSize);
    MHD_Result answerOrQueue(MHD_Connection *connection, Request &request);
    Answer pageAnswer(const Request &request) const;
    Answer drawnAnswer(Request &request);
    Answer drawCard(Request &request);
    void work();
    Avatar openAvatar(const CardQuery &query, Request &request) const;
    MHD_Result queue(MHD_Connection *connection, Request &request, const Answer &answer);
    Answer bodyTooLarge() const
    {
        return textAnswer(MHD_HTTP_CONTENT_TOO_LARGE, "The body is larger than this server's " +
                                                          std::to_string(settings_.serve.maxBody) +
                                                          " bytes");
    }
    void log(MHD_Connection *connection, const Request &request, double seconds) const;

    const ServerSettings &settings_;
    // The avatars folder, opened once in run(). An empty descriptor means that no folder was
    // configured, and openAvatar then refuses requests that name an avatar.
    Descriptor avatars_;
    Metrics metrics_;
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

void Server::onConnection(void *cls, MHD_Connection *connection, void **socketState,
                          MHD_ConnectionNotificationCode code)
{
    auto &server = *static_cast<Server *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        Watched *watched = new (std::nothrow) Watched;
        // Without memory or socket details the connection is served all the same, just unwatched:
        // its socket context is not set, and users of watchedOf() check for null.
        if (watched == nullptr || info == nullptr) {
            delete watched;
            return;
        }
        // A duplicate, because the library closes its own descriptor and the system may give that
        // number to another connection. The watch would then shut down the wrong socket.
        watched->fd = Descriptor(::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0));
        watched->waitingSince.store(Clock::now().time_since_epoch().count());
        try {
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
            // Taken out before it is deleted: watch() walks the set under the same lock, so it
            // never meets a pointer to a freed object.
            std::lock_guard lock(server.watchMutex_);
            server.watched_.erase(watched);
        }
        delete watched;
        *socketState = nullptr;
    }
}

Watched *Server::watchedOf(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Watched *>(info->socket_context) : nullptr;
}

// Cuts every connection that has waited longer than the timeout for the
// head of its request: shutting the socket down makes the library's next
// read end, and it closes the connection as it would any other.
void Server::watch()
{
    // The same --timeout value that run() gives the library for silent connections, here applied
    // to the whole wait for a head.
    const auto limit = std::chrono::seconds(settings_.serve.timeout);
    std::unique_lock lock(watchMutex_);
    // The lock is released while waiting and held during the pass over the set. A connection is
    // looked at about every 200 ms, so it may be cut that much later than its limit. stopWatch_
    // ends the wait at once.
    while (!watchStop_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopWatch_; })) {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        const Clock::rep most = std::chrono::duration_cast<Clock::duration>(limit).count();
        for (Watched *watched : watched_) {
            if (!watched->cut && !watched->inRequest.load() &&
                now - watched->waitingSince.load() > most) {
                ::shutdown(watched->fd.get(), SHUT_RDWR);
                // The connection stays in the set until the library reports it closed; the flag
                // keeps later passes from shutting it down again.
                watched->cut = true;
            }
        }
    }
}

// The query as it came: the library is told to leave escapes alone, so that
// a "%00" reaches the parser as three characters and every value is decoded
// by one routine.
std::size_t Server::keepEscapes(void *, MHD_Connection *, char *text) { return std::strlen(text); }

void Server::logLibrary(void *, const char *format, va_list args)
{
    // Longer messages are cut to 511 characters. Trailing line breaks are stripped before oneLine,
    // as the line below brings its own.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.remove_suffix(1);
    const std::string line = oneLine(message);
    std::fputs(("vellora-card: http: " + line + '\n').c_str(), userErrors());
}

// Called several times for one request: once after its head, then for each piece of the body, then
// once with no data left, and again after a worker has resumed the connection. No exception may
// leave it, since its caller is a C library.
MHD_Result Server::onRequest(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *, const char *uploadData,
                             std::size_t *uploadDataSize, void **state)
{
    auto &server = *static_cast<Server *>(cls);
    try {
        // The state pointer is null on the first call only. Until release() the unique_ptr owns
        // the request, so a failed copy of the method or path frees it and leaves inFlight_
        // untouched; onCompleted then finds no state and does not count down either.
        if (*state == nullptr) {
            auto request = std::make_unique<Request>();
            request->method = method;
            request->path = url;
            *state = request.release();
            server.inFlight_.fetch_add(1);
            if (Watched *watched = watchedOf(connection))
                watched->inRequest.store(true);
        }
        return server.handle(connection, *static_cast<Request *>(*state), uploadData,
                             uploadDataSize);
    } catch (...) {
        // Memory ran out making the request's state or its answer; a fixed
        // answer needs none.
        static const char kBusy[] = "Out of system resources\n";
        // The text is static and marked persistent, so the library uses it in place without a
        // copy. The size leaves out the closing NUL.
        MHD_Response *response =
            MHD_create_response_from_buffer(sizeof kBusy - 1, const_cast<char *>(kBusy),
                                            MHD_RESPMEM_PERSISTENT);
        if (response == nullptr)
            return MHD_NO;
        // Noted for the log and the metrics, because queue(), which normally records the status,
        // was not completed.
        if (*state != nullptr)
            static_cast<Request *>(*state)->status = MHD_HTTP_SERVICE_UNAVAILABLE;
        const MHD_Result queued =
            MHD_queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, response);
        MHD_destroy_response(response);
        return queued;
    }
}

// Called by the library once a request is over, whether it was answered or broken off. It takes
// back ownership of the Request that onRequest released and frees it on return.
void Server::onCompleted(void *cls, MHD_Connection *connection, void **state,
                         MHD_RequestTerminationCode)
{
    auto &server = *static_cast<Server *>(cls);
    std::unique_ptr<Request> request(static_cast<Request *>(*state));
    *state = nullptr;
    if (!request)
        return;
    const double seconds = std::chrono::duration<double>(Clock::now() - request->start).count();
    if (request->status != 0)
        server.metrics_.record(request->status, seconds);
    server.log(connection, *request, seconds);
    if (Watched *watched = watchedOf(connection)) {
        // The new start time is stored before inRequest is cleared. The watch reads them the other
        // way round; in the opposite order it could see an idle connection with the old time and
        // cut it right after a long request.
        watched->waitingSince.store(Clock::now().time_since_epoch().count());
        watched->inRequest.store(false);
    }
    // Counted down last, so that when run() sees 0 the log line has been written and the figures
    // are complete.
    server.inFlight_.fetch_sub(1);
}

void Server::log(MHD_Connection *connection, const Request &request, double seconds) const
{
    // Shown as "-" when the library gives no address or one that is neither IPv4 nor IPv6.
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
    char figures[96];
    if (request.status != 0)
        std::snprintf(figures, sizeof figures, "%d %zu %.3f ms", request.status, request.bytes,
                      seconds * 1000);
    else
        std::snprintf(figures, sizeof figures, "dropped %.3f ms", seconds * 1000);
    // The method and path as the client sent them, escapes kept; one
    // write, so that lines of several threads never mix.
    const std::string line = std::string(address) + " \"" + oneLine(request.method) + ' ' +
                             oneLine(request.path) + "\" " + figures + '\n';
    std::fputs(line.c_str(), userErrors());
}

// Hands an answer to the library and notes it in the request. The body is copied, so the answer
// may be a local variable of the caller. Throws std::bad_alloc when no response can be made;
// onRequest turns that into its fixed answer.
MHD_Result Server::queue(MHD_Connection *connection, Request &request, const Answer &answer)
{
    MHD_Response *response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char *>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        throw std::bad_alloc();
    // A 304 carries no body, so it gets no content type, and its size is logged as 0.
    if (answer.status != MHD_HTTP_NOT_MODIFIED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                answer.contentType.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (draining_.load())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    // From here on handle() ignores further calls for this request, such as those bringing the
    // rest of a refused body.
    request.answered = true;
    request.status = answer.status;
    request.bytes = answer.status == MHD_HTTP_NOT_MODIFIED ? 0 : answer.body.size();
    const MHD_Result queued = MHD_queue_response(connection, unsigned(answer.status), response);
    // Gives up this function's reference only; a queued response is kept by the library until it
    // has been sent.
    MHD_destroy_response(response);
    return queued;
}

// Takes a request through its stages: first call, pieces of the body, end of the body. Setting
// *uploadDataSize to 0 tells the library that a piece has been consumed. Returning MHD_NO closes
// the connection without an answer.
MHD_Result Server::handle(MHD_Connection *connection, Request &request, const char *uploadData,
                          std::size_t *uploadDataSize)
{
    if (request.answered) {
        // An answer queued before the body was read (413): the library
        // drops the body and closes the connection.
        *uploadDataSize = 0;
        return MHD_YES;
    }
    const bool post = request.method == MHD_HTTP_METHOD_POST;
    if (!request.started) {
        // The first call, before any body: an answer queued now would close
        // the connection, so it waits for the next call, unless a body
        // announced as too large is refused before it is read.
        request.started = true;
        const char *length =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (post && length != nullptr) {
            errno = 0;
            // Text that does not start with a number gives 0 and passes; the size check on the
            // pieces below still limits the body. A body of exactly maxBody bytes is accepted, one
            // byte more is refused.
            const unsigned long long bytes = std::strtoull(length, nullptr, 10);
            if (errno == ERANGE || bytes > settings_.serve.maxBody)
                return queue(connection, request, bodyTooLarge());
        }
        return MHD_YES;
    }
    if (*uploadDataSize > 0) {
        const std::size_t size = *uploadDataSize;
        *uploadDataSize = 0;
        // The body of a request other than POST is not read.
        if (!post)
            return MHD_YES;
        // A body of unannounced length (chunked) found too large part way
        // is dropped as it comes, and refused once it ends; the answer can
        // only be queued then. One that goes on and on is cut off.
        if (request.discarded > 0 || request.body.size() + size > settings_.serve.maxBody) {
            // The part collected so far is given back at once, as the answer will be a refusal
            // anyway. A nonzero discarded then sends each later piece down this same branch.
            request.body.clear();
            request.body.shrink_to_fit();
            request.discarded += size;
            // Dividing instead of multiplying the limit avoids an overflow for a huge --max-body.
            // With the default of 8388608 bytes, the connection is dropped once 33554436 bytes
            // have been discarded.
            return request.discarded / 4 > settings_.serve.maxBody ? MHD_NO : MHD_YES;
        }
        request.body.append(uploadData, size);
        return MHD_YES;
    }
    if (request.discarded > 0)
        return queue(connection, request, bodyTooLarge());
    return answerOrQueue(connection, request);
}

// Reached when the whole request has been read, and again after the worker has resumed the
// connection. The drawn and queued flags tell these visits apart, so a card is queued once.
MHD_Result Server::answerOrQueue(MHD_Connection *connection, Request &request)
{
    if (request.drawn) {
        // The worker could not even build an error answer. The exception leads to the fixed answer
        // in onRequest, which needs no memory of this program.
        if (!request.ready)
            throw std::bad_alloc();
        return queue(connection, request, *request.ready);
    }
    if (request.queued)
        return MHD_YES;  // called again before the worker resumed it
    Answer answer = pageAnswer(request);
    if (answer.status != 0)
        return queue(connection, request, answer);
    // A card: its parameters copied off the connection, then drawn by a
    // worker while the connection waits suspended.
    MHD_get_connection_values_n(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void *cls, MHD_ValueKind, const char *key, std::size_t keySize, const char *value,
           std::size_t valueSize) -> MHD_Result {
            // A parameter without "=" arrives with a null value and is kept as "no value",
            // distinct from an empty one: "fit" gives nullopt, "fit=" an empty string.
            auto &list = *static_cast<Request *>(cls);
            list.parameters.emplace_back(std::string(key, keySize), std::nullopt);
            if (value != nullptr)
                list.parameters.back().second = std::string(value, valueSize);
            return MHD_YES;
        },
        &request);
    if (const char *tags = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_IF_NONE_MATCH))
        request.ifNoneMatch = tags;
    {
        // One lock covers the check, the suspension and the push. Two threads cannot both take the
        // last place, and no worker can take the job and resume the connection before it has been
        // suspended.
        std::lock_guard lock(queueMutex_);
        if (jobs_.size() >= settings_.serve.maxQueue) {
            Answer busy = textAnswer(MHD_HTTP_SERVICE_UNAVAILABLE,
                                     "The server is busy: " +
                                         std::to_string(settings_.serve.maxQueue) +
                                         " cards are waiting; try again");
            // Asks the client to try again after one second.
            busy.headers.emplace_back("Retry-After", "1");
            return queue(connection, request, busy);
        }
        request.queued = true;
        MHD_suspend_connection(connection);
        jobs_.push_back(Job{connection, &request});
        metrics_.cardsWaiting.store(long(jobs_.size()));
    }
    jobAdded_.notify_one();
    return MHD_YES;
}

// The loop of one worker thread. The lock is held only to take a job, so cards are drawn in
// parallel.
void Server::work()
{
    for (;;) {
        Job job{};
        {
            std::unique_lock lock(queueMutex_);
            jobAdded_.wait(lock, [this] { return stopWorkers_ || !jobs_.empty(); });
            // After the wait an empty queue can only mean that stopWorkers_ is set. While jobs
            // remain they are still taken, so that none of their connections stays suspended.
            if (jobs_.empty())
                return;
            job = jobs_.front();
            jobs_.pop_front();
            metrics_.cardsWaiting.store(long(jobs_.size()));
        }
        Request &request = *job.request;
        try {
            request.ready = refuseQueued_.load()
                                ? textAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "The server is stopping")
                                : drawnAnswer(request);
        } catch (...) {
            // Memory ran out even for the answer: the connection's thread
            // answers with a fixed one.
            request.ready.reset();
        }
        // Set before the resume, because the connection's thread may come back into answerOrQueue
        // at once. After the resume the worker must not touch the request again: onCompleted may
        // already have deleted it.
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
    if (!card && path != "/healthz" && path != "/metrics")
        return textAnswer(MHD_HTTP_NOT_FOUND, "No such page; cards are at /card.png and /card.bmp");
    // POST is allowed for cards alone, since only a card can use the body, as its avatar. The
    // Allow header lists what the page takes.
    if (!readOnly && !(card && method == MHD_HTTP_METHOD_POST)) {
        Answer refused = textAnswer(MHD_HTTP_METHOD_NOT_ALLOWED,
                                    "Method " + method + " is not allowed here");
        refused.headers.emplace_back("Allow", card ? "GET, HEAD, POST" : "GET, HEAD");
        return refused;
    }
    if (path == "/healthz") {
        if (draining_.load())
            return textAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "stopping");
        return textAnswer(MHD_HTTP_OK, "ok");
    }
    if (path == "/metrics") {
        // Takes textAnswer's no-store header; its body and content type are replaced. The text is
        // built on the connection's thread, so the figures can be read even when every worker is
        // busy.
        Answer figures = textAnswer(MHD_HTTP_OK, "");
        figures.body = metrics_.text();
        figures.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return figures;
    }
    Answer draw;
    draw.status = 0;
    return draw;
}

// Turns the failures of drawCard into answers. After running out of memory the thread's loaded
// faces are dropped, as some may be incomplete and would affect its next cards. Exceptions of
// other types go on to work().
Answer Server::drawnAnswer(Request &request)
{
    try {
        return drawCard(request);
    } catch (const RequestError &e) {
        return textAnswer(e.status(), e.what());
    } catch (const std::bad_alloc &) {
        platform::forgetLoadedFaces();
        return textAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, platform::outOfResources().what());
    }
}

// Opens the file at `name` in the folder `folder` for reading, never
// leaving the folder: no "..", no absolute link, no link whose target lies
// outside; on a kernel without openat2, no link at all.
int openBeneath(int folder, const std::string &name)
{
    open_how how{};
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; openAvatar then
    // rejects whatever is not a regular file.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        fd = ::openat(folder, name.c_str(),
                      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    return int(fd);
}

// Finds the avatar's source: the body of a POST, a file in the avatars folder, or the default. For
// the first two the path goes through an open descriptor, so the caller must keep the Avatar until
// the card is drawn.
Avatar Server::openAvatar(const CardQuery &query, Request &request) const
{
    Avatar avatar;
    if (request.method == MHD_HTTP_METHOD_POST) {
        if (query.avatarName)
            throw RequestError(400, "The avatar is the body or \"avatar\", not both");
        // The body as a file in memory, read by the picture reader as any
        // avatar file is, with all its checks.
        avatar.fd = Descriptor(::memfd_create("vellora-avatar", MFD_CLOEXEC));
        if (avatar.fd.get() < 0)
            throw std::bad_alloc();
        // A write may take only part of the data or be interrupted by a signal, so it goes on from
        // what was written. An empty body skips the loop and leaves an empty file, which the
        // picture reader has to judge.
        for (std::size_t done = 0; done < request.body.size();) {
            const ssize_t wrote =
                ::write(avatar.fd.get(), request.body.data() + done, request.body.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                throw std::bad_alloc();
            done += std::size_t(wrote);
        }
        // The body has no file times to go by, so its content is hashed: the same picture posted
        // twice gives the same ETag.
        avatar.identity = "body:" + hex(QCryptographicHash::hash(
                                        QByteArrayView(request.body.data(),
                                                       qsizetype(request.body.size())),
                                        QCryptographicHash::Sha256));
        // The picture now lives in the memory file; freeing the string avoids holding it twice
        // while the card is drawn.
        request.body.clear();
        request.body.shrink_to_fit();
        // Opening this path gives the reader a position of its own at the start of the file,
        // although the descriptor here stands at its end after the writes.
        avatar.path = "/proc/self/fd/" + std::to_string(avatar.fd.get());
        avatar.shownName = "the posted picture";
        return avatar;
    }
    if (query.avatarName) {
        const std::string &name = *query.avatarName;
        if (avatars_.get() < 0)
            throw RequestError(400, "\"avatar\" needs the server's --avatars folder, which "
                                    "this server has not");
        avatar.fd = Descriptor(openBeneath(avatars_.get(), name));
        const std::string shown = "avatar \"" + name + "\"";
        if (avatar.fd.get() < 0) {
            const int error = errno;
            if (error == ENOENT)
                throw RequestError(400, "No " + shown + " in the avatars folder");
            // openat2 reports EXDEV for a path that would leave the folder. ELOOP stands for a
            // link that may not be followed.
            if (error == EXDEV || error == ELOOP)
                throw RequestError(400, "The " + shown + " leads out of the avatars folder");
            throw RequestError(400, "The " + shown + " cannot be opened: " +
                                        platform::systemReason(error));
        }
        struct stat info {};
        if (::fstat(avatar.fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            throw RequestError(400, "The " + shown + " is not a file");
        avatar.identity = fileIdentity(info);
        // Reading through the descriptor means reading the very file whose identity was just
        // taken, even if another file gets that name in the meantime.
        avatar.path = "/proc/self/fd/" + std::to_string(avatar.fd.get());
        avatar.shownName = shown;
        return avatar;
    }
    // The defaults must name an avatar, since the value is used without a check. If the file
    // cannot be examined, the identity is "missing" and the error comes when the picture is read.
    avatar.path = *settings_.defaults.avatar;
    avatar.serversOwn = true;
    struct stat info {};
    avatar.identity = ::stat(avatar.path.c_str(), &info) == 0 ? fileIdentity(info) : "missing";
    return avatar;
}

// The ETag of a card: its options as drawn, its avatar's identity and the
// program's version.
std::string cardTag(const CardOptions &options, const QDateTime &shown, bool png,
                    const std::string &avatarIdentity)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Each field is preceded by its length, so that neighbouring fields cannot run together: "ab",
    // "c" is hashed as "2:ab1:c" and "a", "bc" as "1:a2:bc".
    const auto add = [&](std::string_view field) {
        const std::string length = std::to_string(field.size()) + ':';
        hash.addData(QByteArrayView(length.data(), qsizetype(length.size())));
        hash.addData(QByteArrayView(field.data(), qsizetype(field.size())));
    };
    add(VELLORA_VERSION);
    add(png ? "png" : "bmp");
    add(options.width);
    add(options.height);
    add(options.autoFit ? "fit" : "no-fit");
    add(options.nickName);
    add(options.signature);
    // A default text file is covered too, as runServer has already replaced it by its text.
    add(options.text);
    add(options.fontName);
    add(shown.toString(QString::fromLatin1(kTimeFormat)).toStdString());
    add(std::to_string(options.scale));
    add(avatarIdentity);
    // The first 16 bytes of the hash give 32 hex digits; the quotes are part of an ETag's syntax.
    return '"' + hex(hash.result().left(16)) + '"';
}

// Whether an If-None-Match header's list holds `tag` (weakly compared).
bool tagListed(std::string_view list, std::string_view tag)
{
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Splitting at commas cannot cut one of our own tags, which hold only hex digits and
        // quotes. With the list W/"a", "b" the items compared are "a" and "b"; without a comma the
        // whole rest is the last item.
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.starts_with("W/"))
            item.remove_prefix(2);
        if (item == "*" || item == tag)
            return true;
    }
    return false;
}

// Draws the card of one request on a worker thread, or finds that the client already has it.
// Failures the client should hear about leave as RequestError, which drawnAnswer turns into an
// answer.
Answer Server::drawCard(Request &request)
{
    const bool png = request.path == "/card.png";
    std::vector<QueryParameter> parameters;
    for (const auto &[key, value] : request.parameters)
        parameters.push_back({key, value ? std::optional<std::string_view>(*value) : std::nullopt});
    CardQuery query = parseCardQuery(parameters, settings_.defaults);
    CardOptions &options = query.options;
    // The time of the request, to the second the card shows.
    const QDateTime shown = options.shownTime.value_or(
        QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch()));
    const bool timeGiven = options.shownTime.has_value();
    // Fixed once, so that the ETag and the drawn card show the same second even if the clock moves
    // on in between.
    options.shownTime = shown;

    Avatar avatar = openAvatar(query, request);
    options.avatar = avatar.path;

    const std::string tag = cardTag(options, shown, png, avatar.identity);
    const std::string cacheControl =
        timeGiven ? "public, max-age=31536000, immutable" : "public, max-age=60";
    // Compared before anything is drawn, so an unchanged card costs only the parsing of its query
    // and the look at its avatar.
    if (request.ifNoneMatch && tagListed(*request.ifNoneMatch, tag)) {
        Answer unchanged;
        unchanged.status = MHD_HTTP_NOT_MODIFIED;
        unchanged.headers = {{"ETag", tag}, {"Cache-Control", cacheControl}};
        return unchanged;
    }

    Answer answer;
    answer.contentType = png ? "image/png" : "image/bmp";
    answer.headers = {{"ETag", tag}, {"Cache-Control", cacheControl}};
    metrics_.cardsInProgress.fetch_add(1);
    // Counts down on every way out of the function, exceptions included; otherwise the gauge would
    // creep up with each failed card.
    struct Done {
        std::atomic<long> &count;
        ~Done() { count.fetch_sub(1); }
    } done{metrics_.cardsInProgress};
    try {
        const TPicMSG msg = describeCard(cardFields(options));
        // The size is worked out first, so that an empty or too large card is refused before
        // memory is taken for its pixels.
        const QSize size = PicMessageSize(msg, options.autoFit, options.scale);
        if (size.width() <= 0 || size.height() <= 0)
            throw RequestError(400, "The card is empty (" + std::to_string(size.width()) + " x " +
                                        std::to_string(size.height()) + " pixels)");
        // Widened before multiplying: 65536 x 65536 does not fit into 32 bits. With the default
        // limit of 4194304 pixels a card of 2048 x 2048 is still drawn, one of 2049 x 2048 is not.
        const std::uint64_t pixels = std::uint64_t(size.width()) * std::uint64_t(size.height());
        if (pixels > settings_.serve.maxPixels)
            throw RequestError(422, "The card would be " + std::to_string(size.width()) + " x " +
                                        std::to_string(size.height()) +
                                        " pixels, more than this server's " +
                                        std::to_string(settings_.serve.maxPixels));
        const platform::Bitmap card = BuildPicMessage(msg, options.autoFit, shown, options.scale);
        const platform::FileContent content = platform::imageFileContent(
            card.image(), png ? platform::ImageFileFormat::Png : platform::ImageFileFormat::Bmp);
        // The size is only a hint that saves the string from growing in steps; content without a
        // known size is collected all the same.
        if (content.size)
            answer.body.reserve(std::size_t(*content.size));
        StringSink sink(answer.body);
        content.produce(sink);
    } catch (const platform::Error &e) {
        using Kind = platform::Error::Kind;
        // The engine names the file it was given, such as /proc/self/fd/12, which means nothing to
        // the client. It is replaced by the name the client used; the default avatar keeps its
        // real path.
        const std::string reason = avatar.serversOwn
                                       ? std::string(e.what())
                                       : replaceAll(e.what(), avatar.path, avatar.shownName);
        switch (e.kind()) {
        case Kind::OutOfResources:
            // Faces that failed for want of memory would stay with this
            // worker's fonts and spoil its next cards.
            platform::forgetLoadedFaces();
            throw RequestError(503, reason);
        case Kind::OpenFailed:
        case Kind::ReadFailed:
        case Kind::InvalidImage:
            // The same failure is the server's fault (500) for its own default avatar and the
            // client's (400) for one that the client chose or posted.
            if (avatar.serversOwn)
                throw RequestError(500, reason);
            throw RequestError(400, reason);
        case Kind::InvalidInteger:
        case Kind::Other: throw RequestError(400, reason);
        case Kind::CreateFailed:
        case Kind::WriteFailed: throw RequestError(500, reason);
        }
        throw RequestError(500, reason);
    }
    return answer;
}

// --- Starting and stopping -------------------------------------------------------

// The socket address `listen` names ("PORT", "HOST:PORT", "[IPv6]:PORT"),
// or an error.
std::optional<std::string> listenAddress(const std::string &listen, std::vector<char> &address,
                                         bool &v6)
{
    // A port alone listens on the loopback address, so other machines reach the server only if an
    // address is given.
    std::string host = "127.0.0.1";
    std::string port = listen;
    if (listen.starts_with('[')) {
        // "[::1]:8080" has its "]:" at index 4: the host is the 3 characters from index 1, "::1",
        // and the port starts at index 6, "8080".
        const std::size_t close = listen.find("]:");
        if (close == std::string::npos)
            return "--serve wants [ADDRESS]:PORT for an IPv6 address, not \"" + listen + "\"";
        host = listen.substr(1, close - 1);
        port = listen.substr(close + 2);
    } else if (const std::size_t colon = listen.rfind(':'); colon != std::string::npos) {
        host = listen.substr(0, colon);
        port = listen.substr(colon + 1);
    }
    // Tested from left to right: at most five digits reach stoul, so it can neither throw nor
    // overflow, and 99999 is still caught by the comparison.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
        return "--serve wants a port from 0 to 65535, not \"" + port + "\"";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0)
        return "Cannot listen on \"" + host + "\": " + gai_strerror(error);
    const auto *bytes = reinterpret_cast<const char *>(found->ai_addr);
    // The first address found is used. It is copied because the list it belongs to is freed just
    // below.
    address.assign(bytes, bytes + found->ai_addrlen);
    v6 = found->ai_family == AF_INET6;
    ::freeaddrinfo(found);
    return std::nullopt;
}

// The address as it stands in a URL, with an IPv6 address in brackets. The port comes separately,
// since the one in `address` may be 0, which lets the system choose.
std::string shownAddress(const std::vector<char> &address, unsigned port)
{
    char text[INET6_ADDRSTRLEN] = "?";
    const auto *socketAddress = reinterpret_cast<const sockaddr *>(address.data());
    if (socketAddress->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address.data())->sin6_addr,
                  text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address.data())->sin_addr, text,
              sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

// Room for every connection allowed, a few descriptors for each card's
// avatar and the program's own files.
void raiseFileLimit(std::uint64_t connections)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // Two descriptors for each connection, its socket and the watch's duplicate: 4096 connections
    // ask for 8448.
    const rlim_t wanted = rlim_t(connections * 2 + 256);
    if (limit.rlim_cur >= wanted)
        return;
    // Without privileges the soft limit can be raised only up to the hard one. A failure is not
    // reported; the server then runs with the limit it has.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Runs the server until SIGTERM or SIGINT and gives the program's exit status: 1 if it cannot
// start, 0 after a stop. Everything that can fail is done before the first worker is started, so
// the early returns have no threads to join.
int Server::run()
{
    const auto fail = [](const std::string &reason) {
        std::fputs(("vellora-card: " + oneLine(reason) + '\n').c_str(), userErrors());
        return 1;
    };
    if (settings_.serve.avatars) {
        const std::string &folder = *settings_.serve.avatars;
        avatars_ = Descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (avatars_.get() < 0)
            return fail("Cannot open the avatars folder \"" + platform::shownFileName(folder) +
                        "\". " + platform::systemReason(errno));
    }
    std::vector<char> address;
    bool v6 = false;
    if (const auto error = listenAddress(settings_.serve.listen, address, v6))
        return fail(*error);
    raiseFileLimit(settings_.serve.maxConnections);

    // The signals that stop the server are taken by this thread alone: the
    // library's threads, started below, inherit the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigset_t blocked = stops;
    // A client that goes away while being written to must not end the process; the write fails
    // instead. The library is told of this by MHD_OPTION_SIGPIPE_HANDLED_BY_APP. SIGPIPE is not in
    // `stops`, so it does not wake sigwait.
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // A few threads for the connections; the cards are drawn by workers
    // of their own, taking them from one queue in the order they came.
    const unsigned ioThreads = unsigned(std::clamp(settings_.threads / 4, 1, 4));
    // Suspending connections in answerOrQueue requires MHD_ALLOW_SUSPEND_RESUME, and the IPv6 flag
    // must agree with the family of the address passed below.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                           MHD_ALLOW_SUSPEND_RESUME |
                           MHD_USE_ERROR_LOG | (v6 ? unsigned(MHD_USE_IPv6) : 0u);
    MHD_Daemon *daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Server::onRequest, this,
        MHD_OPTION_EXTERNAL_LOGGER, &Server::logLibrary, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr *>(address.data()),
        MHD_OPTION_THREAD_POOL_SIZE, ioThreads,
        MHD_OPTION_CONNECTION_LIMIT, unsigned(settings_.serve.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(settings_.serve.timeout),
        MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
        MHD_OPTION_NOTIFY_COMPLETED, &Server::onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Server::onConnection, this,
        MHD_OPTION_UNESCAPE_CALLBACK, &Server::keepEscapes, nullptr,
        MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,
        MHD_OPTION_END);
    if (daemon == nullptr)
        return fail("Cannot listen on \"" + settings_.serve.listen +
                    "\": " + platform::systemReason(errno));
    std::vector<std::thread> workers;
    for (int i = 0; i < settings_.threads; ++i)
        workers.emplace_back([this] { work(); });
    std::thread watcher([this] { watch(); });
    // Asks for the port really bound, which differs from the requested one when that was 0.
    const MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    const unsigned port = bound != nullptr ? bound->port : 0;
    std::fprintf(userErrors(), "vellora-card: serving on http://%s/\n",
                 shownAddress(address, port).c_str());
    std::fflush(userErrors());

    int signal = 0;
    while (sigwait(&stops, &signal) != 0) {
    }
    // Set before listening ends, so that answers queued from now on already close their
    // connections.
    draining_.store(true);
    // New connections are no longer accepted while open ones go on. The listening socket now
    // belongs to this function, which closes it at the end.
    const MHD_socket listening = MHD_quiesce_daemon(daemon);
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
        // Each look that finds a request running moves the idle deadline on, so the grace of one
        // second counts from the last activity seen. The outer limit of 30 seconds stays fixed.
        if (inFlight_.load() > 0)
            idleDeadline = Clock::now() + kIdleGrace;
        else if (connections() == 0 || Clock::now() >= idleDeadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Past the limit, cards still waiting are refused so that every
    // suspended connection is answered before the library stops.
    refuseQueued_.store(true);
    // Workers go on emptying the queue, now with refusals. This second wait ends as soon as no
    // request is left, and after 30 more seconds at the latest.
    while (inFlight_.load() > 0 && Clock::now() < deadline + kDrainLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MHD_stop_daemon(daemon);
    {
        std::lock_guard lock(queueMutex_);
        // Set under the lock, so that a worker cannot check the condition, miss the change and
        // then sleep through the notification. The same holds for stopWatch_ below.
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
    if (listening != MHD_INVALID_SOCKET)
        ::close(listening);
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
