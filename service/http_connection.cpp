#include "service/http_connection.h"

#include <cstdint>
#include <poll.h>
#include <string_view>
#include <utility>

#include "service/request_parsing.h"

namespace quill::service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = Connection::Clock;
using ErrorCode = boost::system::error_code;

// How often a connection whose request is being worked on looks whether its client has gone.
constexpr std::chrono::milliseconds kWatchInterval{100};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A fault of the request's bytes, as opposed to one of the connection.
bool IsHttpError(const ErrorCode& ec) {
    return ec.category() == make_error_code(http::error::end_of_stream).category();
}

}  // namespace

// Carries the reply back to the server's thread.
class Connection::Sink : public Responder::Sink {
  public:
    explicit Sink(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)), work_(connection_->server_.io.get_executor()) {}
    void Deliver(HttpReply reply) override {
        // The connection is let go on the server's thread, where it lives.
        asio::post(work_.get_executor(),
                   [connection = std::move(connection_), reply = std::move(reply)]() mutable {
                       connection->Write(std::move(reply));
                   });
    }

  private:
    std::shared_ptr<Connection> connection_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

Connection::Connection(ConnectionHost& server, tcp::socket socket, std::string client)
    : server_(server),
      limits_(server.settings.limits),
      stream_(std::move(socket), server.tls),
      timer_(server.io),
      buffer_(limits_.maxRequestHeadBytes + (64u << 10)),
      client_(std::move(client)),
      phaseStart_(Clock::now()) {}

void Connection::Start() {
    SetPhase(Phase::Handshake);
    Arm(Clock::now() + limits_.tlsHandshakeTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](const ErrorCode& ec) {
                                if (self->phase_ != Phase::Handshake) {
                                    return;
                                }
                                if (ec) {
                                    return self->Abort();
                                }
                                self->ReadHead();
                            });
}

// The reply of the request under way; dropped when the connection has closed meanwhile.
void Connection::Write(HttpReply reply) {
    if (phase_ != Phase::Working) {
        return;
    }
    control_.reset();
    SendReply(std::move(reply), keepAlive_ && !server_.stopping, false);
}

// Closes at once, whatever is under way.
void Connection::Abort() {
    if (phase_ == Phase::Closed) {
        return;
    }
    SetPhase(Phase::Closed);
    Disarm();
    // Nobody is left to read the reply: the work on it stops and lets go of what it holds.
    if (control_) {
        control_->Cancel();
        control_.reset();
    }
    ErrorCode ignored;
    stream_.next_layer().close(ignored);
    parser_.reset();
    bodyBytes_ = ByteBudget::Ticket();
    server_.Unregister(this);
}

void Connection::SetPhase(Phase phase) {
    phase_ = phase;
    phaseStart_ = Clock::now();
}

void Connection::Arm(Clock::time_point deadline) {
    const unsigned generation = ++timerGeneration_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), generation](const ErrorCode& ec) {
        if (!ec && generation == self->timerGeneration_) {
            self->OnDeadline();
        }
    });
}

void Connection::Disarm() {
    ++timerGeneration_;
    timer_.cancel();
}

void Connection::OnDeadline() {
    switch (phase_) {
        case Phase::Head:
            // An idle connection just closes; one that began a request is told why.
            if (!parser_ || !parser_->got_some()) {
                return Abort();
            }
            [[fallthrough]];
        case Phase::Body: {
            timedOut_ = true;
            ErrorCode ignored;
            stream_.next_layer().cancel(ignored);
            return;
        }
        case Phase::Working:
            if (PeerGone()) {
                return Abort();
            }
            return Arm(Clock::now() + kWatchInterval);
        default:
            return Abort();
    }
}

void Connection::ReadHead() {
    if (server_.stopping) {
        return Abort();
    }
    SetPhase(Phase::Head);
    timedOut_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.maxRequestHeadBytes));
    parser_->body_limit(limits_.maxRequestBytes);
    Arm(Clock::now() + limits_.requestHeadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                                if (self->phase_ == Phase::Head) {
                                    self->OnHead(ec);
                                }
                            });
}

void Connection::OnHead(const ErrorCode& ec) {
    Disarm();
    // For the log, also when the head is refused.
    method_ = std::string(parser_->get().method_string());
    target_ = std::string(parser_->get().target());
    if (timedOut_) {
        return Refuse(Failure::RequestTimedOut);
    }
    if (ec) {
        if (ec == http::error::body_limit) {
            return Refuse(Failure::RequestTooLarge);
        }
        // A closed or broken connection, or one closed between requests, gets no reply.
        if (!IsHttpError(ec) || ec == http::error::end_of_stream ||
            ec == http::error::partial_message || !parser_->got_some()) {
            return Abort();
        }
        return Refuse(Failure::BadRequest);
    }
    const auto& head = parser_->get();
    const std::string_view target = head.target();
    const std::size_t question = target.find('?');
    isHead_ = head.method() == http::verb::head;
    // Any other transfer coding leaves the body's end unknown: its bytes could be read as
    // another request.
    if (head.find(http::field::transfer_encoding) != head.end() && !parser_->chunked()) {
        return Refuse(Failure::BadRequest);
    }
    // "+" stays itself in a path.
    std::optional<std::string> path =
        PercentDecode(target.substr(0, question), PercentPlus::Itself);
    if (target.empty() || target.front() != '/' || !path) {
        return Refuse(Failure::BadRequest);
    }
    path_ = std::move(*path);
    query_ = question == std::string_view::npos ? std::string()
                                                : std::string(target.substr(question + 1));
    if (auto failure = server_.handler.CheckHead(method_, path_)) {
        // A request without a body has been read whole, so the connection can go on.
        if (parser_->is_done() && parser_->keep_alive() &&
            ++served_ < limits_.maxRequestsPerConnection && !server_.stopping) {
            return SendReply(HttpReply::Error(*failure), true, false);
        }
        return Refuse(*failure);
    }
    const auto length = parser_->content_length();
    const bool hasBody = parser_->chunked() || (length && *length > 0);
    if (hasBody) {
        // Empty for now: it grows with the bytes as they come.
        auto ticket = ByteBudget::Take(server_.settings.budget, 0);
        if (!ticket) {
            return Refuse(Failure::Busy);
        }
        bodyBytes_ = std::move(*ticket);
    }
    bodyDeadline_ = Clock::now() + limits_.requestBodyTimeout;
    SetPhase(Phase::Body);
    Arm(bodyDeadline_);
    if (hasBody && head.version() >= 11 &&
        beast::iequals(head[http::field::expect], "100-continue")) {
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](const ErrorCode& written, std::size_t) {
                              if (self->phase_ != Phase::Body) {
                                  return;
                              }
                              if (written && !self->timedOut_) {
                                  return self->Abort();
                              }
                              self->ReadBody();
                          });
        return;
    }
    ReadBody();
}

void Connection::ReadBody() {
    if (timedOut_) {
        Disarm();
        return Refuse(Failure::RequestTimedOut);
    }
    if (parser_->is_done()) {
        return OnBody(ErrorCode());
    }
    // Piece by piece, so that the budget is charged for what has come, never for what the head
    // declares: a client that declares much and sends little holds little.
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                              if (self->phase_ != Phase::Body) {
                                  return;
                              }
                              if (ec || self->timedOut_) {
                                  return self->OnBody(ec);
                              }
                              if (!self->bodyBytes_.GrowTo(self->parser_->get().body().size())) {
                                  self->Disarm();
                                  return self->Refuse(Failure::Busy);
                              }
                              self->ReadBody();
                          });
}

void Connection::OnBody(const ErrorCode& ec) {
    Disarm();
    if (timedOut_) {
        return Refuse(Failure::RequestTimedOut);
    }
    if (ec) {
        if (ec == http::error::body_limit) {
            return Refuse(Failure::RequestTooLarge);
        }
        if (IsHttpError(ec) && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
            return Refuse(Failure::BadRequest);
        }
        return Abort();
    }
    Dispatch();
}

void Connection::Dispatch() {
    SetPhase(Phase::Working);
    auto message = parser_->release();
    parser_.reset();
    keepAlive_ = message.keep_alive() && ++served_ < limits_.maxRequestsPerConnection;
    HttpRequest request;
    request.method = method_;
    request.target = target_;
    request.path = std::move(path_);
    request.query = std::move(query_);
    request.body = std::move(message.body());
    request.bodyBytes = std::move(bodyBytes_);
    control_ = std::make_shared<RequestControl>();
    request.control = control_;
    // From now on nothing is read until the reply, so a client that goes would go unseen.
    Arm(Clock::now() + kWatchInterval);
    try {
        server_.handler.Handle(std::move(request),
                               Responder(std::make_shared<Sink>(shared_from_this())));
    } catch (...) {
        // The responder has answered busy on its way out.
    }
}

// Answers without reading further; the connection then closes.
void Connection::Refuse(Failure failure) {
    const bool unreadInput = !parser_ || !parser_->is_done();
    SendReply(HttpReply::Error(failure), false, unreadInput);
}

void Connection::SendReply(HttpReply reply, bool keepAlive, bool unreadInput) {
    SetPhase(Phase::Writing);
    // A refused client may be slow to read as well; it gets as long as the linger.
    Arm(Clock::now() + (unreadInput ? limits_.lingerTimeout : limits_.replyTimeout));
    const unsigned version =
        parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    response_ = std::make_unique<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version);
    response_->set(http::field::content_type, reply.contentType);
    response_->keep_alive(keepAlive);
    const std::size_t size = reply.body.size();
    if (isHead_) {
        response_->content_length(size);
    } else {
        response_->body() = std::move(reply.body);
        response_->prepare_payload();
    }
    server_.Log((method_.empty() ? std::string("-") : EscapeForLog(method_)) + " " +
                (target_.empty() ? std::string("-") : EscapeForLog(target_)) + " -> " +
                std::to_string(reply.status) + ", " + std::to_string(size) + " bytes");
    http::async_write(
        stream_, *response_,
        [self = shared_from_this(), keepAlive, unreadInput](const ErrorCode& ec, std::size_t) {
            if (self->phase_ != Phase::Writing) {
                return;
            }
            self->Disarm();
            self->response_.reset();
            if (ec) {
                return self->Abort();
            }
            if (keepAlive) {
                return self->ReadHead();
            }
            self->Close(unreadInput);
        });
}

// Closes after the reply: with TLS's own closing message when the client has sent nothing
// more; otherwise the rest of what it sends is read and dropped for a little while, since
// closing on unread bytes resets the connection and can take the reply with it.
void Connection::Close(bool unreadInput) {
    if (server_.stopping) {
        return Abort();
    }
    SetPhase(Phase::Closing);
    Arm(Clock::now() + limits_.lingerTimeout);
    if (!unreadInput) {
        stream_.async_shutdown(
            [self = shared_from_this()](const ErrorCode&) { self->Abort(); });
        return;
    }
    ErrorCode ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    Drain();
}

void Connection::Drain() {
    stream_.next_layer().async_read_some(
        asio::buffer(drain_), [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
            if (self->phase_ != Phase::Closing) {
                return;
            }
            if (ec) {
                return self->Abort();
            }
            self->Drain();
        });
}

// The client has closed its side or the connection is broken. Pipelined bytes do not count:
// only the end of what the client sends.
bool Connection::PeerGone() {
    pollfd watched{};
    watched.fd = stream_.next_layer().native_handle();
    watched.events = POLLRDHUP;
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Which connection gives way first: one already closing, then one whose request waits on an
// image download (a stalled site must not lock newcomers out), then one that has not begun a
// request, then one still sending its body; among equals the one that has waited longest.
int Connection::EvictionRank() const {
    switch (phase_) {
        case Phase::Closing:
            return 0;
        case Phase::Working:
            return control_ && control_->WaitingOnFetch() ? 1 : -1;
        case Phase::Handshake:
        case Phase::Head:
            return 2;
        case Phase::Body:
            return 3;
        default:
            return -1;  // a request is being worked on or answered
    }
}

}  // namespace quill::service
