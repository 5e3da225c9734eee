#include "card_server_impl.h"

#include <cstdlib>

namespace cardserver {

// --- Answers, bodies and the queue of cards ---------------------------------------

MHD_Result Server::queue(MHD_Connection *connection, Request &request, Answer answer)
{
    if (settings_.serve.cors) {
        answer.headers.emplace_back("Access-Control-Allow-Origin", *settings_.serve.cors);
        answer.headers.emplace_back("Access-Control-Expose-Headers", "ETag");
    }
    MHD_Response *response = httpLibrary().create_response_from_buffer(
        answer.body.size(), const_cast<char *>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        throw std::bad_alloc();
    if (answer.status != MHD_HTTP_NOT_MODIFIED && answer.status != MHD_HTTP_NO_CONTENT)
        httpLibrary().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                answer.contentType.c_str());
    httpLibrary().add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : answer.headers)
        httpLibrary().add_response_header(response, name.c_str(), value.c_str());
    if (draining_.load())
        httpLibrary().add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    request.answered = true;
    request.status = answer.status;
    request.bytes = answer.status == MHD_HTTP_NOT_MODIFIED || request.method == MHD_HTTP_METHOD_HEAD
                        ? 0 : answer.body.size();
    if (Watched *watched = watchedOf(connection))
        watched->answering.store(true);
    const MHD_Result queued = ownAnswer(
        [&] { return MHD_queue_response(connection, unsigned(answer.status), response); });
    httpLibrary().destroy_response(response);
    return queued;
}

// The first call, the head all in and no body yet read: the framing
// checked, and a body that would pass a limit refused before it is read
// (an answer queued now closes the connection after it).
MHD_Result Server::begin(MHD_Connection *connection, Request &request)
{
    request.started = true;
    std::vector<Header> headers;
    httpLibrary().get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void *cls, MHD_ValueKind, const char *key, std::size_t keySize, const char *value,
           std::size_t valueSize) -> MHD_Result {
            static_cast<std::vector<Header> *>(cls)->emplace_back(
                std::string(key, keySize), value != nullptr ? std::string(value, valueSize) : "");
            return MHD_YES;
        },
        &headers);
    if (const char *agent =
            httpLibrary().lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_USER_AGENT))
        request.userAgent = agent;
    if (!settings_.serve.trustProxy.empty())
        request.client = forwardedClient(
            request.client,
            httpLibrary().lookup_connection_value(connection, MHD_HEADER_KIND, "X-Forwarded-For"),
            settings_.serve.trustProxy);
    if (const auto fault = framingFault(headers, request.http11)) {
        Answer refused = textAnswer(fault->first, fault->second);
        refused.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
        return queue(connection, request, refused);
    }
    const bool post = request.method == MHD_HTTP_METHOD_POST;
    Watched *watched = watchedOf(connection);
    const char *length =
        httpLibrary().lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const bool chunked =
        httpLibrary().lookup_connection_value(connection, MHD_HEADER_KIND,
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
    httpLibrary().get_connection_values_n(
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
    if (const char *tags = httpLibrary().lookup_connection_value(connection, MHD_HEADER_KIND,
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
        httpLibrary().suspend_connection(connection);
        jobs_.push_back(Job{connection, &request, Clock::now()});
        metrics_.cardsWaiting.store(long(jobs_.size()));
        // A watching worker locks the queue after it stops watching, so
        // one that stopped before this card came finds it then; a worker
        // is woken only when fewer watch than cards wait.
        if (std::size_t(watching_.load()) >= jobs_.size())
            return MHD_YES;
    }
    jobAdded_.notify_one();
    return MHD_YES;
}

// Watches the queue, without taking its lock, until a card waits or
// kWorkerWatch has passed; the worker then locks it and takes the card or
// sleeps.
void Server::watchQueue()
{
    watching_.fetch_add(1);
    const auto until = Clock::now() + kWorkerWatch;
    while (metrics_.cardsWaiting.load(std::memory_order_relaxed) == 0 && Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    watching_.fetch_sub(1);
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
        watchQueue();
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
        httpLibrary().resume_connection(job.connection);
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
    if (settings_.serve.fonts) {
        const std::string &folder = *settings_.serve.fonts;
        fonts_ = Descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        char *absolute = fonts_.get() >= 0 ? ::realpath(folder.c_str(), nullptr) : nullptr;
        if (absolute == nullptr)
            return fail("Cannot open the fonts folder \"" + platform::shownFileName(folder) +
                        "\". " + platform::systemReason(errno), 1);
        drawer_.setFonts(fonts_.get(), absolute);
        std::free(absolute);
    }
    const ListenResult listening = listenOn(settings_.serve.listen, 1024);
    if (listening.fd < 0)
        return fail(listening.error, listening.badAddress ? 2 : 1);
    raiseFileLimit(settings_.serve.maxConnections);
    page_ = cardMakerPage(PageSettings{settings_.defaults, avatars_.get() >= 0, fonts_.get() >= 0,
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
    MHD_Daemon *daemon = httpLibrary().start_daemon(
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
    const MHD_socket quiesced = httpLibrary().quiesce_daemon(daemon);
    const auto deadline = Clock::now() + kDrainLimit;
    // Requests begun, and connections that may hold one not yet read: each
    // closes after its answer now ("Connection: close").
    const auto connections = [daemon] {
        const MHD_DaemonInfo *info =
            httpLibrary().get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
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
    httpLibrary().stop_daemon(daemon);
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

} // namespace cardserver

int runServer(const ServerSettings &settings)
{
    ServerSettings copy = settings;
    // A body text from a file is read once, for every card.
    try {
        if (copy.defaults.textFile) {
            copy.defaults.text = readTextFile(*copy.defaults.textFile);
            copy.defaults.textFile.reset();
        }
    } catch (const std::exception &e) {
        std::fputs(("vellora-card: " + oneLine(e.what()) + '\n').c_str(), userErrors());
        return 1;
    }
    // The HTTP library is loaded now, for serving alone.
    try {
        httpLibrary();
    } catch (const HttpLibraryError &e) {
        std::fputs(("vellora-card: " + oneLine(e.what()) + '\n').c_str(), userErrors());
        return 1;
    }
    cardserver::Server server(copy);
    return server.run();
}
