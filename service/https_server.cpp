/*
 * Runs a loopback HTTPS server on a single io_context thread. Create sets up TLS and the listening
 * socket, Run drives the event loop, and Stop, which may be called from another thread, posts a
 * shutdown onto that loop. Each accepted socket becomes a Connection that moves through its phases
 * from handshake to close under one timer that is re-armed for each phase. The Connection hands
 * each parsed request to the RequestHandler together with a Responder, whose Sink posts the reply
 * back onto the server's thread and answers busy if the reply is dropped unanswered. Impl keeps
 * raw pointers to open connections and a count per address, and MakeRoom uses them to evict the
 * lowest-ranked connection when a limit is reached.
 */
#include "service/https_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include "service/request_parsing.h"

namespace quill::service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr const char* kJsonType = "application/json; charset=utf-8";

// TLS 1.2 suites with forward secrecy and authenticated encryption only; TLS 1.3 has no others.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A fault of the request's bytes, as opposed to one of the connection.
bool IsHttpError(const error_code& ec) {
    return ec.category() == make_error_code(http::error::end_of_stream).category();
}

}  // namespace

// Bytes at or below a space, bytes at or above DEL, and backslashes each become "\x" followed by
// AppendHex of the byte; all other bytes pass unchanged. So "GET" stays "GET", while "a b" becomes
// "a\x", then the hex of 0x20, then "b". Escaping the backslash too means a "\x" in the log can
// only come from this function, never from the input.
std::string EscapeForLog(std::string_view text) {
    std::string out;
    // This covers the case where nothing is escaped; each escape only makes the string grow past
    // it.
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '\\') {
            out.append("\\x");
            AppendHex(out, byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Status, content type and body all follow from the failure, so every refusal the server writes
// itself has the same shape.
HttpReply HttpReply::Error(Failure failure) {
    return {FailureHttpStatus(failure), kJsonType, ErrorReply(failure)};
}

// Taking over another responder first answers busy on the one being replaced, if that one had not
// replied yet, so no pending request is left without an answer. Self-assignment changes nothing.
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (sink_) {
            sink_->Deliver(HttpReply::Error(Failure::Busy));
        }
        sink_ = std::move(other.sink_);
    }
    return *this;
}

// A responder destroyed before Reply answers busy, so a handler that drops it or throws still lets
// its connection write and move on.
Responder::~Responder() {
    if (sink_) {
        sink_->Deliver(HttpReply::Error(Failure::Busy));
    }
}

// Moving the sink out before delivering makes a second Reply, and the destructor that follows, do
// nothing, so each sink is delivered to at most once.
void Responder::Reply(HttpReply reply) {
    if (auto sink = std::move(sink_)) {
        sink->Deliver(std::move(reply));
    }
}

namespace {

// Declared here so that Impl can hold pointers to connections before the class is defined below.
class Connection;

}  // namespace

// The io_context is made for one thread. Connections, timers and counts are touched only from
// handlers running on it. Only stopRequested is set from another thread, by Stop.
struct HttpsServer::Impl {
    HttpsServerSettings settings;
    RequestHandler& handler;
    asio::io_context io{1};
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptPause{io};
    // When settings.port is 0 the system picks a port, and this holds the one actually bound.
    int port = 0;
    // Run checks this before starting the loop, in addition to the BeginStop call that Stop posts.
    std::atomic<bool> stopRequested{false};

    // Touched on the server's thread only.
    bool stopping = false;
    // These pointers do not own anything: a connection is kept alive by its pending handlers, and
    // it leaves this set through Unregister, called from its Abort.
    std::unordered_set<Connection*> connections;
    // Open connections per client address. An entry is erased when its count reaches zero, so an
    // entry that is present means at least one connection.
    std::unordered_map<std::string, int> perClient;

    Impl(HttpsServerSettings s, RequestHandler& h) : settings(std::move(s)), handler(h) {}

    void Accept();
    void OnAccept(const error_code& ec, tcp::socket socket);
    bool MakeRoom(const std::string& client);
    void Register(Connection* connection);
    void Unregister(Connection* connection);
    void BeginStop();
    void Log(const std::string& line) const {
        if (settings.log) {
            settings.log(line);
        }
    }
};

namespace {

// Phases run Handshake, Head, Body, Working, Writing, then back to Head on keep-alive or on to
// Closing, ending in Closed. Each async completion first checks that the phase is still the one it
// started in, so a completion that arrives after Abort or after a timeout does nothing. Each
// handler captures shared_from_this, which keeps the object alive while anything is pending.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    enum class Phase { Handshake, Head, Body, Working, Writing, Closing, Closed };

    // The flat_buffer's maximum size is the head limit plus 64 KiB; for example, an 8192-byte head
    // limit gives 8192 + 65536 = 73728 bytes, the most a read can hold at once.
    Connection(HttpsServer::Impl& server, tcp::socket socket, std::string client)
        : server_(server),
          limits_(server.settings.limits),
          stream_(std::move(socket), server.tls),
          timer_(server.io),
          buffer_(limits_.maxRequestHeadBytes + (64u << 10)),
          client_(std::move(client)),
          phaseStart_(Clock::now()) {}

    Phase phase() const { return phase_; }
    Clock::time_point phaseStart() const { return phaseStart_; }
    const std::string& client() const { return client_; }

    // Must be called only once a shared_ptr owns the object, since the handshake handler captures
    // shared_from_this. A handshake that outlasts its deadline is ended by the default branch of
    // OnDeadline.
    void Start() {
        SetPhase(Phase::Handshake);
        Arm(Clock::now() + limits_.tlsHandshakeTimeout);
        stream_.async_handshake(ssl::stream_base::server,
                                [self = shared_from_this()](const error_code& ec) {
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
    void Write(HttpReply reply) {
        if (phase_ != Phase::Working) {
            return;
        }
        // Keep-alive is switched off once the server is stopping, so after a stop the reply is
        // written and the connection closes instead of reading another request.
        SendReply(std::move(reply), keepAlive_ && !server_.stopping, false);
    }

    // Closes at once, whatever is under way.
    void Abort() {
        // A repeated call returns here, so Unregister runs only once for each connection.
        if (phase_ == Phase::Closed) {
            return;
        }
        SetPhase(Phase::Closed);
        Disarm();
        error_code ignored;
        // Closing the socket makes the pending handshake, read or write complete with an error;
        // its handler then sees a phase that no longer matches and returns.
        stream_.next_layer().close(ignored);
        parser_.reset();
        bodyBytes_ = ByteBudget::Ticket();
        server_.Unregister(this);
    }

  private:
    void SetPhase(Phase phase) {
        phase_ = phase;
        phaseStart_ = Clock::now();
    }

    // Each Arm takes a fresh generation number. A wait whose completion was already queued when
    // the timer was re-armed or cancelled still runs, but it sees a newer generation and does
    // nothing. For example, Arm takes generation 3, Disarm moves it to 4, and the old handler
    // compares 3 with 4 and returns.
    void Arm(Clock::time_point deadline) {
        const unsigned generation = ++timerGeneration_;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
            if (!ec && generation == self->timerGeneration_) {
                self->OnDeadline();
            }
        });
    }

    void Disarm() {
        ++timerGeneration_;
        timer_.cancel();
    }

    void OnDeadline() {
        switch (phase_) {
            case Phase::Head:
                // An idle connection just closes; one that began a request is told why.
                if (!parser_ || !parser_->got_some()) {
                    return Abort();
                }
                [[fallthrough]];
            case Phase::Body: {
                // The connection is not closed here. The socket is cancelled, so the pending read
                // completes with an error, and OnHead, ReadBody or OnBody turns that into a
                // timeout reply by checking this flag.
                timedOut_ = true;
                error_code ignored;
                stream_.next_layer().cancel(ignored);
                return;
            }
            case Phase::Working:
                return;
            // Handshake, Writing and Closing have no reply left to give, so their deadline ends
            // the connection.
            default:
                return Abort();
        }
    }

    // Each request starts on a fresh parser, but the buffer is kept, so any bytes already read
    // past the previous request are parsed first.
    void ReadHead() {
        if (server_.stopping) {
            return Abort();
        }
        SetPhase(Phase::Head);
        timedOut_ = false;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.maxRequestHeadBytes));
        // The parser fails with body_limit once a declared or received body goes past
        // maxRequestBytes.
        parser_->body_limit(limits_.maxRequestBytes);
        Arm(Clock::now() + limits_.requestHeadTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](const error_code& ec, std::size_t) {
                                    if (self->phase_ == Phase::Head) {
                                        self->OnHead(ec);
                                    }
                                });
    }

    void OnHead(const error_code& ec) {
        Disarm();
        // For the log, also when the head is refused.
        method_ = std::string(parser_->get().method_string());
        target_ = std::string(parser_->get().target());
        // The timeout is checked before the error, because a read cancelled by OnDeadline also
        // reports an error.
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
            // To get here, request bytes must have arrived and the parser must have rejected them,
            // for example a malformed request line, so the client is told why.
            return Refuse(Failure::BadRequest);
        }
        const auto& head = parser_->get();
        const std::string_view target = head.target();
        // When there is no query this is npos, and substr(0, npos) then takes the whole target as
        // the path.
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
        // Only targets that start with "/" are taken; an empty target, any other form, and a path
        // that PercentDecode rejects are all refused.
        if (target.empty() || target.front() != '/' || !path) {
            return Refuse(Failure::BadRequest);
        }
        path_ = std::move(*path);
        query_ = question == std::string_view::npos ? std::string()
                                                    : std::string(target.substr(question + 1));
        // The handler can refuse on method and path alone, before any budget is taken or any body
        // is read.
        if (auto failure = server_.handler.CheckHead(method_, path_)) {
            // A request without a body has been read whole, so the connection can go on.
            if (parser_->is_done() && parser_->keep_alive() &&
                ++served_ < limits_.maxRequestsPerConnection && !server_.stopping) {
                // served_ is incremented only when the earlier conditions hold. With
                // maxRequestsPerConnection at 100, the hundredth request makes served_ 100, which
                // fails the test, so that reply goes through Refuse and the connection closes.
                return SendReply(HttpReply::Error(*failure), true, false);
            }
            return Refuse(*failure);
        }
        const auto length = parser_->content_length();
        const bool hasBody = parser_->chunked() || (length && *length > 0);
        if (hasBody) {
            // The budget is claimed up front: the declared length, such as 5000 for
            // Content-Length: 5000, or the full maxRequestBytes for a chunked body, whose size is
            // not known yet. If the budget cannot cover the claim, the client is told it is busy
            // before any body is read.
            const std::size_t claim =
                parser_->chunked() ? limits_.maxRequestBytes : static_cast<std::size_t>(*length);
            auto ticket = ByteBudget::Take(server_.settings.budget, claim);
            if (!ticket) {
                return Refuse(Failure::Busy);
            }
            bodyBytes_ = std::move(*ticket);
        }
        // The body deadline counts from the end of the head and covers the whole body, in however
        // many pieces it arrives.
        bodyDeadline_ = Clock::now() + limits_.requestBodyTimeout;
        SetPhase(Phase::Body);
        Arm(bodyDeadline_);
        // A client that sent Expect: 100-continue waits for this interim line before it sends the
        // body. The version check leaves HTTP/1.0 requests out.
        if (hasBody && head.version() >= 11 &&
            beast::iequals(head[http::field::expect], "100-continue")) {
            asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](const error_code& sent, std::size_t) {
                                  if (self->phase_ != Phase::Body) {
                                      return;
                                  }
                                  // A write that failed because of the timeout's socket cancel
                                  // falls through to ReadBody, which answers with the timeout.
                                  if (sent && !self->timedOut_) {
                                      return self->Abort();
                                  }
                                  self->ReadBody();
                              });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        if (timedOut_) {
            Disarm();
            return Refuse(Failure::RequestTimedOut);
        }
        // Reads the rest of the message into the parser. The read completes at the end of the body
        // or on an error, including the cancel from OnDeadline.
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const error_code& ec, std::size_t) {
                             if (self->phase_ == Phase::Body) {
                                 self->OnBody(ec);
                             }
                         });
    }

    void OnBody(const error_code& ec) {
        Disarm();
        if (timedOut_) {
            return Refuse(Failure::RequestTimedOut);
        }
        if (ec) {
            if (ec == http::error::body_limit) {
                return Refuse(Failure::RequestTooLarge);
            }
            // Malformed body bytes, such as a bad chunk, get a reply; a connection that ends in
            // the middle of the body gets none.
            if (IsHttpError(ec) && ec != http::error::end_of_stream &&
                ec != http::error::partial_message) {
                return Refuse(Failure::BadRequest);
            }
            return Abort();
        }
        Dispatch();
    }

    void Dispatch() {
        SetPhase(Phase::Working);
        auto message = parser_->release();
        // The request has been read whole, so there is nothing left for the parser to do.
        parser_.reset();
        // Decided here, while the message is at hand; Write adds the stopping check later.
        keepAlive_ = message.keep_alive() && ++served_ < limits_.maxRequestsPerConnection;
        HttpRequest request;
        request.method = method_;
        request.target = target_;
        request.path = std::move(path_);
        request.query = std::move(query_);
        request.body = std::move(message.body());
        request.bodyBytes = std::move(bodyBytes_);
        try {
            // The Sink holds a shared_ptr to this connection, so the connection stays alive while
            // the handler works, even though it has no I/O pending in Working.
            server_.handler.Handle(std::move(request),
                                   Responder(std::make_shared<Sink>(shared_from_this())));
        } catch (...) {
            // The responder has answered busy on its way out.
        }
    }

    // Answers without reading further; the connection then closes.
    void Refuse(Failure failure) {
        // When the parser is gone or not done, more request bytes may still arrive, so the close
        // that follows drains them.
        const bool unreadInput = !parser_ || !parser_->is_done();
        SendReply(HttpReply::Error(failure), false, unreadInput);
    }

    // Every reply goes through here, including refusals before a head was parsed, where the
    // version falls back to 1.1.
    void SendReply(HttpReply reply, bool keepAlive, bool unreadInput) {
        SetPhase(Phase::Writing);
        // A refused client may be slow to read as well; it gets as long as the linger.
        Arm(Clock::now() + (unreadInput ? limits_.lingerTimeout : limits_.replyTimeout));
        const unsigned version =
            parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        // Kept in a member because async_write needs the message to outlive this call; the
        // completion handler releases it.
        response_ = std::make_unique<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), version);
        response_->set(http::field::content_type, reply.contentType);
        response_->keep_alive(keepAlive);
        const std::size_t size = reply.body.size();
        // A reply to HEAD announces the length of the body it would have had, but carries no body.
        if (isHead_) {
            response_->content_length(size);
        } else {
            response_->body() = std::move(reply.body);
            response_->prepare_payload();
        }
        // Method and target come from the client, so they are escaped; empty ones, as when no head
        // was parsed, are logged as "-".
        server_.Log((method_.empty() ? std::string("-") : EscapeForLog(method_)) + " " +
                    (target_.empty() ? std::string("-") : EscapeForLog(target_)) + " -> " +
                    std::to_string(reply.status) + ", " + std::to_string(size) + " bytes");
        http::async_write(
            stream_, *response_,
            [self = shared_from_this(), keepAlive, unreadInput](const error_code& ec, std::size_t) {
                if (self->phase_ != Phase::Writing) {
                    return;
                }
                self->Disarm();
                self->response_.reset();
                if (ec) {
                    return self->Abort();
                }
                // With keep-alive, the connection goes straight on to the next request over the
                // same TLS stream.
                if (keepAlive) {
                    return self->ReadHead();
                }
                self->Close(unreadInput);
            });
    }

    // Closes after the reply: with TLS's own closing message when the client has sent nothing
    // more; otherwise the rest of what it sends is read and dropped for a little while, since
    // closing on unread bytes resets the connection and can take the reply with it.
    void Close(bool unreadInput) {
        // During a stop there is no lingering: the socket is closed at once.
        if (server_.stopping) {
            return Abort();
        }
        SetPhase(Phase::Closing);
        // The linger deadline bounds both the TLS shutdown and the draining; when it fires, the
        // default branch of OnDeadline aborts.
        Arm(Clock::now() + limits_.lingerTimeout);
        if (!unreadInput) {
            stream_.async_shutdown(
                [self = shared_from_this()](const error_code&) { self->Abort(); });
            return;
        }
        error_code ignored;
        // Only the TCP send side is shut down: the client sees the end of the stream while reading
        // continues, and no TLS close message is sent.
        stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
        Drain();
    }

    void Drain() {
        // Reads the raw socket below TLS into a fixed 16 KiB scratch array and discards the bytes.
        // It repeats until the client closes, a read fails, or the linger deadline aborts the
        // connection.
        stream_.next_layer().async_read_some(
            asio::buffer(drain_), [self = shared_from_this()](const error_code& ec, std::size_t) {
                if (self->phase_ != Phase::Closing) {
                    return;
                }
                if (ec) {
                    return self->Abort();
                }
                self->Drain();
            });
    }

    // Carries the reply back from whatever thread the handler replies on. Its work guard keeps
    // io.run from returning while a reply is still owed.
    class Sink : public Responder::Sink {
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

    HttpsServer::Impl& server_;
    const ServiceLimits& limits_;
    ssl::stream<tcp::socket> stream_;
    asio::steady_timer timer_;
    unsigned timerGeneration_ = 0;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<http::response<http::string_body>> response_;
    std::array<char, 16384> drain_{};
    ByteBudget::Ticket bodyBytes_;
    std::string client_;
    Phase phase_ = Phase::Handshake;
    Clock::time_point phaseStart_;
    Clock::time_point bodyDeadline_;
    bool timedOut_ = false;
    bool keepAlive_ = false;
    bool isHead_ = false;
    int served_ = 0;
    std::string method_;
    std::string target_;
    std::string path_;
    std::string query_;
};

// Which connection gives way first: one already closing, then one that has not begun a request,
// then one still sending its body; among equals the one that has waited longest.
int EvictionRank(Connection::Phase phase) {
    switch (phase) {
        case Connection::Phase::Closing:
            return 0;
        case Connection::Phase::Handshake:
        case Connection::Phase::Head:
            return 1;
        case Connection::Phase::Body:
            return 2;
        default:
            return -1;  // a request is being worked on or answered
    }
}

}  // namespace

void HttpsServer::Impl::Accept() {
    acceptor.async_accept(
        [this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpsServer::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
    // operation_aborted comes from closing the acceptor in BeginStop; no new accept is started
    // after it.
    if (stopping || ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        // Out of descriptors, most likely: try again shortly rather than spin.
        acceptPause.expires_after(std::chrono::milliseconds(100));
        acceptPause.async_wait([this](const error_code& waited) {
            if (!waited && !stopping) {
                Accept();
            }
        });
        return;
    }
    error_code ignored;
    // Disables Nagle's algorithm so that small replies go out without delay; a failure here is
    // ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    error_code endpointError;
    const auto peer = socket.remote_endpoint(endpointError);
    // A socket whose peer address cannot be read is dropped and closes when it goes out of scope.
    if (!endpointError) {
        std::string client = peer.address().to_string();
        // When MakeRoom finds no connection to evict, the new socket is dropped in the same way.
        if (MakeRoom(client)) {
            // The local shared_ptr ends with this scope; from then on, the handshake handler that
            // Start leaves pending keeps the connection alive.
            auto connection = std::make_shared<Connection>(*this, std::move(socket), client);
            Register(connection.get());
            connection->Start();
        }
    }
    // Accepting resumes in every case except a stop or an accept error.
    Accept();
}

// Checks two limits, one per client address and one overall. If the client is at its own limit,
// only its own connections are candidates; otherwise any connection is. The lowest rank wins, and
// ties go to the earliest phaseStart. For example, in a full table with a Head connection started
// 10 s ago and a Closing one started 1 s ago, the Closing one is aborted.
bool HttpsServer::Impl::MakeRoom(const std::string& client) {
    const auto found = perClient.find(client);
    const bool clientFull =
        found != perClient.end() && found->second >= settings.limits.maxConnectionsPerClient;
    const bool full = static_cast<int>(connections.size()) >= settings.limits.maxConnections;
    if (!clientFull && !full) {
        return true;
    }
    Connection* victim = nullptr;
    for (Connection* c : connections) {
        const int rank = EvictionRank(c->phase());
        if (rank < 0 || (clientFull && c->client() != client)) {
            continue;
        }
        if (victim == nullptr || rank < EvictionRank(victim->phase()) ||
            (rank == EvictionRank(victim->phase()) && c->phaseStart() < victim->phaseStart())) {
            victim = c;
        }
    }
    if (victim == nullptr) {
        return false;
    }
    // Abort is called only after the loop, because it erases the victim from connections through
    // Unregister, and Unregister also lowers that client's count.
    victim->Abort();
    return true;
}

void HttpsServer::Impl::Register(Connection* connection) {
    connections.insert(connection);
    ++perClient[connection->client()];
}

void HttpsServer::Impl::Unregister(Connection* connection) {
    // Unregistering twice does no harm: the second erase finds nothing, and the count is left
    // alone.
    if (connections.erase(connection) == 0) {
        return;
    }
    const auto found = perClient.find(connection->client());
    if (found != perClient.end() && --found->second <= 0) {
        perClient.erase(found);
    }
}

void HttpsServer::Impl::BeginStop() {
    // A repeated call returns here, so both Run's check and Stop's posted call can reach this
    // function.
    if (stopping) {
        return;
    }
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
    // Requests being worked on are answered, then their connections close.
    const std::vector<Connection*> open(connections.begin(), connections.end());
    for (Connection* c : open) {
        if (c->phase() != Connection::Phase::Working) {
            c->Abort();
        }
    }
}

// On success, fills server and returns nullopt; on failure, returns a message and leaves server
// untouched.
std::optional<std::string> HttpsServer::Create(HttpsServerSettings settings,
                                               RequestHandler& handler,
                                               std::unique_ptr<HttpsServer>& server) {
    auto impl = std::make_unique<Impl>(std::move(settings), handler);
    const HttpsServerSettings& s = impl->settings;
    // When no budget is given, the server makes its own, sized by maxBufferedBytes.
    if (!s.budget) {
        impl->settings.budget = ByteBudget::Create(s.limits.maxBufferedBytes);
    }
    SSL_CTX* ctx = impl->tls.native_handle();
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                          ssl::context::single_dh_use);
    // Besides the option flags, the minimum protocol version is set directly, renegotiation is
    // turned off, and the server's cipher order is preferred.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    error_code ec;
    const bool ciphersSet = SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1;
    if (ciphersSet) {
        impl->tls.use_certificate_chain_file(s.certPath, ec);
    }
    if (ciphersSet && !ec) {
        impl->tls.use_private_key_file(s.keyPath, ssl::context::pem, ec);
    }
    // Cipher list, certificate, key and the match between key and certificate are checked
    // together; any failure gives a single message that names both files.
    if (!ciphersSet || ec || SSL_CTX_check_private_key(ctx) != 1) {
        return "cannot use the certificate " + s.certPath + " with the key " + s.keyPath;
    }
    // Listens on the loopback address only, so only this machine can connect.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                 static_cast<unsigned short>(s.port));
    tcp::acceptor& acceptor = impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return "cannot listen on 127.0.0.1:" + std::to_string(s.port) +
               " (is another program using it?)";
    }
    // With port 0 in the settings the system picks a free port; reading the bound endpoint back
    // lets Port report it.
    impl->port = acceptor.local_endpoint(ec).port();
    impl->Accept();
    server.reset(new HttpsServer(std::move(impl)));
    return std::nullopt;
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsServer::~HttpsServer() = default;

int HttpsServer::Port() const {
    return impl_->port;
}

// Blocks this thread until the io_context runs out of work. After a stop, that happens once the
// acceptor is closed, every connection has ended and every owed reply has been delivered.
void HttpsServer::Run() {
    Impl& s = *impl_;
    // A stop requested before Run starts takes effect before any handler runs.
    if (s.stopRequested) {
        s.BeginStop();
    }
    s.io.run();
}

void HttpsServer::Stop() {
    Impl& s = *impl_;
    s.stopRequested = true;
    // Callable from any thread: the flag is atomic, and BeginStop runs on the server's thread. The
    // captured reference needs the server to outlive the posted call.
    asio::post(s.io, [&s] { s.BeginStop(); });
}

}  // namespace quill::service
