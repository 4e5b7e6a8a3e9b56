#include "service/https_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <openssl/ssl.h>

#include "service/http_connection.h"
#include "service/request_parsing.h"

namespace quill::service {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kJsonType = "application/json; charset=utf-8";

// TLS 1.2 suites with forward secrecy and authenticated encryption only; TLS 1.3 has no others.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

std::string EscapeForLog(std::string_view text) {
    std::string out;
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

HttpReply HttpReply::Error(Failure failure) {
    return {FailureHttpStatus(failure), kJsonType, ErrorReply(failure)};
}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (sink_) {
            sink_->Deliver(HttpReply::Error(Failure::Busy));
        }
        sink_ = std::move(other.sink_);
    }
    return *this;
}

Responder::~Responder() {
    if (sink_) {
        sink_->Deliver(HttpReply::Error(Failure::Busy));
    }
}

void Responder::Reply(HttpReply reply) {
    if (auto sink = std::move(sink_)) {
        sink->Deliver(std::move(reply));
    }
}

struct HttpsServer::Impl : ConnectionHost {
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptPause{io};
    int port = 0;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> abandonRequested{false};

    // Touched on the server's thread only.
    std::unordered_set<Connection*> connections;
    std::unordered_map<std::string, int> perClient;

    Impl(HttpsServerSettings s, RequestHandler& h) : ConnectionHost(std::move(s), h) {}

    void Accept();
    void OnAccept(const error_code& ec, tcp::socket socket);
    bool MakeRoom(const std::string& client);
    void Register(Connection* connection);
    void Unregister(Connection* connection) override;
    void BeginStop(bool abandon);
};

void HttpsServer::Impl::Accept() {
    acceptor.async_accept(
        [this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpsServer::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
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
    socket.set_option(tcp::no_delay(true), ignored);
    error_code endpointError;
    const auto peer = socket.remote_endpoint(endpointError);
    if (!endpointError) {
        std::string client = peer.address().to_string();
        if (MakeRoom(client)) {
            auto connection = std::make_shared<Connection>(*this, std::move(socket), client);
            Register(connection.get());
            connection->Start();
        }
    }
    Accept();
}

bool HttpsServer::Impl::MakeRoom(const std::string& client) {
    const auto found = perClient.find(client);
    const bool clientFull =
        found != perClient.end() && found->second >= settings.limits.maxConnectionsPerClient;
    const bool full = static_cast<int>(connections.size()) >= settings.limits.maxConnections;
    if (!clientFull && !full) {
        return true;
    }
    Connection* victim = nullptr;
    int victimRank = -1;
    for (Connection* c : connections) {
        const int rank = c->EvictionRank();
        if (rank < 0 || (clientFull && c->client() != client)) {
            continue;
        }
        if (victim == nullptr || rank < victimRank ||
            (rank == victimRank && c->phaseStart() < victim->phaseStart())) {
            victim = c;
            victimRank = rank;
        }
    }
    if (victim == nullptr) {
        return false;
    }
    victim->Abort();
    return true;
}

void HttpsServer::Impl::Register(Connection* connection) {
    connections.insert(connection);
    ++perClient[connection->client()];
}

void HttpsServer::Impl::Unregister(Connection* connection) {
    if (connections.erase(connection) == 0) {
        return;
    }
    const auto found = perClient.find(connection->client());
    if (found != perClient.end() && --found->second <= 0) {
        perClient.erase(found);
    }
}

void HttpsServer::Impl::BeginStop(bool abandon) {
    if (abandon) {
        // Nobody waits for the requests under way: their connections close, which cancels them.
        const std::vector<Connection*> open(connections.begin(), connections.end());
        for (Connection* c : open) {
            c->Abort();
        }
    }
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

std::optional<std::string> HttpsServer::Create(HttpsServerSettings settings,
                                               RequestHandler& handler,
                                               std::unique_ptr<HttpsServer>& server) {
    auto impl = std::make_unique<Impl>(std::move(settings), handler);
    const HttpsServerSettings& s = impl->settings;
    if (!s.budget) {
        impl->settings.budget = ByteBudget::Create(s.limits.maxBufferedBytes);
    }
    SSL_CTX* ctx = impl->tls.native_handle();
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                          ssl::context::single_dh_use);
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
    if (!ciphersSet || ec || SSL_CTX_check_private_key(ctx) != 1) {
        return "cannot use the certificate " + s.certPath + " with the key " + s.keyPath;
    }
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

void HttpsServer::Run() {
    Impl& s = *impl_;
    if (s.stopRequested) {
        s.BeginStop(s.abandonRequested);
    }
    s.io.run();
}

void HttpsServer::Stop() {
    Impl& s = *impl_;
    s.stopRequested = true;
    asio::post(s.io, [&s] { s.BeginStop(false); });
}

void HttpsServer::Abandon() {
    Impl& s = *impl_;
    s.abandonRequested = true;
    s.stopRequested = true;
    asio::post(s.io, [&s] { s.BeginStop(true); });
}

}  // namespace quill::service
