// The HTTPS front end on its own, with a handler that answers at once or later from another
// thread: clients that stall, trickle, overstate or smuggle are cut off at their deadlines or
// refused at once, a refusal closes the connection, connections are capped in all and per client,
// the log cannot be forged and TLS offers authenticated encryption only.
#include "service/https_server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/face_service.h"
#include "tests/service/raw_client.h"

namespace quill::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawClient;
using testing::StatusOf;

// GET /sample answers at once; POST /echo answers with the body from another thread; POST /drop
// drops its responder; anything else is not found.
class TestHandler : public RequestHandler {
  public:
    // Atomic because Handle runs on server threads while the test thread reads it through
    // Handled(). It counts every request that reached Handle, including dropped ones.
    std::atomic<int> handled{0};

    // Called with the method and path only, before any body is read. Returning a Failure refuses
    // the request from its head alone; nullopt lets it go on to Handle. Only GET /sample and POST
    // /echo or /drop pass.
    std::optional<Failure> CheckHead(std::string_view method, std::string_view path) override {
        if ((method == "GET" && path == "/sample") ||
            (method == "POST" && (path == "/echo" || path == "/drop"))) {
            return std::nullopt;
        }
        return Failure::NotFound;
    }
    void Handle(HttpRequest request, Responder responder) override {
        ++handled;
        if (request.method == "GET") {
            // Replies on the calling thread, before Handle returns.
            return responder.Reply({200, "text/plain", "sample"});
        }
        if (request.path == "/drop") {
            // Returns without replying, so the Responder is destroyed unanswered; the keep-alive
            // test expects a 503 with the Busy error body in that case.
            return;
        }
        // The detached thread takes ownership of both request and responder, so the reply comes
        // after Handle has returned. The 10 ms sleep keeps the request under way long enough for
        // the Stop test. For "/echo?q" with body "a=b&c" the reply body is "q:a=b&c"; without a
        // query it starts with ":".
        std::thread([request = std::move(request), responder = std::move(responder)]() mutable {
            std::this_thread::sleep_for(10ms);
            responder.Reply({200, "text/plain", request.query + ":" + request.body});
        }).detach();
    }
};

// Builds an HttpsServer from the test certificate and key and runs it on its own thread. The
// destructor stops and joins it, so each test's server ends at the close of its scope.
class TestServer {
  public:
    explicit TestServer(ServiceLimits limits,
                        std::function<void(const std::string&)> log = nullptr) {
        HttpsServerSettings settings;
        settings.certPath = QUILL_TEST_SERVICE_CERT;
        settings.keyPath = QUILL_TEST_SERVICE_KEY;
        settings.limits = limits;
        settings.log = std::move(log);
        // Create reports an error string or nothing; value_or("") leaves error_ empty on success.
        // server_ is set only when creation succeeded, so ok() is the check to make before Port().
        error_ = HttpsServer::Create(settings, handler_, server_).value_or("");
        if (server_) {
            thread_ = std::thread([this] { server_->Run(); });
        }
    }
    ~TestServer() {
        if (server_) {
            // Stop must come before join, since the thread is inside Run and join would otherwise
            // wait on it indefinitely.
            server_->Stop();
            thread_.join();
        }
    }
    const std::string& error() const { return error_; }
    bool ok() const { return server_ != nullptr; }
    // Dereferences server_ without a check: call only when ok() is true.
    int Port() const { return server_->Port(); }
    int Handled() const { return handler_.handled; }

  private:
    // Declared before server_, so it is destroyed after the server that calls into it.
    TestHandler handler_;
    std::string error_;
    std::unique_ptr<HttpsServer> server_;
    std::thread thread_;
};

// Short deadlines keep each timeout case to a second or two. maxRequestBytes is 1 MiB, 1048576
// bytes, so a Content-Length of 1048577 or a chunk size of hex 100001 is one byte over.
ServiceLimits ShortDeadlines() {
    ServiceLimits limits;
    limits.tlsHandshakeTimeout = 1000ms;
    limits.requestHeadTimeout = 1000ms;
    limits.requestBodyTimeout = 1500ms;
    limits.lingerTimeout = 300ms;
    limits.maxRequestBytes = 1u << 20;
    return limits;
}

// Each field must end with "\r\n"; the extra "\r\n" closes the head. Post("/echo",
// "Content-Length: 5\r\n") ends in "Content-Length: 5\r\n\r\n", ready for a 5-byte body.
std::string Post(const std::string& path, const std::string& fields) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

const std::string kSampleRequest = "GET /sample HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A request that must be served at once, whatever else is going on.
std::string QuickRequest(int port) {
    // On any failure it returns an empty reply, which cannot match the 200 that callers expect.
    RawClient client(port);
    if (!client.StartTls() || !client.Send(kSampleRequest)) {
        return {};
    }
    return client.ReadReply(5s);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST(HttpsServerTest, EveryStepOfAConnectionHasItsDeadline) {
    TestServer server(ShortDeadlines());
    ASSERT_TRUE(server.ok()) << server.error();
    struct Case {
        const char* name;
        bool tls;
        std::string sent;      // at once
        std::string trickled;  // then one byte every 100 ms, until the server gives up
        int status;            // of the reply; 0 for none
        std::chrono::milliseconds deadline;
    };
    // The first three cases never finish TLS, so they fall to tlsHandshakeTimeout with no reply;
    // the trickled cases finish TLS and expect a 408. The head is about 150 bytes and the body
    // 1000, at 100 ms a byte, so trickling would take 15 s and 100 s: far past the 1000 ms head
    // and 1500 ms body deadlines, which therefore must count from the start of each step rather
    // than from the last byte.
    const Case cases[] = {
        {"TLS never started", false, "", "", 0, 1000ms},
        {"TLS started by halves", false, "\x16\x03\x01", "\x02\x00", 0, 1000ms},
        {"idle after the handshake", true, "", "", 0, 1000ms},
        {"head trickled", true, "", Post("/echo", "X-Padding: " + std::string(100, 'p') + "\r\n"),
         408, 1000ms},
        {"body trickled", true, Post("/echo", "Content-Length: 1000\r\n"), std::string(1000, 'a'),
         408, 1500ms},
    };
    for (const Case& c : cases) {
        const auto started = Clock::now();
        RawClient client(server.Port());
        ASSERT_TRUE(client.Connected()) << c.name;
        if (c.tls) {
            ASSERT_TRUE(client.StartTls()) << c.name;
        }
        EXPECT_TRUE(client.Send(c.sent)) << c.name;
        bool open = true;
        // Stops at the first failed send or receive, or once anything at all has arrived, so the
        // trickle lasts only until the server answers or closes.
        for (std::size_t i = 0; i < c.trickled.size() && open; ++i) {
            open = client.Send(c.trickled.substr(i, 1)) && client.Receive(100ms) &&
                   client.Received().empty();
        }
        EXPECT_TRUE(client.WaitForClose(5s)) << c.name;
        const auto elapsed = Clock::now() - started;
        EXPECT_EQ(StatusOf(client.Received()), c.status) << c.name << ": " << client.Received();
        // For a 1000 ms deadline the connection must last between 900 ms and 3000 ms: not cut
        // early, and not kept alive by the trickle.
        EXPECT_GE(elapsed, c.deadline - 100ms) << c.name;
        EXPECT_LT(elapsed, c.deadline + 2s) << c.name << " took " << Seconds(elapsed) << " s";
    }
    // After all the stalled clients, the server still answers a normal request.
    EXPECT_EQ(StatusOf(QuickRequest(server.Port())), 200);
}

TEST(HttpsServerTest, RefusedBodiesAreNotReadAndTheirConnectionsClose) {
    TestServer server(ShortDeadlines());
    ASSERT_TRUE(server.ok()) << server.error();
    std::string manyChunks;
    // Twenty chunks of hex 10000, 65536 bytes each, make 1310720 bytes. Each chunk fits the
    // 1048576-byte cap but their sum does not, so the cap must apply to the running total.
    for (int i = 0; i < 20; ++i) {
        manyChunks += "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    }
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Each case that appends kSampleRequest puts a valid request right after the bad one. Since
    // the refusal closes the connection, that request must never be answered.
    const Case cases[] = {
        {"length above the cap", Post("/echo", "Content-Length: 1048577\r\n") + "image=", 413},
        {"length above the cap, waiting to continue",
         Post("/echo", "Content-Length: 40000000\r\nExpect: 100-continue\r\n"), 413},
        {"chunk above the cap, then a request",
         Post("/echo", "Transfer-Encoding: chunked\r\n") + "100001\r\n" + kSampleRequest, 413},
        {"chunks above the cap, then a request",
         Post("/echo", "Transfer-Encoding: chunked\r\n") + manyChunks + "0\r\n\r\n" +
             kSampleRequest,
         413},
        {"unknown transfer coding, then a request",
         Post("/echo", "Transfer-Encoding: gzip\r\n") + kSampleRequest, 400},
        {"length and chunks at once, then a request",
         Post("/echo", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" +
             kSampleRequest,
         400},
        {"malformed chunk, then a request",
         Post("/echo", "Transfer-Encoding: chunked\r\n") + "zz\r\n" + kSampleRequest, 400},
        {"unknown path with a body, then a request",
         Post("/other", "Content-Length: 5\r\n") + "abcde" + kSampleRequest, 404},
        {"head too large", Post("/echo", "X-Big: " + std::string(20000, 'x') + "\r\n"), 400},
        {"malformed head, then a request",
         "GET /sample HTTP/1.1\r\nNo colon\r\n\r\n" + kSampleRequest, 400},
    };
    for (const Case& c : cases) {
        const auto started = Clock::now();
        RawClient client(server.Port());
        ASSERT_TRUE(client.StartTls()) << c.name;
        // The server may stop reading before all is sent.
        client.Send(c.request);
        // The reply must come from the head alone, without waiting for a body that may never fit,
        // as in the 40000000-byte case that asks for 100 Continue.
        const std::string reply = client.ReadReply(5s);
        EXPECT_EQ(StatusOf(reply), c.status) << c.name << ": " << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
        EXPECT_TRUE(client.WaitForClose(3s)) << c.name;
        // Nothing after the refusal was read as a request of its own.
        EXPECT_EQ(client.Received(), "") << c.name;
        // Under 2 s, which is less than the 1.5 s body deadline plus slack, so the refusal did not
        // wait for any timeout.
        EXPECT_LT(Clock::now() - started, 2s) << c.name;
    }
}

TEST(HttpsServerTest, RequestsReadWholeKeepTheirConnection) {
    TestServer server(ShortDeadlines());
    ASSERT_TRUE(server.ok()) << server.error();
    RawClient client(server.Port());
    ASSERT_TRUE(client.StartTls());
    // "100 Continue" only for a body that fits, then the reply.
    ASSERT_TRUE(client.Send(Post("/echo?q", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
    // The 100 Continue arrives before any body is sent, because the declared 5 bytes fit.
    EXPECT_EQ(StatusOf(client.ReadReply(5s)), 100);
    ASSERT_TRUE(client.Send("a=b&c"));
    std::string reply = client.ReadReply(5s);
    EXPECT_EQ(StatusOf(reply), 200) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nq:a=b&c")) << reply;
    // A refusal that left nothing unread keeps the connection; chunks are put together.
    ASSERT_TRUE(client.Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // GET /nothing has no body, so nothing is left unread and the 404 keeps the connection open
    // for the next request.
    EXPECT_EQ(StatusOf(client.ReadReply(5s)), 404);
    // The chunk extension and the trailer are skipped, and the chunks are joined into "abcde". The
    // sample request pipelined behind them is answered next, in order.
    ASSERT_TRUE(client.Send(Post("/echo", "Transfer-Encoding: chunked\r\n") +
                            "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n" +
                            kSampleRequest));
    reply = client.ReadReply(5s);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n:abcde")) << reply;
    reply = client.ReadReply(5s);
    EXPECT_TRUE(reply.ends_with("\r\n\r\nsample")) << reply;
    // A handler that drops a request still gets it answered.
    ASSERT_TRUE(client.Send(Post("/drop", "Content-Length: 1\r\n") + "x"));
    reply = client.ReadReply(5s);
    EXPECT_EQ(StatusOf(reply), 503) << reply;
    // The dropped responder still produces a reply: a 503 whose body is the Busy error reply.
    EXPECT_TRUE(reply.ends_with(ErrorReply(Failure::Busy))) << reply;
}

// Every test client shares one address, so each cap is reached in turn with the other above it.
TEST(HttpsServerTest, ConnectionsAreCappedByClosingTheLongestWaiting) {
    struct Case {
        const char* name;
        int maxConnections;
        int maxConnectionsPerClient;
    };
    const Case cases[] = {
        {"one client's cap of 4", 256, 4},
        {"the global cap of 4", 4, 128},
    };
    for (const Case& c : cases) {
        ServiceLimits limits = ShortDeadlines();
        // Ten seconds keeps the handshake deadline from closing the idle connections while the
        // test runs.
        limits.tlsHandshakeTimeout = 10s;
        limits.maxConnections = c.maxConnections;
        limits.maxConnectionsPerClient = c.maxConnectionsPerClient;
        TestServer server(limits);
        ASSERT_TRUE(server.ok()) << server.error();
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < 6; ++i) {
            idle.push_back(std::make_unique<RawClient>(server.Port()));
            ASSERT_TRUE(idle.back()->Connected()) << c.name;
            // Accepted in this order.
            EXPECT_TRUE(idle.back()->Receive(50ms)) << c.name;
        }
        // Succeeds even though the cap is already reached, so a new connection pushes out the
        // oldest instead of being refused.
        EXPECT_EQ(StatusOf(QuickRequest(server.Port())), 200) << c.name;
        // Seven came, four may stay: the three that waited longest have gone.
        for (int i = 0; i < 6; ++i) {
            // Six idle connections plus the quick one make seven. With a cap of four, the quick
            // one and idle 3 to 5 stay, and idle 0 to 2 are closed. The expectation is that
            // Receive fails exactly for i below 3.
            EXPECT_EQ(!idle[i]->Receive(200ms), i < 3) << c.name << ", connection " << i;
        }
    }
}

TEST(HttpsServerTest, LogLinesAreOneEachWithTheTargetEscaped) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The log callback may run on server threads, so lines is guarded by the mutex.
    TestServer server(ShortDeadlines(), [&](const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    ASSERT_TRUE(server.ok()) << server.error();
    // The first two targets carry percent-encoded line breaks followed by text shaped like a log
    // entry. The third has a raw backslash and a byte above 0x7F, and the fourth a raw control
    // byte.
    const std::string targets[] = {
        "/x%0Aquillmere-service:%20stopped",
        "/x%0D%0Aquillmere-service:%20stopped",
        "/a\\b\x85",
        "/a\x1b[2J",
    };
    for (const std::string& target : targets) {
        RawClient client(server.Port());
        ASSERT_TRUE(client.StartTls());
        ASSERT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_NE(StatusOf(client.ReadReply(5s)), 0) << target;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(lines.size(), std::size(targets));
    // A line reads "METHOD target -> status, N bytes". Here N is the size of the NotFound error
    // reply, and the percent escapes are written as received, not decoded.
    EXPECT_EQ(lines[0], "GET /x%0Aquillmere-service:%20stopped -> 404, " +
                            std::to_string(ErrorReply(Failure::NotFound).size()) + " bytes");
    // rfind(prefix, 0) == 0 tests that the line starts with the prefix.
    EXPECT_EQ(lines[1].rfind("GET /x%0D%0Aquillmere-service:%20stopped -> 404", 0), 0u) << lines[1];
    // Raw bytes outside ASCII are written as escapes; a control byte does not even make a
    // request.
    EXPECT_EQ(lines[2].rfind("GET /a\\x5Cb\\x85 -> 404", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("- - -> 400", 0), 0u) << lines[3];
    // Every logged byte must be printable ASCII, from 0x20 to 0x7E, so no target can break a line
    // and make a forged entry.
    for (const std::string& line : lines) {
        for (const char c : line) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
        }
    }
}

TEST(HttpsServerTest, TlsOffersOnlyAuthenticatedEncryptionWithForwardSecrecy) {
    TestServer server(ShortDeadlines());
    ASSERT_TRUE(server.ok()) << server.error();
    struct Case {
        int maxVersion;
        const char* suites;
        bool accepted;
    };
    // Only ECDHE key exchange with an AEAD cipher (GCM or ChaCha20-Poly1305) is expected to
    // succeed. The CBC suites, plain RSA key exchange, DHE even with GCM, and a client capped at
    // TLS 1.1 are all refused. The last case sets neither a version cap nor a suite list.
    const Case cases[] = {
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", true},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384", true},
        {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305", true},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA", false},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA", false},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256", false},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384", false},
        {TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA", false},
        {TLS1_2_VERSION, "DHE-RSA-AES128-SHA:DHE-RSA-AES256-GCM-SHA384", false},
        {TLS1_1_VERSION, "", false},
        {0, "", true},
    };
    for (const Case& c : cases) {
        RawClient client(server.Port());
        testing::TlsOptions options;
        options.maxVersion = c.maxVersion;
        options.cipherList = c.suites;
        EXPECT_EQ(client.StartTls(options), c.accepted) << c.suites << " up to " << c.maxVersion;
    }
}

TEST(HttpsServerTest, StopAnswersTheRequestsUnderWayThenReturns) {
    // Held by a unique_ptr so that reset() runs the destructor, Stop and join, at a chosen moment.
    auto server = std::make_unique<TestServer>(ShortDeadlines());
    ASSERT_TRUE(server->ok()) << server->error();
    // This client never starts TLS, so only Stop can end its connection before its 1000 ms
    // handshake deadline.
    RawClient idle(server->Port());
    RawClient working(server->Port());
    ASSERT_TRUE(working.StartTls());
    ASSERT_TRUE(working.Send(Post("/echo", "Content-Length: 2\r\n") + "hi"));
    // Waits up to about 500 ms for Handle to run, so the echo reply is under way on its 10 ms
    // thread when the server stops.
    for (int i = 0; i < 500 && server->Handled() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    const auto started = Clock::now();
    server.reset();
    // Stop returns within 1 s. It does not wait out the idle client's handshake deadline.
    EXPECT_LT(Clock::now() - started, 1s);
    // The request under way is still answered before its connection closes.
    EXPECT_TRUE(working.ReadReply(1s).ends_with(":hi"));
    EXPECT_TRUE(working.WaitForClose(1s));
    EXPECT_TRUE(idle.WaitForClose(1s));
}

}  // namespace
}  // namespace quill::service
