// vellora-card --serve, driven as a client on the loopback would drive it:
// the real program in its own process, spoken to over TCP sockets.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The same moment in two spellings: this one for the program's --time, the next for a query
// string, where + stands for the space. The two must stay equal, since cards made from each are
// compared byte for byte.
constexpr char kTime[] = "2026-03-04 05:06:07";
constexpr char kTimeQuery[] = "2026-03-04+05:06:07";

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A default Response, status 0 and not complete, is also what a request that could not be sent
// returns, so a check of the status or of `complete` fails on it.
struct Response {
    int status = 0;
    // parseHead() lowers the names, so look them up in lower case: header("etag"), not
    // header("ETag"). A name sent twice keeps its last value.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool complete = false;  // the whole answer came before the connection closed

    // An absent header and an empty one both give an empty string.
    std::string header(const std::string &name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A TCP connection to the loopback.
class Connection {
public:
    // Does not throw: on failure fd_ is -1 and open() says so. SOCK_CLOEXEC keeps the socket out
    // of the vellora-card processes started later, which would otherwise hold the connection open
    // after it is closed here.
    explicit Connection(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    // The moved-from object gives up its descriptor, so one destructor closes it and not two. A
    // std::vector of connections needs this move, as copying is deleted.
    Connection(Connection &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

    bool open() const { return fd_ >= 0; }

    // One ::send may take just a part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
    // a connection the server has dropped into a false result; without it SIGPIPE would end the
    // whole test program.
    bool send(const std::string &bytes)
    {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t sent =
                ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += std::size_t(sent);
        }
        return true;
    }

    // Whether the server closed the connection within `limit`, reading and
    // dropping whatever it sent first.
    bool closedWithin(std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        char buffer[4096];
        // Polls in slices of 50 ms, so a silent server is noticed at most about one slice past the
        // limit. An orderly close (recv gives 0) and a reset (a negative result) both count as
        // closed.
        while (Clock::now() < end) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 50) > 0) {
                const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
                if (got <= 0)
                    return true;
            }
        }
        return false;
    }

    // Everything the server sends until it closes the connection, or
    // until `limit`; `closed` tells which.
    std::string readToClose(std::chrono::milliseconds limit, bool *closed = nullptr)
    {
        std::string data;
        const auto end = Clock::now() + limit;
        char buffer[65536];
        bool ended = false;
        while (Clock::now() < end) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ended = true;
                break;
            }
            data.append(buffer, std::size_t(got));
        }
        if (closed != nullptr)
            *closed = ended;
        return data;
    }

    // Reads one answer; the body by its Content-Length, or to the close.
    // A HEAD's answer (`headOnly`) ends with its head.
    Response receive(std::chrono::milliseconds limit = 60s, bool headOnly = false)
    {
        Response response;
        std::string data;
        const auto end = Clock::now() + limit;
        std::size_t headerEnd = std::string::npos;
        std::optional<std::size_t> length;
        char buffer[65536];
        // Each pass looks at what has arrived before it waits for more, so an answer that came
        // whole in one read returns at once even if the server keeps the connection open.
        for (;;) {
            if (headerEnd == std::string::npos) {
                headerEnd = data.find("\r\n\r\n");
                if (headerEnd != std::string::npos)
                    parseHead(data.substr(0, headerEnd), response, length);
            }
            // The 4 is the blank line's "\r\n\r\n". With headerEnd at 100 and a Content-Length of
            // 20, the answer is whole at 124 bytes. A 304 carries no body whatever its headers
            // say, so it ends with its head.
            if (headerEnd != std::string::npos &&
                (headOnly || response.status == 304 || (length && data.size() >= headerEnd + 4 + *length))) {
                response.complete = true;
                break;
            }
            // The time left is worked out anew on each pass, so `limit` bounds the whole answer
            // and not each read: a server sending a byte now and then cannot stretch it.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd wait{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0)
                break;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // Without a Content-Length the close marks the end of the body. With one, the
                // check above would have ended the loop had all bytes come, so a close here means
                // the body was cut short.
                response.complete = headerEnd != std::string::npos && !length;
                break;
            }
            data.append(buffer, std::size_t(got));
        }
        // Bytes past the Content-Length are left out; with no length everything after the head is
        // the body. A cut answer still gives the part that came, for use in failure messages.
        if (headerEnd != std::string::npos && !headOnly)
            response.body = data.substr(headerEnd + 4, length.value_or(std::string::npos));
        return response;
    }

private:
    // Takes the head without its closing blank line, so the last line has no '\r' to strip while
    // the others do. `length` stays empty when there is no Content-Length, which tells receive()
    // to read to the close.
    static void parseHead(const std::string &head, Response &response,
                          std::optional<std::size_t> &length)
    {
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        // In "HTTP/1.1 200 OK" the status starts at offset 9, and atoi stops at the space after
        // it. A shorter line leaves the status 0.
        if (line.size() > 12)
            response.status = std::atoi(line.c_str() + 9);
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char &c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            // A value of nothing but spaces finds no other character, and erasing up to npos then
            // leaves it empty.
            value.erase(0, value.find_first_not_of(' '));
            response.headers[name] = value;
        }
        // The count comes first because operator[] would add an empty entry, on which std::stoul
        // throws.
        if (response.headers.count("content-length"))
            length = std::stoul(response.headers["content-length"]);
    }

    int fd_ = -1;
};

// In a forked child: becomes vellora-card with `args`, in UTC.
[[noreturn]] void execCard(std::vector<std::string> args)
{
    // execv takes the program's own name as the first argument. The pointers gathered below point
    // into `args`, so it must not change after this. If execv fails the child exits with 127,
    // which the callers see as its exit status.
    args.insert(args.begin(), VELLORA_CARD_EXE);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::setenv("TZ", "UTC", 1);
    ::execv(VELLORA_CARD_EXE, argv.data());
    ::_exit(127);
}

// A running `vellora-card --serve 127.0.0.1:0 ARGS...`: its port, its
// standard error as it comes, its exit.
class Server {
public:
    // Starts the program and returns once it has printed its address, has ended, or 30 s have
    // passed. In the last two cases port() stays 0, so each test checks the port before it sends
    // anything.
    explicit Server(const std::vector<std::string> &args, rlim_t addressSpace = 0)
    {
        int err[2];
        // The child's copy on standard error made by dup2 does not carry O_CLOEXEC, so that copy
        // alone outlives execv. The parent closes its writing end too; otherwise the reader would
        // never see the end of the pipe when the server exits.
        if (::pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(err[1], STDERR_FILENO);
            // Set in the child before execv, which keeps resource limits: it bounds the server and
            // leaves the test program alone.
            if (addressSpace != 0) {
                const rlimit limit{addressSpace, addressSpace};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            // Port 0 lets the system pick a free port, so servers running side by side do not
            // collide; the real number has to be read from standard error.
            std::vector<std::string> all = {"--serve", "127.0.0.1:0"};
            all.insert(all.end(), args.begin(), args.end());
            execCard(all);
        }
        ::close(err[1]);
        errFd_ = err[0];
        // Reads for as long as the server lives, not just for the port: a pipe nobody empties
        // fills up, and the server would then block on writing its log.
        reader_ = std::thread([this] { readErrors(); });
        const auto end = Clock::now() + 30s;
        while (Clock::now() < end) {
            {
                std::lock_guard lock(mutex_);
                // The text searched for is 28 characters long, so at + 28 is the port's first
                // digit. The lock is let go before the sleep below, so the reader can add to
                // errors_ meanwhile.
                const std::size_t at = errors_.find("serving on http://127.0.0.1:");
                if (at != std::string::npos) {
                    port_ = std::atoi(errors_.c_str() + at + 28);
                    break;
                }
                if (ended_)
                    break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    ~Server()
    {
        // A process already reaped must not be signalled, since its number may belong to another
        // by now. The order from here on matters: the server's end closes the pipe, that ends the
        // reader, and after the join the descriptor can be closed and errors_ read without the
        // lock.
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (reader_.joinable())
            reader_.join();
        if (errFd_ >= 0)
            ::close(errFd_);
        // Built with the sanitizers, the server reports its faults here.
        EXPECT_EQ(errors_.find("ERROR: AddressSanitizer"), std::string::npos) << errors_;
        EXPECT_EQ(errors_.find("runtime error:"), std::string::npos) << errors_;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Returns a copy taken under the lock, as the reader may be adding to the text at the same
    // time.
    std::string errors()
    {
        std::lock_guard lock(mutex_);
        return errors_;
    }

    // The exit status once it ends (-1 for a signal), waiting up to 60 s.
    std::optional<int> wait()
    {
        const auto end = Clock::now() + 60s;
        // waitpid has no time limit, so it is asked every 10 ms without blocking. A child can be
        // reaped once, so the status is kept: later calls return it at once, and the destructor
        // knows not to kill. Empty if the server still runs after the 60 s.
        while (!exitStatus_ && Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            else
                std::this_thread::sleep_for(10ms);
        }
        return exitStatus_;
    }

    // Opens a new connection for each request, so calls from several threads at once do not share
    // one. `extraHeaders` goes in as it stands, so each header in it must end with "\r\n". `body`
    // is meant for POST, the one method given a Content-Length here.
    Response request(const std::string &method, const std::string &target,
                     const std::string &body = {}, const std::string &extraHeaders = {})
    {
        Connection connection(port_);
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           extraHeaders + "Connection: close\r\n";
        if (method == "POST")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        if (!connection.send(text))
            return {};
        // The answer to a HEAD may name the length of a body that never follows; without the flag
        // receive() would wait for it until the connection closed.
        return connection.receive(60s, method == "HEAD");
    }

    Response get(const std::string &target, const std::string &extraHeaders = {})
    {
        return request("GET", target, {}, extraHeaders);
    }

private:
    void readErrors()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(errFd_, buffer, sizeof buffer);
            // A read broken off by a signal is tried again and not taken for the end. The lock is
            // taken after the read, so a quiet server does not hold up errors() or the
            // constructor.
            if (got < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(mutex_);
            if (got <= 0) {
                ended_ = true;
                return;
            }
            errors_.append(buffer, std::size_t(got));
        }
    }

    pid_t pid_ = -1;
    int errFd_ = -1;
    int port_ = 0;
    std::thread reader_;
    // Guards errors_ and ended_, which the reader thread writes. The other fields belong to the
    // thread that owns the Server.
    std::mutex mutex_;
    std::string errors_;
    bool ended_ = false;
    std::optional<int> exitStatus_;
};

// Runs vellora-card for one card into `output`; its exit status.
int renderWithCli(const std::vector<std::string> &args)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        execCard(args);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a fresh folder and starts its own server inside its body, so figures, logs and
// replaced avatars do not pass from one test to the next. The server is a local there and is gone
// before dir_ removes the folder.
class CardServer : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Room for the idle connections' test.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Going above the hard limit would fail without privileges, hence the smaller of the two:
        // a hard limit of 4096 gives 4096, one of 1048576 gives 8192. The servers inherit it
        // through fork and execv, and need as many descriptors as the test does.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        folder_ = dir_.path().toStdString();
        avatars_ = folder_ + "/avatars";
        ASSERT_EQ(::mkdir(avatars_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((avatars_ + "/sub").c_str(), 0755), 0);
        QImage face(60, 40, QImage::Format_ARGB32);
        face.fill(qRgba(200, 60, 30, 255));
        // A half-transparent triangle below the diagonal over an opaque ground, so the avatar has
        // both kinds of pixel.
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < y; ++x)
                face.setPixel(x, y, qRgba(20, 90, 200, 128));
        ASSERT_TRUE(face.save(QString::fromStdString(avatars_ + "/face.png"), "PNG"));
        // A valid picture just outside the avatars folder: when it is refused, the reason can be
        // its place and not its content.
        ASSERT_TRUE(face.save(QString::fromStdString(folder_ + "/secret.png"), "PNG"));
        ASSERT_EQ(::symlink("face.png", (avatars_ + "/inside").c_str()), 0);
        ASSERT_EQ(::symlink("../secret.png", (avatars_ + "/out").c_str()), 0);
        ASSERT_EQ(::symlink((folder_ + "/secret.png").c_str(), (avatars_ + "/absolute").c_str()), 0);
        // Opening a FIFO for reading normally blocks until somebody writes to it, so a server that
        // simply opened this name would hang instead of answering.
        ASSERT_EQ(::mkfifo((avatars_ + "/fifo").c_str(), 0644), 0);
    }

    std::string file(const std::string &name) const { return folder_ + "/" + name; }

    QTemporaryDir dir_;
    std::string folder_;
    std::string avatars_;
};

// Every answer of the server's: a table of queries good and bad, answered
// one after another by one server that goes on serving.
TEST_F(CardServer, AnswersEachQueryWithItsStatusAndReason)
{
    Server server({"--avatars", avatars_, "--max-body", "20000", "-j", "2"});
    ASSERT_GT(server.port(), 0) << server.errors();

    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string reason;  // a part of the one-line reason; empty for 200
    };
    const std::string big(30000, 'x');
    const std::vector<Case> cases = {
        {"GET", "/card.png", 200, ""},
        {"GET", "/card.bmp?nick=Mei&scale=2", 200, ""},
        {"HEAD", "/card.png?nick=Mei", 200, ""},
        {"GET", "/card.png?fit=false&width=%2432&height=40", 200, ""},
        {"GET", "/card.png?fit", 200, ""},
        {"GET", "/card.png?time=&avatar=&nick=Empty+fields", 200, ""},
        {"GET", "/card.png?avatar=face.png", 200, ""},
        {"GET", "/card.png?avatar=inside", 200, ""},
        {"GET", "/card.png?nik=Mei", 400, "unknown parameter \"nik\""},
        {"GET", "/card.png?format=bmp", 400, "unknown parameter \"format\""},
        {"GET", "/card.png?output=x.png", 400, "unknown parameter \"output\""},
        {"GET", "/card.png?text-file=%2Fetc%2Fpasswd", 400, "unknown parameter \"text-file\""},
        {"GET", "/card.png?no-fit", 400, "unknown parameter"},
        {"GET", "/card.png?nick", 400, "\"nick\" needs a value"},
        {"GET", "/card.png?fit=false&width=abc", 400, "'abc' is not a valid integer value"},
        {"GET", "/card.png?fit=maybe", 400, "\"fit\" wants true or false"},
        {"GET", "/card.png?scale=5", 400, "\"scale\" wants a whole number from 1 to 4"},
        {"GET", "/card.png?time=2026-02-30+00:00:00", 400, "\"time\" wants an existing local time"},
        {"GET", "/card.png?text=%ZZ", 400, "hexadecimal"},
        {"GET", "/card.png?text=%E4%B8", 400, "\"text\" is not UTF-8"},
        {"GET", "/card.png?nick=a%00b", 400, "\"nick\" holds a NUL character"},
        {"GET", "/card.png?fit=false&width=0", 400, "The card is empty"},
        {"GET", "/card.png?fit=false&width=3000&height=3000", 422, "3000 x 3000 pixels"},
        {"GET", "/card.png?scale=4&nick=" + std::string(400, 'W'), 422, "more than this server's"},
        {"POST", "/card.png", 413, "larger than this server's 20000 bytes"},
        {"POST", "/card.png?avatar=face.png", 400, "not both"},
        {"GET", "/card.gif", 404, "No such page"},
        {"DELETE", "/card.png", 405, "Method DELETE is not allowed"},
        {"POST", "/healthz", 405, "not allowed"},
        {"GET", "/healthz", 200, "ok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const std::string body =
            c.method != "POST" ? "" : c.status == 413 ? big : readFile(avatars_ + "/face.png");
        const Response r = server.request(c.method, c.target, body);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200 && c.reason.empty()) {
            const bool png = c.target.starts_with("/card.png");
            EXPECT_EQ(r.header("content-type"), png ? "image/png" : "image/bmp");
            if (c.method != "HEAD") {
                EXPECT_TRUE(r.body.starts_with(png ? "\x89PNG" : "BM"));
            }
        } else {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
            // One line of text.
            EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;
        }
    }
    // The figures count what was answered, and each request has its log
    // line; both are written just after the answer is sent.
    const auto refused = std::count_if(cases.begin(), cases.end(),
                                       [](const Case &c) { return c.status == 400; });
    const std::string count =
        "vellora_card_requests_total{status=\"400\"} " + std::to_string(refused) + "\n";
    std::string metrics;
    for (const auto end = Clock::now() + 5s; Clock::now() < end;) {
        metrics = server.get("/metrics").body;
        if (metrics.find(count) != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(metrics.find(count), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("vellora_card_request_duration_seconds_bucket{le=\"+Inf\"}"),
              std::string::npos);
    EXPECT_NE(metrics.find("vellora_card_cards_in_progress 0"), std::string::npos);
    const std::string log = server.errors();
    EXPECT_NE(log.find("Z 127.0.0.1 \"DELETE /card.png\" 405 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 127.0.0.1 \"GET /card.png?fit=false&width=3000&height=3000\" 422 "),
              std::string::npos)
        << log;
}

// The card served is the file vellora-card writes for the same options.
TEST_F(CardServer, ServesTheBytesTheCommandWrites)
{
    Server server({"--avatars", avatars_, "--signature", "服务器的签名"});
    ASSERT_GT(server.port(), 0) << server.errors();
    struct Case {
        // `args` must say to the program what `target` says to the server. With `post` the picture
        // travels as the request's body, while the program reads the same file through --avatar.
        std::string target;
        std::vector<std::string> args;
        bool post = false;
    };
    // Begins with & to follow other parameters; the first case has none, so substr(1) drops it
    // there.
    const std::string t = std::string("&time=") + kTimeQuery;
    const std::vector<Case> cases = {
        {"/card.png?" + t.substr(1), {}},
        {"/card.bmp?nick=%E6%A2%85+Mei&scale=2" + t, {"--nick", "梅 Mei", "--scale", "2"}},
        {"/card.png?fit=false&width=250&height=120&text=line+one%0Aline+two" + t,
         {"--no-fit", "--width", "250", "--height", "120", "--text", "line one\nline two"}},
        {"/card.png?avatar=face.png&font=DejaVu+Sans" + t,
         {"--avatar", avatars_ + "/face.png", "--font", "DejaVu Sans"}},
        {"/card.png?nick=Posted" + t, {"--nick", "Posted", "--avatar", avatars_ + "/face.png"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const Response r = c.post ? server.request("POST", c.target, readFile(avatars_ + "/face.png"))
                                  : server.get(c.target);
        ASSERT_EQ(r.status, 200) << r.body;
        // No option tells the program which format to write, so the ending of the output's name
        // has to follow the target's.
        const std::string output = file(c.target.starts_with("/card.png") ? "cli.png" : "cli.bmp");
        std::vector<std::string> args = {"--signature", "服务器的签名", "--time", kTime};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(output);
        ASSERT_EQ(renderWithCli(args), 0);
        // EXPECT_TRUE and not EXPECT_EQ, so a failure does not print two pictures' bytes.
        EXPECT_TRUE(r.body == readFile(output));
    }
}

// font-file=NAME draws in a font file of the --fonts folder, the card the
// command line draws with --font-file; a name that leaves the folder, a
// file that is not a font and a server without the folder are refused, by
// the name alone.
TEST_F(CardServer, DrawsInAFontFileOfItsFontsFolder)
{
    const std::string fonts = file("fonts");
    ASSERT_EQ(::mkdir(fonts.c_str(), 0755), 0);
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
    {
        std::ofstream copy(fonts + "/serif.ttf", std::ios::binary);
        copy << readFile(font);
    }
    {
        std::ofstream junk(fonts + "/junk.ttf");
        junk << "not a font at all";
    }
    ASSERT_EQ(::symlink("/etc/passwd", (fonts + "/out.ttf").c_str()), 0);

    Server server({"--fonts", fonts});
    ASSERT_GT(server.port(), 0) << server.errors();
    const std::string t = std::string("&time=") + kTimeQuery;
    const Response r = server.get("/card.png?nick=Serif+%E6%A2%85&font-file=serif.ttf" + t);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(renderWithCli({"--time", kTime, "--nick", "Serif 梅", "--font-file", font,
                             file("cli.png")}),
              0);
    EXPECT_TRUE(r.body == readFile(file("cli.png")));
    EXPECT_NE(r.body, server.get("/card.png?nick=Serif+%E6%A2%85" + t).body);
    EXPECT_NE(r.header("etag"), server.get("/card.png?nick=Serif+%E6%A2%85" + t).header("etag"));

    const struct {
        std::string query;
        std::string reason;
    } refused[] = {
        {"font-file=../x.ttf", "\"font-file\" wants the plain name of a file in the fonts folder, not \"../x.ttf\"\n"},
        {"font-file=..%230", "\"font-file\" wants the plain name of a file in the fonts folder, not \"..#0\"\n"},
        {"font-file=missing.ttf", "No font-file \"missing.ttf\" in the fonts folder\n"},
        {"font-file=out.ttf", "The font-file \"out.ttf\" leads out of the fonts folder\n"},
        {"font-file=junk.ttf", "The font-file \"junk.ttf\" is not a font file, or has no such face\n"},
        {"font-file=serif.ttf%233", "The font-file \"serif.ttf#3\" is not a font file, or has no such face\n"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.query);
        const Response bad = server.get("/card.png?" + c.query);
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body, c.reason);
    }

    Server plain({});
    ASSERT_GT(plain.port(), 0);
    const Response none = plain.get("/card.png?font-file=serif.ttf");
    EXPECT_EQ(none.status, 400);
    EXPECT_NE(none.body.find("--fonts"), std::string::npos) << none.body;
}

// A time read again by the same worker (which keeps the times it read
// lately) gives the same card, and the last time given still wins.
TEST_F(CardServer, ReadsATimeAgainAsTheFirstTime)
{
    Server server({"-j", "1"});
    ASSERT_GT(server.port(), 0) << server.errors();
    const std::string first = "2026-03-04+05:06:07";
    const std::string second = "2025-12-31+23:59:59";
    const std::string a = server.get("/card.png?time=" + first).body;
    const std::string b = server.get("/card.png?time=" + second).body;
    ASSERT_TRUE(a.starts_with("\x89PNG"));
    EXPECT_NE(a, b);
    EXPECT_TRUE(server.get("/card.png?time=" + first).body == a);
    EXPECT_TRUE(server.get("/card.png?time=" + first + "&time=" + second).body == b);
    EXPECT_TRUE(server.get("/card.png?time=" + second + "&time=" + first).body == a);
    EXPECT_EQ(server.get("/card.png?time=" + first + "&time=2026-02-30+00:00:00").status, 400);
    ASSERT_EQ(renderWithCli({"--time", kTime, file("cli.png")}), 0);
    EXPECT_TRUE(a == readFile(file("cli.png")));
}

// ETags name the card: the same card the same tag and a 304, any change of
// option or avatar another; caching as its time allows.
TEST_F(CardServer, TagsCardsAndAnswersNotModified)
{
    Server server({"--avatars", avatars_});
    ASSERT_GT(server.port(), 0) << server.errors();
    const std::string target = std::string("/card.png?avatar=face.png&time=") + kTimeQuery;
    const Response first = server.get(target);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.header("etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(first.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(server.get(target).header("etag"), tag);

    // The header may list several tags, and one that matches is enough. A W/ prefix makes no
    // difference either, since If-None-Match compares weakly.
    const Response unchanged = server.get(target, "If-None-Match: \"other\", " + tag + "\r\n");
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_TRUE(unchanged.body.empty());
    EXPECT_EQ(unchanged.header("etag"), tag);
    EXPECT_EQ(server.get(target, "If-None-Match: W/" + tag + "\r\n").status, 304);
    EXPECT_EQ(server.get(target, "If-None-Match: \"other\"\r\n").status, 200);

    EXPECT_NE(server.get(target + "&scale=2").header("etag"), tag);
    EXPECT_NE(server.get(std::string("/card.bmp?avatar=face.png&time=") + kTimeQuery).header("etag"),
              tag);
    // The avatar file replaced by another: another card.
    QImage other(10, 10, QImage::Format_RGB32);
    other.fill(Qt::green);
    ASSERT_TRUE(other.save(QString::fromStdString(avatars_ + "/face.new.png"), "PNG"));
    // Written under another name and renamed over the old one, so the path never holds half a
    // picture. The query stays the same, so the new tag has to come from the file.
    ASSERT_EQ(::rename((avatars_ + "/face.new.png").c_str(), (avatars_ + "/face.png").c_str()), 0);
    const Response replaced = server.get(target, "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(replaced.status, 200);
    EXPECT_NE(replaced.header("etag"), tag);

    // A card of the request's time may be kept for a minute.
    EXPECT_EQ(server.get("/card.png").header("cache-control"), "public, max-age=60");
}

// avatar=NAME reads a plain name in the avatars folder and nothing else.
TEST_F(CardServer, RefusesAvatarsOutsideTheFolder)
{
    Server server({"--avatars", avatars_});
    ASSERT_GT(server.port(), 0) << server.errors();
    // The names are put into the query as they stand, already encoded where needed.
    // "sub/..%2Fface.png" would lead back into the folder and is refused all the same, as it is no
    // plain name. After %00 a C string would end, leaving "face.png".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"../secret.png", "plain name"},
        {"%2E%2E%2Fsecret.png", "plain name"},
        {"..", "plain name"},
        {"sub/..%2Fface.png", "plain name"},
        {"%2Fetc%2Fpasswd", "plain name"},
        {"face.png%00.txt", "NUL"},
        {"out", "leads out of the avatars folder"},
        {"absolute", "leads out of the avatars folder"},
        {"missing.png", "No avatar \"missing.png\""},
        {"sub", "not a file"},
        {"fifo", "not a file"},
    };
    for (const auto &[name, reason] : refused) {
        SCOPED_TRACE(name);
        const Response r = server.get("/card.png?avatar=" + name);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(reason), std::string::npos) << r.body;
    }
    // A link that stays inside the folder is followed, so links as such are not what is refused
    // above.
    EXPECT_EQ(server.get("/card.png?avatar=inside").status, 200);

    // Without --avatars no name is read at all.
    Server plain({});
    ASSERT_GT(plain.port(), 0);
    const Response r = plain.get("/card.png?avatar=face.png");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("--avatars"), std::string::npos);
}

// A posted picture is read as an avatar file is, with its errors.
TEST_F(CardServer, ReadsThePostedPictureAsAnAvatarFile)
{
    Server server({"--max-body", "100000"});
    ASSERT_GT(server.port(), 0);
    Response r = server.request("POST", "/card.png", "not a picture at all");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Avatar from the request's body: Bitmap image is not valid\n");
    std::string truncated = readFile(avatars_ + "/face.png");
    truncated.resize(truncated.size() / 2);
    EXPECT_EQ(server.request("POST", "/card.png", truncated).status, 400);

    // A named picture that cannot be decoded is named in its refusal, in
    // the words the command line and a batch line use.
    {
        std::FILE *junk = std::fopen((avatars_ + "/junk.png").c_str(), "wb");
        ASSERT_NE(junk, nullptr);
        std::fputs("not a picture at all", junk);
        std::fclose(junk);
        Server named({"--avatars", avatars_});
        ASSERT_GT(named.port(), 0);
        const Response bad = named.get("/card.png?avatar=junk.png");
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body, "Avatar \"junk.png\": Bitmap image is not valid\n");
    }

    // A chunked body that outgrows the limit is refused when it ends.
    Connection connection(server.port());
    std::string chunked = "POST /card.png HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 30; ++i)
        chunked += "1000\r\n" + std::string(0x1000, 'z') + "\r\n";
    chunked += "0\r\n\r\n";
    ASSERT_TRUE(connection.send(chunked));
    r = connection.receive();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(server.get("/healthz").status, 200);
}

// Memory that runs out is the request's 503, and the next card is drawn.
TEST_F(CardServer, AnswersOutOfMemoryWith503AndGoesOn)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
    // 16000 x 16000 is 256000000 pixels, under --max-pixels, so the card is not refused for its
    // size. At four bytes a pixel it would need 1024000000 bytes of the 1073741824 allowed, with
    // the program itself still to fit in.
    Server server({"-j", "2", "--max-pixels", "268435456"}, rlim_t{1} << 30);
    ASSERT_GT(server.port(), 0) << server.errors();
    const Response r = server.get("/card.png?fit=false&width=16000&height=16000");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, "Out of system resources\n");
    EXPECT_EQ(server.get("/card.png").status, 200);
}

// Cards past the queue's bound are refused at once with 503, and those in
// it are drawn.
TEST_F(CardServer, RefusesCardsPastTheQueue)
{
    Server server({"-j", "1", "--max-queue", "2"});
    ASSERT_GT(server.port(), 0);
    // Sized before the threads start and not changed after: each thread writes its own element,
    // and the joins come before any is read, so no lock is needed.
    std::vector<Response> answers(8);
    std::vector<std::thread> clients;
    for (Response &answer : answers)
        clients.emplace_back([&server, &answer] {
            answer = server.get("/card.png?fit=false&width=2000&height=2000");
        });
    for (std::thread &client : clients)
        client.join();
    int drawn = 0;
    int busy = 0;
    for (const Response &answer : answers) {
        if (answer.status == 200) {
            ++drawn;
        } else {
            EXPECT_EQ(answer.status, 503);
            EXPECT_NE(answer.body.find("The server is busy"), std::string::npos);
            EXPECT_EQ(answer.header("retry-after"), "1");
            ++busy;
        }
    }
    // One card drawn and two waiting would leave five refused if all eight came at once. How they
    // arrive is up to the scheduler, so the bounds are looser.
    EXPECT_GE(drawn, 2);
    EXPECT_GE(busy, 1);
    EXPECT_EQ(server.get("/card.png").status, 200);
}

// A client that stops part way through its request, or sends it a byte
// now and then, is dropped after the timeout; others are served meanwhile.
TEST_F(CardServer, DropsASlowClient)
{
    Server server({"--timeout", "1", "-j", "1"});
    ASSERT_GT(server.port(), 0);
    Connection silent(server.port());
    // The blank line that ends a request's head is missing, so the server goes on waiting for
    // more. With a single worker, the card asked for next shows that this wait does not occupy it.
    ASSERT_TRUE(silent.send("GET /card.png?nick=slow HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(server.get("/card.png").status, 200);
    EXPECT_TRUE(silent.closedWithin(5s));

    Connection trickle(server.port());
    const std::string head = "GET /card.png HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
    const auto start = Clock::now();
    bool dropped = false;
    for (char c : head) {
        // closedWithin() is also the pause between bytes. At 200 ms each the 141 bytes would take
        // about 28 s, and no gap reaches the 1 s timeout, so a limit on the silence between bytes
        // alone would not drop this client within the 5 s checked below.
        if (!trickle.send(std::string(1, c)) || trickle.closedWithin(200ms)) {
            dropped = true;
            break;
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(server.get("/healthz").status, 200);
}

// A thousand connections open and silent do not keep cards from others.
TEST_F(CardServer, ServesCardsBesideAThousandIdleConnections)
{
    // A timeout far longer than the test should take, so the idle connections are still there
    // while the cards are drawn.
    Server server({"--timeout", "60", "-j", "2"});
    ASSERT_GT(server.port(), 0);
    std::vector<Connection> idle;
    idle.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        idle.emplace_back(server.port());
        ASSERT_TRUE(idle.back().open()) << i;
    }
    // Half of them have begun a request.
    for (std::size_t i = 0; i < idle.size(); i += 2)
        ASSERT_TRUE(idle[i].send("GET /card.png HTTP/1.1\r\n"));
    for (int i = 0; i < 20; ++i) {
        const Response r = server.get("/card.png?nick=n" + std::to_string(i));
        ASSERT_EQ(r.status, 200) << i;
    }
    EXPECT_EQ(server.get("/healthz").body, "ok\n");
}

// A card queued just as a worker stops looking at the queue, or while
// others draw, is still drawn: requests one after another with pauses
// across the moment workers watch before they sleep, then from several
// clients at once, each answered within seconds.
TEST_F(CardServer, DrawsEveryCardWhenItComesAsWorkersGoIdle)
{
    Server server({"-j", "2"});
    ASSERT_GT(server.port(), 0);
    const auto ask = [&server](int pause) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
        Connection connection(server.port());
        if (!connection.send("GET /card.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
            return 0;
        return connection.receive(10s).status;
    };
    for (int pause = 0; pause <= 600; pause += 15)
        ASSERT_EQ(ask(pause), 200) << "after a pause of " << pause << " us";
    std::atomic<int> drawn{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 5; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 12; ++i)
                drawn += ask((c * 37 + i * 53) % 400) == 200;
        });
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(drawn.load(), 60);
}

// SIGTERM: the requests running finish with their cards, new connections
// are refused, and the server exits 0.
TEST_F(CardServer, FinishesRunningRequestsOnSigterm)
{
    Server server({"-j", "4"});
    ASSERT_GT(server.port(), 0);
    std::vector<Response> answers(8);
    std::vector<std::thread> clients;
    const std::string target = "/card.png?fit=false&width=2000&height=2000&scale=1";
    for (Response &answer : answers)
        clients.emplace_back([&server, &answer, &target] { answer = server.get(target); });
    // Wait until every card is being drawn or waits for a worker.
    const auto figure = [](const std::string &metrics, const std::string &name) {
        // The newline before and the space after the name keep it from matching a comment line or
        // a longer name. Those two characters are the 2 in the offset of the number; -1 means the
        // figure is not there.
        const std::size_t at = metrics.find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::atoi(metrics.c_str() + at + name.size() + 2);
    };
    const auto end = Clock::now() + 30s;
    for (;;) {
        const std::string metrics = server.get("/metrics").body;
        const int drawing = figure(metrics, "vellora_card_cards_in_progress");
        // With four workers, eight requests should show as four being drawn and four waiting.
        // Signalling earlier could find some not yet accepted, and those would be refused. After
        // 30 s the test goes on regardless.
        if ((drawing > 0 && drawing + figure(metrics, "vellora_card_cards_waiting") == 8) ||
            Clock::now() > end)
            break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    for (std::thread &client : clients)
        client.join();
    // A server ended by a signal gives -1 and one still running gives an empty value; both differ
    // from 0.
    EXPECT_EQ(server.wait(), std::optional<int>(0)) << server.errors();
    for (const Response &answer : answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(answer.complete);
        EXPECT_TRUE(answer.body.starts_with("\x89PNG"));
    }
    EXPECT_FALSE(Connection(server.port()).open());
    EXPECT_NE(server.errors().find("stopped by"), std::string::npos);
}

// The figure of `name` (with its labels) in the server's /metrics, or -1.
long figure(Server &server, const std::string &name)
{
    const std::string metrics = server.get("/metrics").body;
    const std::size_t at = metrics.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atol(metrics.c_str() + at + name.size() + 2);
}

// Waits up to 10 s for the figure `name` to be `value`.
bool figureBecomes(Server &server, const std::string &name, long value)
{
    for (const auto end = Clock::now() + 10s; Clock::now() < end;) {
        if (figure(server, name) == value)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A request's framing is read one way only, and every refusal (the HTTP
// library's own too) is one answer of one line, the connection closed
// after it, counted by status and logged.
TEST_F(CardServer, FramesRequestsStrictlyAndCountsEveryRefusal)
{
    Server server({"--max-body", "20000"});
    ASSERT_GT(server.port(), 0) << server.errors();
    const std::string post = "POST /card.png HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"two lengths", post + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400, "given twice"},
        {"a list of lengths", post + "Content-Length: 4, 4\r\n\r\nabcd", 400, "decimal digits"},
        {"a negative length", post + "Content-Length: -1\r\n\r\nabcd", 400, "decimal digits"},
        {"a length past 64 bits", post + "Content-Length: 18446744073709551617\r\n\r\nabcd", 413,
         "larger than this server's 20000 bytes"},
        {"a length and chunks", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         400, "not both"},
        {"a coding not chunked", post + "Transfer-Encoding: xchunked\r\n\r\n", 400, "must end in \"chunked\""},
        {"chunked, then another", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400, "not \"gzip\""},
        {"an unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, "\"gzip\" is not taken"},
        {"a chunk past 64 bits", post + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", 413,
         "larger than"},
        {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", 400, "names its Host"},
        {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "one Host, not 2"},
        {"HTTP/2.0", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n", 505, "HTTP/1.0 and HTTP/1.1"},
        {"a header without a colon", "GET /healthz HTTP/1.1\r\nHost: x\r\nBad header\r\n\r\n", 400,
         "malformed"},
        {"a head too large", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         431, "head is larger"},
        {"a target too long", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
         "target is longer"},
    };
    std::map<int, long> counts;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(server.port());
        ASSERT_TRUE(connection.send(c.request));
        bool closed = false;
        const std::string answer = connection.readToClose(10s, &closed);
        EXPECT_TRUE(closed);
        // One answer, whatever the client sent after the head.
        std::size_t heads = answer.starts_with("HTTP/1.") ? 1 : 0;
        for (std::size_t at = answer.find("\nHTTP/1."); at != std::string::npos;
             at = answer.find("\nHTTP/1.", at + 1))
            ++heads;
        EXPECT_EQ(heads, 1u) << answer;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
        EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
            << answer;
        const std::size_t bodyAt = answer.find("\r\n\r\n");
        ASSERT_NE(bodyAt, std::string::npos);
        const std::string body = answer.substr(bodyAt + 4);
        EXPECT_NE(body.find(c.reason), std::string::npos) << body;
        EXPECT_EQ(body.find('\n'), body.size() - 1) << body;
        ++counts[c.status];
    }
    // An absolute-form target is the path it names.
    Connection absolute(server.port());
    ASSERT_TRUE(absolute.send("GET http://127.0.0.1/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const Response served = absolute.receive();
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "ok\n");

    for (const auto &[status, count] : counts)
        EXPECT_TRUE(figureBecomes(server,
                                  "vellora_card_requests_total{status=\"" + std::to_string(status) + "\"}",
                                  count))
            << status << "\n" << server.get("/metrics").body;
    const std::string log = server.errors();
    EXPECT_NE(log.find("\"POST /card.png\" 501 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 431 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 414 "), std::string::npos) << log;
    // The library says nothing of its own.
    EXPECT_EQ(log.find("vellora-card: http"), std::string::npos) << log;
}

// Bodies that come a byte now and then, a hundred at once, are dropped
// soon, and one that comes steadily but not in time at the timeout, while
// other clients get their cards meanwhile.
TEST_F(CardServer, DropsSlowBodiesAndServesOthersMeanwhile)
{
    Server server({"--timeout", "3", "--min-body-rate", "1000", "-j", "2", "--max-connections", "300"});
    ASSERT_GT(server.port(), 0) << server.errors();
    const std::string head = "POST /card.png HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n";
    std::vector<Connection> trickles;
    for (int i = 0; i < 100; ++i) {
        trickles.emplace_back(server.port());
        ASSERT_TRUE(trickles.back().send(head));
    }
    Connection steady(server.port());
    ASSERT_TRUE(steady.send(head));

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<int> failed{0};
    std::thread client([&] {
        while (!stop.load()) {
            (server.get("/card.png?nick=meanwhile").status == 200 ? served : failed)++;
            std::this_thread::sleep_for(50ms);
        }
    });
    // Ten bytes a second for each trickle, two thousand for the steady one
    // (above the least rate, but 20000 bytes would take ten seconds).
    const auto start = Clock::now();
    std::vector<bool> open(trickles.size(), true);
    bool steadyOpen = true;
    Clock::duration steadyLasted{};
    std::size_t stillOpen = trickles.size();
    while (Clock::now() - start < 8s && (stillOpen > 0 || steadyOpen)) {
        for (std::size_t i = 0; i < trickles.size(); ++i)
            if (open[i] && (!trickles[i].send("z") || trickles[i].closedWithin(0ms))) {
                open[i] = false;
                --stillOpen;
            }
        if (steadyOpen && (!steady.send(std::string(200, 'z')) || steady.closedWithin(0ms))) {
            steadyOpen = false;
            steadyLasted = Clock::now() - start;
        }
        std::this_thread::sleep_for(100ms);
    }
    const auto lasted = Clock::now() - start;
    stop.store(true);
    client.join();
    EXPECT_EQ(stillOpen, 0u);
    EXPECT_LT(lasted, 6s);
    EXPECT_FALSE(steadyOpen);
    EXPECT_GE(steadyLasted, 2500ms);
    EXPECT_GT(served.load(), 10);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(figureBecomes(server, "vellora_card_dropped_total{reason=\"slow_body\"}", 101))
        << server.get("/metrics").body;
    EXPECT_EQ(server.get("/healthz").status, 200);
}

// Bodies being received hold at most --max-body-memory in all: one that
// would pass it is refused before it is read, and the budget comes back
// when a body goes.
TEST_F(CardServer, KeepsBodiesWithinTheirMemoryBudget)
{
    Server server({"--max-body", "600000", "--max-body-memory", "1000000", "--timeout", "30"});
    ASSERT_GT(server.port(), 0) << server.errors();
    const std::string head = "POST /card.png HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n";
    auto holder = std::make_unique<Connection>(server.port());
    ASSERT_TRUE(holder->send(head + std::string(100000, 'z')));
    ASSERT_TRUE(figureBecomes(server, "vellora_card_body_bytes", 600000));

    Connection refused(server.port());
    ASSERT_TRUE(refused.send(head));  // the head alone: refused unread
    const Response busy = refused.receive(10s);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("retry-after"), "1");
    EXPECT_NE(busy.body.find("bodies being received"), std::string::npos) << busy.body;
    // A body that fits beside it is taken.
    EXPECT_EQ(server.request("POST", "/card.png", readFile(avatars_ + "/face.png")).status, 200);
    // A chunked body that grows past the budget is refused when it ends.
    Connection chunked(server.port());
    std::string chunks = "POST /card.png HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 130; ++i)
        chunks += "1000\r\n" + std::string(0x1000, 'z') + "\r\n";
    ASSERT_TRUE(chunked.send(chunks + "0\r\n\r\n"));
    EXPECT_EQ(chunked.receive(10s).status, 503);

    holder.reset();
    EXPECT_TRUE(figureBecomes(server, "vellora_card_body_bytes", 0));
    Connection later(server.port());
    ASSERT_TRUE(later.send(head));
    EXPECT_FALSE(later.closedWithin(500ms));  // waiting for its body, not refused
}

// The smallest PNG whose header declares `width` x `height` pixels: its
// signature, header, one empty data chunk and end, with their checksums.
std::string declaredPng(std::uint32_t width, std::uint32_t height)
{
    const auto crc = [](const std::string &bytes) {
        std::uint32_t c = 0xffffffffu;
        for (const char b : bytes) {
            c ^= static_cast<unsigned char>(b);
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return c ^ 0xffffffffu;
    };
    const auto be = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const auto chunk = [&](const std::string &type, const std::string &data) {
        return be(std::uint32_t(data.size())) + type + data + be(crc(type + data));
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR", be(width) + be(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
           chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// A picture over the limits is the client's fault (422), posted or named;
// memory the server lacks stays 503 (see AnswersOutOfMemoryWith503AndGoesOn).
TEST_F(CardServer, AnswersPictureBombsWith422)
{
    const std::string bomb = declaredPng(60000, 60000);
    ASSERT_LT(bomb.size(), 80u);
    {
        std::ofstream out(avatars_ + "/bomb.png", std::ios::binary);
        out << bomb;
    }
    Server server({"--avatars", avatars_});
    ASSERT_GT(server.port(), 0) << server.errors();
    const Response posted = server.request("POST", "/card.png", bomb);
    EXPECT_EQ(posted.status, 422) << posted.body;
    EXPECT_NE(posted.body.find("the posted picture is larger than this server reads"), std::string::npos)
        << posted.body;
    const Response named = server.get("/card.png?avatar=bomb.png");
    EXPECT_EQ(named.status, 422) << named.body;
    EXPECT_NE(named.body.find("avatar \"bomb.png\""), std::string::npos) << named.body;
    EXPECT_EQ(server.get("/card.png?avatar=face.png").status, 200);
}

// One access-log line for each request: time, client (the forwarded one
// from a trusted proxy only), method, target with its query, status,
// bytes, seconds and user agent, every unprintable byte escaped.
TEST_F(CardServer, LogsEachRequestOnOneEscapedLine)
{
    const std::string request =
        "GET /healthz?a=\x1b[31m\"q\"%41 HTTP/1.1\r\nHost: x\r\nUser-Agent: evil\x01 \"agent\" \xe6\xa2\x85\r\n"
        "X-Forwarded-For: 198.51.100.9, 203.0.113.7\r\nConnection: close\r\n\r\n";
    const std::string escaped =
        " \"GET /healthz?a=\\x1B[31m\\x22q\\x22%41\" 200 3 ";
    const std::string agent = " \"evil\\x01 \\x22agent\\x22 \\xE6\\xA2\\x85\"\n";
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted);
        Server server(trusted ? std::vector<std::string>{"--trust-proxy", "10.0.0.1,127.0.0.1"}
                              : std::vector<std::string>{});
        ASSERT_GT(server.port(), 0) << server.errors();
        Connection connection(server.port());
        ASSERT_TRUE(connection.send(request));
        EXPECT_EQ(connection.receive().status, 200);
        std::string log;
        for (const auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
            log = server.errors();
            if (log.find(agent) != std::string::npos)
                break;
        }
        const std::size_t at = log.find(escaped);
        ASSERT_NE(at, std::string::npos) << log;
        const std::size_t lineStart = log.rfind('\n', at) + 1;
        const std::string line = log.substr(lineStart, log.find('\n', at) + 1 - lineStart);
        const std::string client = trusted ? "203.0.113.7" : "127.0.0.1";
        // 2026-03-04T05:06:07.123Z CLIENT "GET ..." 200 3 0.000123 "agent"
        ASSERT_GT(line.size(), 25u);
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[10], 'T');
        EXPECT_EQ(line.substr(23, 2 + client.size()), "Z " + client) << line;
        EXPECT_TRUE(line.ends_with(agent)) << line;
        for (const char c : line.substr(0, line.size() - 1))
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
    }
}

// The card maker page at "/", and answers a page of another origin may
// read with --cors, its preflight answered.
TEST_F(CardServer, ServesTheCardMakerAndAnswersCors)
{
    Server server({"--avatars", avatars_, "--cors", "https://cards.example"});
    ASSERT_GT(server.port(), 0) << server.errors();
    const Response page = server.get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<html lang=\"zh-CN\">"), std::string::npos);
    for (const char *key : {"nick", "signature", "text", "font", "fit", "width", "height", "time",
                            "scale", "avatar"}) {
        SCOPED_TRACE(key);
        EXPECT_NE(page.body.find(std::string("<label for=\"") + key + "\""), std::string::npos);
        EXPECT_NE(page.body.find(std::string("name=\"") + key + "\""), std::string::npos);
    }
    EXPECT_NE(page.body.find("4194304"), std::string::npos);  // the pixel limit told

    const Response card = server.get("/card.png", "Origin: https://cards.example\r\n");
    EXPECT_EQ(card.status, 200);
    EXPECT_EQ(card.header("access-control-allow-origin"), "https://cards.example");
    EXPECT_EQ(card.header("access-control-expose-headers"), "ETag");
    const Response preflight = server.request(
        "OPTIONS", "/card.png", {},
        "Origin: https://cards.example\r\nAccess-Control-Request-Method: POST\r\n"
        "Access-Control-Request-Headers: content-type\r\n");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "https://cards.example");
    EXPECT_NE(preflight.header("access-control-allow-methods").find("POST"), std::string::npos);
    EXPECT_NE(preflight.header("access-control-allow-headers").find("Content-Type"), std::string::npos);

    // Without --cors nothing is allowed across origins; OPTIONS still says
    // what is.
    Server plain({});
    ASSERT_GT(plain.port(), 0);
    const Response options = plain.request("OPTIONS", "/card.png");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.header("allow"), "GET, HEAD, POST, OPTIONS");
    EXPECT_TRUE(options.header("access-control-allow-origin").empty());
    EXPECT_TRUE(plain.get("/card.png").header("access-control-allow-origin").empty());
}

// A server that cannot start says why in one line: exit 2 for an address
// or port that cannot be, 1 for one in use; the HTTP library says nothing.
TEST_F(CardServer, SaysWhyItCannotListenInOneLine)
{
    Server first({"-j", "8"});
    ASSERT_GT(first.port(), 0) << first.errors();
    const std::string port = std::to_string(first.port());
    struct Case {
        std::string listen;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, 1, "Cannot listen on \"127.0.0.1:" + port + "\": Address already in use"},
        {"99999", 2, "--serve wants a port from 0 to 65535, not \"99999\""},
        {"127.0.0.1:", 2, "--serve wants a port"},
        {"[::1", 2, "[ADDRESS]:PORT"},
        {"192.0.2.1:8080", 2, "Cannot assign requested address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listen);
        Server failing({"--serve", c.listen, "-j", "3"});
        EXPECT_EQ(failing.wait(), std::optional<int>(c.status));
        const std::string errors = failing.errors();
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(), std::optional<int>(0));
    const std::string errors = first.errors();
    EXPECT_TRUE(errors.starts_with("vellora-card: serving on")) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
}

} // namespace
