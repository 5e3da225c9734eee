/*
 * Turns the text of --serve into a listening socket and the address to show for it, and raises the
 * process's limit of open files to suit the connections expected. Failures come back in the result
 * instead of being thrown, with badAddress setting a wrong command line apart from a system that
 * refused.
 */
#include "server/card_server_listen.h"

#include "codec/errors.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string shownAddress(const sockaddr_storage &address)
{
    // The "?" stays if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

} // namespace

ListenResult listenOn(const std::string &listen, int backlog)
{
    ListenResult result;
    // Fills the shared result and returns a copy, so that each check of the argument can fail in
    // one statement.
    const auto bad = [&result](const std::string &reason) {
        result.error = reason;
        result.badAddress = true;
        return result;
    };
    // A port given alone listens on loopback, reachable from this machine only.
    std::string host = "127.0.0.1";
    std::string port = listen;
    if (listen.starts_with('[')) {
        const std::size_t close = listen.find("]:");
        if (close == std::string::npos)
            return bad("--serve wants [ADDRESS]:PORT for an IPv6 address, not \"" + listen + "\"");
        // For "[ADDRESS]:80" the bracket is found at 8, so the host is the 7 characters from 1 and
        // the port starts at 10.
        host = listen.substr(1, close - 1);
        port = listen.substr(close + 2);
    } else if (const std::size_t colon = listen.rfind(':'); colon != std::string::npos) {
        host = listen.substr(0, colon);
        port = listen.substr(colon + 1);
    }
    // The length and digit tests must come before std::stoul, which throws on text without digits
    // or a number too large. "99999" passes them and fails the range.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
        return bad("--serve wants a port from 0 to 65535, not \"" + port + "\"");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0)
        return bad("--serve cannot listen on \"" + host + "\": " + gai_strerror(error));
    // Only the first address found is used, copied out because freeaddrinfo releases the list.
    sockaddr_storage address{};
    std::copy_n(reinterpret_cast<const char *>(found->ai_addr),
                std::min<std::size_t>(found->ai_addrlen, sizeof address),
                reinterpret_cast<char *>(&address));
    const socklen_t length = found->ai_addrlen;
    ::freeaddrinfo(found);

    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.error = "Cannot listen on \"" + listen + "\": " + platform::systemReason(errno);
        return result;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Keeps an IPv6 socket from taking IPv4 connections as well, whatever the system's default is.
    if (address.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        ::listen(fd, backlog) != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(fd);
        result.error = "Cannot listen on \"" + listen + "\": " + platform::systemReason(error);
        // An address this machine does not have is the command line's fault.
        result.badAddress = error == EADDRNOTAVAIL;
        return result;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // With port 0 the system picks the port, so the address is read back from the socket; the
    // requested one serves if that fails.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0)
        bound = address;
    result.fd = fd;
    result.shown = shownAddress(bound);
    return result;
}

// Does what it can and reports nothing: on failure the old limit stays.
void raiseFileLimit(std::uint64_t connections)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // Two descriptors a connection, its socket and the watch's duplicate, and 256 for everything
    // else: 1000 connections want 2256.
    const rlim_t wanted = rlim_t(connections * 2 + 256);
    if (limit.rlim_cur >= wanted)
        return;
    // Only the soft limit is raised, and no further than the hard one: wanting 2256 under a hard
    // limit of 1024 gives 1024.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
