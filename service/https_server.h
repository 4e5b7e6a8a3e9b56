// The service's HTTPS front end. One thread serves every connection with non-blocking sockets,
// so a slow or idle client costs a socket and a little memory, never a thread. Each step of a
// connection has a deadline for the whole step (TLS handshake, request head, body, reply), the
// connections are capped in number and per client address, and a refused request closes its
// connection, so that the rest of its bytes can never be read as another request.
//
// Complete requests go to a RequestHandler, which answers at once or hands the work to threads
// of its own and answers later through the Responder.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/byte_budget.h"
#include "service/replies.h"
#include "service/service_limits.h"

namespace quill::service {

// What a connection and the work on its request tell each other across threads. The connection
// cancels it when it closes before the reply, so that the work stops early and lets go of what it
// holds; the work says while it waits on an image download, which makes the connection one of the
// first to give way when the connection table is full.
class RequestControl {
  public:
    bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool WaitingOnFetch() const { return waitingOnFetch_.load(std::memory_order_relaxed); }
    void SetWaitingOnFetch(bool waiting) {
        waitingOnFetch_.store(waiting, std::memory_order_relaxed);
    }

  private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> waitingOnFetch_{false};
};

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded, without the query
    std::string query;   // as sent, without the "?"
    std::string body;
    // The bytes of the budget that the body holds; kept as long as the body is.
    ByteBudget::Ticket bodyBytes;
    // Never null for a request the server hands on.
    std::shared_ptr<RequestControl> control;
};

struct HttpReply {
    int status = 200;
    std::string contentType;
    std::string body;

    static HttpReply Error(Failure failure);
};

// Carries the one reply of a request back to its connection, from any thread. One that is
// dropped without a reply answers "service busy", so no request is ever left without an answer.
class Responder {
  public:
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void Deliver(HttpReply reply) = 0;
    };

    explicit Responder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void Reply(HttpReply reply);

  private:
    std::shared_ptr<Sink> sink_;
};

class RequestHandler {
  public:
    virtual ~RequestHandler() = default;
    // On the server's thread once the head is in: a failure is answered at once, the body is not
    // read and the connection closes.
    virtual std::optional<Failure> CheckHead(std::string_view method, std::string_view path) = 0;
    // On the server's thread once the whole request is in. Must not block.
    virtual void Handle(HttpRequest request, Responder responder) = 0;
};

struct HttpsServerSettings {
    int port = 0;  // 0: any free port
    std::string certPath;
    std::string keyPath;
    ServiceLimits limits;
    std::shared_ptr<ByteBudget> budget;
    // One line per request, without its newline; null for none.
    std::function<void(const std::string&)> log;
};

class HttpsServer {
  public:
    // Loads the certificate and binds 127.0.0.1; a message on failure.
    static std::optional<std::string> Create(HttpsServerSettings settings, RequestHandler& handler,
                                             std::unique_ptr<HttpsServer>& server);
    ~HttpsServer();

    int Port() const;
    // Serves until Stop(); returns once every reply under way has been sent or dropped.
    void Run();
    // From any thread, also before Run().
    void Stop();
    // Stop() for when nobody waits for the replies under way: every connection closes at once
    // and the work on its request is cancelled.
    void Abandon();

    struct Impl;

  private:
    explicit HttpsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A request target for the log: bytes that could end or forge a line, and the backslash that
// marks the escapes, are written as \xHH.
std::string EscapeForLog(std::string_view text);

}  // namespace quill::service
