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

constexpr char kTime[] = "2026-03-04 05:06:07";
constexpr char kTimeQuery[] = "2026-03-04+05:06:07";

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool complete = false;  // the whole answer came before the connection closed

    std::string header(const std::string &name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A TCP connection to the loopback.
class Connection {
public:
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
    Connection(Connection &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

    bool open() const { return fd_ >= 0; }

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
        for (;;) {
            if (headerEnd == std::string::npos) {
                headerEnd = data.find("\r\n\r\n");
                if (headerEnd != std::string::npos)
                    parseHead(data.substr(0, headerEnd), response, length);
            }
            if (headerEnd != std::string::npos &&
                (headOnly || response.status == 304 || (length && data.size() >= headerEnd + 4 + *length))) {
                response.complete = true;
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd wait{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0)
                break;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                response.complete = headerEnd != std::string::npos && !length;
                break;
            }
            data.append(buffer, std::size_t(got));
        }
        if (headerEnd != std::string::npos && !headOnly)
            response.body = data.substr(headerEnd + 4, length.value_or(std::string::npos));
        return response;
    }

private:
    static void parseHead(const std::string &head, Response &response,
                          std::optional<std::size_t> &length)
    {
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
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
            value.erase(0, value.find_first_not_of(' '));
            response.headers[name] = value;
        }
        if (response.headers.count("content-length"))
            length = std::stoul(response.headers["content-length"]);
    }

    int fd_ = -1;
};

// In a forked child: becomes vellora-card with `args`, in UTC.
[[noreturn]] void execCard(std::vector<std::string> args)
{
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
    explicit Server(const std::vector<std::string> &args, rlim_t addressSpace = 0)
    {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(err[1], STDERR_FILENO);
            if (addressSpace != 0) {
                const rlimit limit{addressSpace, addressSpace};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            std::vector<std::string> all = {"--serve", "127.0.0.1:0"};
            all.insert(all.end(), args.begin(), args.end());
            execCard(all);
        }
        ::close(err[1]);
        errFd_ = err[0];
        reader_ = std::thread([this] { readErrors(); });
        const auto end = Clock::now() + 30s;
        while (Clock::now() < end) {
            {
                std::lock_guard lock(mutex_);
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

    std::string errors()
    {
        std::lock_guard lock(mutex_);
        return errors_;
    }

    // The exit status once it ends (-1 for a signal), waiting up to 60 s.
    std::optional<int> wait()
    {
        const auto end = Clock::now() + 60s;
        while (!exitStatus_ && Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            else
                std::this_thread::sleep_for(10ms);
        }
        return exitStatus_;
    }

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

class CardServer : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Room for the idle connections' test.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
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
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < y; ++x)
                face.setPixel(x, y, qRgba(20, 90, 200, 128));
        ASSERT_TRUE(face.save(QString::fromStdString(avatars_ + "/face.png"), "PNG"));
        ASSERT_TRUE(face.save(QString::fromStdString(folder_ + "/secret.png"), "PNG"));
        ASSERT_EQ(::symlink("face.png", (avatars_ + "/inside").c_str()), 0);
        ASSERT_EQ(::symlink("../secret.png", (avatars_ + "/out").c_str()), 0);
        ASSERT_EQ(::symlink((folder_ + "/secret.png").c_str(), (avatars_ + "/absolute").c_str()), 0);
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
        std::string target;
        std::vector<std::string> args;
        bool post = false;
    };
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
        const std::string output = file(c.target.starts_with("/card.png") ? "cli.png" : "cli.bmp");
        std::vector<std::string> args = {"--signature", "服务器的签名", "--time", kTime};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(output);
        ASSERT_EQ(renderWithCli(args), 0);
        EXPECT_TRUE(r.body == readFile(output));
    }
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
    EXPECT_EQ(r.body, "Bitmap image is not valid\n");
    std::string truncated = readFile(avatars_ + "/face.png");
    truncated.resize(truncated.size() / 2);
    EXPECT_EQ(server.request("POST", "/card.png", truncated).status, 400);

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
    ASSERT_TRUE(silent.send("GET /card.png?nick=slow HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(server.get("/card.png").status, 200);
    EXPECT_TRUE(silent.closedWithin(5s));

    Connection trickle(server.port());
    const std::string head = "GET /card.png HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
    const auto start = Clock::now();
    bool dropped = false;
    for (char c : head) {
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
        const std::size_t at = metrics.find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::atoi(metrics.c_str() + at + name.size() + 2);
    };
    const auto end = Clock::now() + 30s;
    for (;;) {
        const std::string metrics = server.get("/metrics").body;
        const int drawing = figure(metrics, "vellora_card_cards_in_progress");
        if ((drawing > 0 && drawing + figure(metrics, "vellora_card_cards_waiting") == 8) ||
            Clock::now() > end)
            break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(server.wait(), std::optional<int>(0)) << server.errors();
    for (const Response &answer : answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(answer.complete);
        EXPECT_TRUE(answer.body.starts_with("\x89PNG"));
    }
    EXPECT_FALSE(Connection(server.port()).open());
    EXPECT_NE(server.errors().find("stopped by"), std::string::npos);
}

} // namespace
