// One connection of the HTTPS front end, from the TLS handshake to its close: reads a request
// head and body under their deadlines, hands the request on, writes the reply and then reads the
// next request or closes. Lives on the server's thread; only the Responder crosses threads.
//
// Internal to the front end: it includes Beast, which only the front end's files compile with.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "service/https_server.h"

namespace quill::service {

class Connection;

// What a connection needs of the server that accepted it.
class ConnectionHost {
  public:
    ConnectionHost(HttpsServerSettings s, RequestHandler& h)
        : settings(std::move(s)), handler(h) {}
    virtual ~ConnectionHost() = default;
    ConnectionHost(const ConnectionHost&) = delete;
    ConnectionHost& operator=(const ConnectionHost&) = delete;

    // A connection that has closed leaves the server's tables.
    virtual void Unregister(Connection* connection) = 0;

    void Log(const std::string& line) const {
        if (settings.log) {
            settings.log(line);
        }
    }

    HttpsServerSettings settings;
    RequestHandler& handler;
    boost::asio::io_context io{1};
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
    // Set once the server stops: no new request is read. On the server's thread only.
    bool stopping = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Handshake, Head, Body, Working, Writing, Closing, Closed };

    Connection(ConnectionHost& server, boost::asio::ip::tcp::socket socket, std::string client);

    Phase phase() const { return phase_; }
    Clock::time_point phaseStart() const { return phaseStart_; }
    const std::string& client() const { return client_; }

    void Start();
    // The reply of the request under way; dropped when the connection has closed meanwhile.
    void Write(HttpReply reply);
    // Closes at once, whatever is under way; the work on its request is cancelled.
    void Abort();
    // Which connection gives way first when the table is full: lower first; negative never.
    int EvictionRank() const;

  private:
    class Sink;
    using ErrorCode = boost::system::error_code;

    void SetPhase(Phase phase);
    void Arm(Clock::time_point deadline);
    void Disarm();
    void OnDeadline();
    void ReadHead();
    void OnHead(const ErrorCode& ec);
    void ReadBody();
    void OnBody(const ErrorCode& ec);
    void Dispatch();
    void Refuse(Failure failure);
    void SendReply(HttpReply reply, bool keepAlive, bool unreadInput);
    void Close(bool unreadInput);
    void Drain();
    bool PeerGone();

    ConnectionHost& server_;
    const ServiceLimits& limits_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    boost::asio::steady_timer timer_;
    unsigned timerGeneration_ = 0;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::unique_ptr<boost::beast::http::response<boost::beast::http::string_body>> response_;
    std::array<char, 16384> drain_{};
    // What the body received so far holds of the budget.
    ByteBudget::Ticket bodyBytes_;
    // Shared with the work on the request under way; null between requests.
    std::shared_ptr<RequestControl> control_;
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

}  // namespace quill::service
