/*
 * Tells whether a TCP port is plainly unused. The address's host and port are resolved, and each
 * resolved address is tried in turn with a non-blocking connect bounded by `wait`. TryConnect
 * reduces one attempt to refused, connected or unknown, and ConnectionRefused stays true only
 * while every attempt so far was refused.
 */
#include "app/listener_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "http/url_header.h"

namespace quill {
namespace {

// 1 connected, 0 refused, -1 anything else.
int TryConnect(const addrinfo& address, std::chrono::milliseconds wait) {
    // Non-blocking, so the connect below returns at once and only poll waits; the descriptor is
    // closed on every path after this point.
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    int outcome = -1;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        outcome = 1;
    } else if (errno == ECONNREFUSED) {
        outcome = 0;
    } else if (errno == EINPROGRESS) {
        pollfd polled{fd, POLLOUT, 0};
        if (::poll(&polled, 1, static_cast<int>(wait.count())) == 1) {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0) {
                // A pending connect finishes by making the socket writable, and SO_ERROR then
                // holds its result. A poll timeout or failure leaves -1.
                outcome = error == 0 ? 1 : error == ECONNREFUSED ? 0 : -1;
            }
        }
    }
    ::close(fd);
    return outcome;
}

}  // namespace

bool ConnectionRefused(std::string_view address, std::chrono::milliseconds wait) noexcept {
    try {
        std::string host = UrlHost(address);
        // Bracketed IPv6 literals such as [::1] are unwrapped to ::1 for getaddrinfo.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        const std::string port = std::to_string(UrlPort(address));
        if (host.empty()) {
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
            return false;
        }
        bool refused = true;
        for (const addrinfo* at = found; at != nullptr && refused; at = at->ai_next) {
            refused = TryConnect(*at, wait) == 0;
        }
        ::freeaddrinfo(found);
        return refused;
    } catch (...) {
        return false;
    }
}

}  // namespace quill
