/*
 * A loopback TCP client, optionally wrapped in OpenSSL TLS, where every handshake, write and read
 * is bounded by a deadline. The constructor connects and then makes the socket non-blocking, so
 * StartTls, Send and Receive loop on WANT_READ, WANT_WRITE or EAGAIN and wait in poll until their
 * own deadline. Incoming bytes pile up in received_. ReadReply cuts one HTTP reply off the front
 * of received_, and both ReadReply and WaitForClose call Receive until closed_ is set or time runs
 * out. StartTls works only after a successful connect and before the first encrypted Send.
 */
#include "tests/service/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/err.h>

namespace quill::service::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll treats a negative timeout as waiting forever, while zero returns at
// once.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// True when poll reports any event on the fd, including error or hang-up. On EINTR it polls again
// with only the time still left, so a signal neither ends nor extends the wait.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    while (true) {
        const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

// When socket or connect fails, fd_ is left at -1, which Connected() reports and StartTls refuses.
RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Non-blocking from here on, so that every wait below has its own bound.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawClient::~RawClient() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
    if (ctx_ != nullptr) {
        SSL_CTX_free(ctx_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RawClient::StartTls(const TlsOptions& options) {
    if (fd_ < 0 || ssl_ != nullptr) {
        return false;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) {
        return false;
    }
    // The tests look at what the service offers, not at who it is.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    // TLS 1.0 and security level 0 let a test offer old versions and weak suites, so it can see
    // whether the service turns them down.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_security_level(ctx_, 0);
    if (options.maxVersion != 0) {
        SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
    }
    if (!options.cipherList.empty() &&
        SSL_CTX_set_cipher_list(ctx_, options.cipherList.c_str()) != 1) {
        return false;
    }
    if (!options.tls13Suites.empty() &&
        SSL_CTX_set_ciphersuites(ctx_, options.tls13Suites.c_str()) != 1) {
        return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "127.0.0.1");
    // One 10-second deadline covers the whole handshake, however many read and write rounds it
    // takes.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (true) {
        const int result = SSL_connect(ssl_);
        if (result == 1) {
            return true;
        }
        const int error = SSL_get_error(ssl_, result);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            // The error queue is emptied so that stale entries do not sway later SSL_get_error
            // calls on this thread.
            ERR_clear_error();
            return false;
        }
        if (!WaitFor(fd_, events, deadline)) {
            return false;
        }
    }
}

bool RawClient::Send(std::string_view bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!bytes.empty()) {
        if (ssl_ != nullptr) {
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            // A TLS write may first need to read, so the wait follows whichever direction
            // SSL_get_error asked for.
            const short events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
                !WaitFor(fd_, events, deadline)) {
                ERR_clear_error();
                return false;
            }
            continue;
        }
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(fd_, POLLOUT, deadline)) {
                return false;
            }
        } else {
            // A zero return or any errno other than EAGAIN or EINTR ends the send as a failure.
            return false;
        }
    }
    return true;
}

// Keeps reading while data flows. When a read would block, it returns true at once if anything
// arrived, or otherwise waits once until the deadline and returns true on timeout. End of stream
// or a hard error sets closed_ and returns false.
bool RawClient::Receive(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    char buffer[16384];
    bool gotSome = false;
    while (!closed_) {
        int error = SSL_ERROR_NONE;
        if (ssl_ != nullptr) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n > 0) {
                received_.append(buffer, static_cast<std::size_t>(n));
                gotSome = true;
                continue;
            }
            error = SSL_get_error(ssl_, n);
            ERR_clear_error();
        } else {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received_.append(buffer, static_cast<std::size_t>(n));
                gotSome = true;
                continue;
            }
            // recv results are mapped onto SSL codes so one check serves both paths. Would-block
            // becomes WANT_READ; zero (orderly close) or any other error becomes ZERO_RETURN,
            // which marks the connection closed.
            error = n < 0 && (errno == EAGAIN || errno == EINTR) ? SSL_ERROR_WANT_READ
                                                                 : SSL_ERROR_ZERO_RETURN;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            closed_ = true;
            break;
        }
        if (gotSome || !WaitFor(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
            return true;
        }
    }
    return false;
}

bool RawClient::WaitForClose(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!closed_ && Clock::now() < deadline) {
        // Receive returns after each batch, so the loop calls it again with whatever time remains.
        Receive(std::chrono::milliseconds(MillisecondsLeft(deadline)));
    }
    return closed_;
}

std::string RawClient::ReadReply(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (true) {
        const std::size_t headEnd = received_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::size_t length = 0;
            const std::string head = received_.substr(0, headEnd);
            const std::size_t field = head.find("Content-Length: ");
            if (field != std::string::npos) {
                // 16 skips the field name. The match is case-sensitive, so a head spelled
                // otherwise counts as having no body.
                length = std::strtoul(head.c_str() + field + 16, nullptr, 10);
            }
            // An interim reply has no body and is followed by the real one.
            const bool interim = head.rfind("HTTP/1.1 1", 0) == 0;
            // For example, a head ending at offset 100 with Content-Length 5 needs 109 bytes. An
            // "HTTP/1.1 100" head needs only 104 and leaves the rest in received_ for the next
            // call.
            const std::size_t total = headEnd + 4 + (interim ? 0 : length);
            if (received_.size() >= total) {
                std::string reply = received_.substr(0, total);
                received_.erase(0, total);
                return reply;
            }
        }
        // This is checked only after parsing, so a reply already buffered is still returned after
        // a close or a passed deadline.
        if (closed_ || Clock::now() >= deadline) {
            return {};
        }
        Receive(std::chrono::milliseconds(MillisecondsLeft(deadline)));
    }
}

int StatusOf(const std::string& reply) {
    if (reply.size() < 12 || reply.rfind("HTTP/1.", 0) != 0) {
        return 0;
    }
    // The code starts at offset 9, and the size check makes sure three digits can follow. atoi
    // stops at the space, so "HTTP/1.1 404 Not Found" gives 404.
    return std::atoi(reply.c_str() + 9);
}

}  // namespace quill::service::testing
