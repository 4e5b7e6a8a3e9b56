// A client for the service's tests that controls every byte and pause: plain TCP, or TLS with
// chosen versions and suites, with no HTTP logic of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace quill::service::testing {

struct TlsOptions {
    int maxVersion = 0;       // 0: any; else e.g. TLS1_2_VERSION
    std::string cipherList;   // TLS 1.2 suites to offer; empty for the library's own
    std::string tls13Suites;  // TLS 1.3 suites to offer; empty for the library's own
};

class RawClient {
  public:
    // Connects to 127.0.0.1:port; Connected() tells whether it worked.
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    // Starts TLS; false when the handshake fails.
    bool StartTls(const TlsOptions& options = {});

    bool Send(std::string_view bytes);
    // Reads what arrives within `wait` into Received(). False once the peer has closed (or the
    // connection broke); true when it is still open.
    bool Receive(std::chrono::milliseconds wait);
    // Reads until the peer closes or `wait` runs out; true when it closed.
    bool WaitForClose(std::chrono::milliseconds wait);
    // Reads until one whole reply (head and Content-Length body) has come; its text, or empty.
    std::string ReadReply(std::chrono::milliseconds wait);

    const std::string& Received() const { return received_; }

  private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool closed_ = false;
    std::string received_;
};

// The status code of a reply's text, or 0.
int StatusOf(const std::string& reply);

}  // namespace quill::service::testing
