// Clients that stall, trickle, overstate or smuggle: each is cut off at its deadline or refused
// at once, the connection closes after a refusal, and the others are served meanwhile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/face_service.h"
#include "tests/service/raw_client.h"
#include "tests/service/service_client.h"
#include "tests/service/test_samples.h"
#include "tests/support/loopback_socket.h"

namespace quill::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Contains;
using testing::RawClient;
using testing::Sample;
using testing::StatusOf;

// Port 0 lets the service pick a free port, read back through service.Port(). The short deadlines
// keep each case to a second or two. maxRequestBytes is 1 << 20 = 1,048,576 bytes, the cap the
// refusal cases go just past.
ServiceConfig ShortDeadlines() {
    ServiceConfig config = ServiceConfig::Defaults();
    config.port = 0;
    config.workers = 1;
    config.limits.tlsHandshakeTimeout = 1000ms;
    config.limits.requestHeadTimeout = 1000ms;
    config.limits.requestBodyTimeout = 1500ms;
    config.limits.lingerTimeout = 300ms;
    config.limits.maxRequestBytes = 1u << 20;
    return config;
}

// Each field in fields must end with CRLF; the last CRLF here ends the head, and callers append
// any body after it.
std::string Head(const std::string& fields) {
    return "POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// A complete request with no body. It checks that the service still answers, and when appended
// after a refused request it checks that the trailing bytes are not served as a request of their
// own.
const std::string kSampleRequest =
    "GET " + std::string(kTemplateSamplePath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A request that must be served at once, whatever else is going on.
std::string QuickRequest(int port) {
    RawClient client(port);
    if (!client.StartTls() || !client.Send(kSampleRequest)) {
        return {};
    }
    return client.ReadReply(5s);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST(HostileClientsTest, EveryStepOfAConnectionHasItsDeadline) {
    ServiceThread service(ShortDeadlines());
    ASSERT_TRUE(service.ok()) << service.error();
    struct Case {
        const char* name;
        bool tls;
        std::string sent;      // at once
        std::string trickled;  // then one byte every 100 ms, until the service gives up
        int status;            // of the reply; 0 for none
        std::chrono::milliseconds deadline;
    };
    // One byte every 100 ms never leaves the connection idle for a full deadline. The head's
    // 100-plus bytes would take over 10 s, and the body's 1000 bytes 100 s, so the cut-off at
    // about 1 s or 1.5 s shows that each deadline counts the whole step, not the gap between
    // bytes.
    const Case cases[] = {
        {"TLS never started", false, "", "", 0, 1000ms},
        {"TLS started by halves", false, "\x16\x03\x01", "\x02\x00", 0, 1000ms},
        {"idle after the handshake", true, "", "", 0, 1000ms},
        {"head trickled", true, "", Head("X-Padding: " + std::string(100, 'p') + "\r\n"), 408,
         1000ms},
        {"body trickled", true, Head("Content-Length: 1000\r\n"), std::string(1000, 'a'), 408,
         1500ms},
    };
    for (const Case& c : cases) {
        const auto started = Clock::now();
        RawClient client(service.Port());
        ASSERT_TRUE(client.Connected()) << c.name;
        if (c.tls) {
            ASSERT_TRUE(client.StartTls()) << c.name;
        }
        EXPECT_TRUE(client.Send(c.sent)) << c.name;
        bool open = true;
        // Trickling stops as soon as a send or a receive fails or any reply bytes arrive, so it
        // ends once the service answers or closes.
        for (std::size_t i = 0; i < c.trickled.size() && open; ++i) {
            open = client.Send(c.trickled.substr(i, 1)) && client.Receive(100ms) &&
                   client.Received().empty();
        }
        EXPECT_TRUE(client.WaitForClose(5s)) << c.name;
        const auto elapsed = Clock::now() - started;
        EXPECT_EQ(StatusOf(client.Received()), c.status) << c.name << ": " << client.Received();
        // The lower bound shows the service waited its full deadline and did not close early.
        EXPECT_GE(elapsed, c.deadline - 100ms) << c.name;
        EXPECT_LT(elapsed, c.deadline + 2s) << c.name << " took " << Seconds(elapsed) << " s";
    }
    // After all of this, an ordinary request is still served.
    EXPECT_EQ(StatusOf(QuickRequest(service.Port())), 200);
}

TEST(HostileClientsTest, RefusedBodiesAreNotReadAndTheirConnectionsClose) {
    ServiceThread service(ShortDeadlines());
    ASSERT_TRUE(service.ok()) << service.error();
    std::string manyChunks;
    // The chunk size is hex: 10000 is 65,536 bytes. Twenty chunks make 1,310,720 bytes, past the
    // 1,048,576 cap, although no single chunk is.
    for (int i = 0; i < 20; ++i) {
        manyChunks += "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    }
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Content-Length 1,048,577 and a chunk size of hex 100001 are both the cap plus one. The
    // 100-continue case must be refused before any body is sent.
    const Case cases[] = {
        {"length above the cap", Head("Content-Length: 1048577\r\n") + "image=", 413},
        {"length above the cap, waiting to continue",
         Head("Content-Length: 40000000\r\nExpect: 100-continue\r\n"), 413},
        {"chunk above the cap, then a request",
         Head("Transfer-Encoding: chunked\r\n") + "100001\r\n" + kSampleRequest, 413},
        {"chunks above the cap, then a request",
         Head("Transfer-Encoding: chunked\r\n") + manyChunks + "0\r\n\r\n" + kSampleRequest, 413},
        {"unknown transfer coding, then a request",
         Head("Transfer-Encoding: gzip\r\n") + kSampleRequest, 400},
        {"length and chunks at once, then a request",
         Head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" + kSampleRequest,
         400},
        {"malformed chunk, then a request",
         Head("Transfer-Encoding: chunked\r\n") + "zz\r\n" + kSampleRequest, 400},
    };
    for (const Case& c : cases) {
        const auto started = Clock::now();
        RawClient client(service.Port());
        ASSERT_TRUE(client.StartTls()) << c.name;
        // The service may stop reading before all is sent.
        client.Send(c.request);
        // One reply is read, the close is awaited, and nothing more may arrive, so the appended
        // kSampleRequest got no reply of its own.
        const std::string reply = client.ReadReply(5s);
        EXPECT_EQ(StatusOf(reply), c.status) << c.name << ": " << reply;
        EXPECT_TRUE(Contains(reply, "Connection: close")) << c.name;
        EXPECT_TRUE(client.WaitForClose(3s)) << c.name;
        // Nothing after the refusal was read as a request of its own.
        EXPECT_EQ(client.Received(), "") << c.name;
        // Refusal and close take well under 2 s, so the service waits for no body and no deadline.
        EXPECT_LT(Clock::now() - started, 2s) << c.name;
    }
}

TEST(HostileClientsTest, ContinueIsSentOnlyForABodyThatFits) {
    ServiceThread service(ShortDeadlines());
    ASSERT_TRUE(service.ok()) << service.error();
    RawClient client(service.Port());
    ASSERT_TRUE(client.StartTls());
    ASSERT_TRUE(client.Send(Head("Content-Length: 5\r\nExpect: 100-continue\r\n")));
    // 100 Continue comes after the head alone, because 5 bytes fit under the cap.
    EXPECT_EQ(StatusOf(client.ReadReply(5s)), 100);
    ASSERT_TRUE(client.Send("a=b&c"));
    const std::string reply = client.ReadReply(5s);
    // The 5-byte body fits but carries no image field, so the reply is the exact MissingImage
    // error body.
    EXPECT_EQ(StatusOf(reply), 400) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + ErrorReply(Failure::MissingImage))) << reply;
    // A request read whole leaves the connection open for the next.
    ASSERT_TRUE(client.Send(kSampleRequest));
    EXPECT_EQ(StatusOf(client.ReadReply(5s)), 200);
}

// The handshake deadline is raised to 10 s so the idle connections, which never start TLS, are not
// closed by it. Only the per-client cap of 4 can close them here.
TEST(HostileClientsTest, ConnectionsOfOneClientAreCappedByClosingTheLongestWaiting) {
    ServiceConfig config = ShortDeadlines();
    config.limits.tlsHandshakeTimeout = 10s;
    config.limits.maxConnectionsPerClient = 4;
    ServiceThread service(config);
    ASSERT_TRUE(service.ok()) << service.error();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<RawClient>(service.Port()));
        ASSERT_TRUE(idle.back()->Connected());
        // Accepted in this order.
        EXPECT_TRUE(idle.back()->Receive(50ms));
    }
    const auto started = Clock::now();
    // The seventh connection must be served within 2 s, despite the six idle ones.
    EXPECT_EQ(StatusOf(QuickRequest(service.Port())), 200);
    EXPECT_LT(Clock::now() - started, 2s);
    // Seven came, four may stay: the three that waited longest have gone.
    for (int i = 0; i < 6; ++i) {
        // The expression is true exactly for connections 0–2, which must read as closed, while 3–5
        // must stay open.
        EXPECT_EQ(!idle[i]->Receive(200ms), i < 3) << "connection " << i;
    }
}

TEST(HostileClientsTest, StallingImageAddressesDoNotHoldOtherRequests) {
    ServiceConfig config = ShortDeadlines();
    config.fetchers = 8;
    config.limits.maxRequestBytes = 4u << 20;
    config.limits.fetchConnectTimeout = 1000ms;
    config.limits.fetchTotalTimeout = 3000ms;
    ServiceThread service(config);
    ASSERT_TRUE(service.ok()) << service.error();
    const std::string faceBody = testing::FaceCheckFileBody(Sample("astronaut.png"));
    // What the request costs alone, on this machine as loaded as it is.
    Clock::duration alone = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        const auto started = Clock::now();
        EXPECT_TRUE(
            Contains(testing::ServiceClient(service.Port()).FaceCheck(faceBody).body, "SUCCESS"));
        alone = std::min(alone, Clock::now() - started);
    }
    // A site that takes connections and never answers.
    int stallPort = 0;
    // ListenOnLoopback writes the bound port into stallPort.
    test::Socket stalling = test::ListenOnLoopback(stallPort);
    ASSERT_TRUE(stalling.Valid());
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    // Accepts and keeps every connection without reading or writing, so downloads connect and then
    // never get an answer. The held sockets close only when the thread ends.
    std::thread site([&] {
        std::vector<test::Socket> held;
        while (!done) {
            if (test::Socket s = test::AcceptFor(stalling, 50ms); s.Valid()) {
                held.push_back(std::move(s));
                ++taken;
            }
        }
    });
    const std::string stallBody =
        testing::FaceCheckUrlBody("http://127.0.0.1:" + std::to_string(stallPort) + "/x.png");
    std::vector<std::thread> stalled;
    std::mutex mutex;
    std::vector<std::string> stalledReplies;
    // Ten stalled requests exceed the 8 fetchers, so some of them wait for a free fetcher.
    for (int i = 0; i < 10; ++i) {
        stalled.emplace_back([&] {
            testing::ServiceClient client(service.Port());
            const std::string body = client.FaceCheck(stallBody).body;
            const std::lock_guard<std::mutex> lock(mutex);
            stalledReplies.push_back(body);
        });
    }
    // Until every download that can start has started.
    for (int i = 0; i < 150 && taken < config.fetchers; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    const auto started = Clock::now();
    const auto reply = testing::ServiceClient(service.Port()).FaceCheck(faceBody);
    const auto elapsed = Clock::now() - started;
    EXPECT_TRUE(Contains(reply.body, "SUCCESS")) << reply.body;
    // The downloads hang for three seconds; the request does not wait for them.
    EXPECT_LT(elapsed, alone + 1s) << Seconds(elapsed) << " s, alone " << Seconds(alone) << " s";
    for (auto& t : stalled) {
        t.join();
    }
    done = true;
    site.join();
    for (const std::string& body : stalledReplies) {
        // Every stalled request, including those that queued behind the 8 fetchers, must get
        // exactly the DownloadTimedOut body.
        EXPECT_EQ(body, ErrorReply(Failure::DownloadTimedOut));
    }
}

TEST(HostileClientsTest, LogLinesAreOneEachWithTheTargetEscaped) {
    ServiceConfig config = ShortDeadlines();
    std::mutex mutex;
    std::vector<std::string> lines;
    // The service calls requestLog from its own threads, so the vector is guarded by the mutex.
    config.requestLog = [&](const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    };
    ServiceThread service(config);
    ASSERT_TRUE(service.ok()) << service.error();
    // Two targets hold percent-encoded line breaks, one a backslash and a raw byte above 0x7F, and
    // one a raw control byte.
    const std::string targets[] = {
        "/x%0Aquillmere-service:%20stopped",
        "/x%0D%0Aquillmere-service:%20stopped",
        "/a\\b\x85",
        "/a\x1b[2J",
    };
    for (const std::string& target : targets) {
        RawClient client(service.Port());
        ASSERT_TRUE(client.StartTls());
        ASSERT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_NE(StatusOf(client.ReadReply(5s)), 0) << target;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    // One line per request: an encoded line break in a target must not split the log line.
    ASSERT_EQ(lines.size(), std::size(targets));
    // The line format is method, target, arrow, status, then the size in bytes of the reply body.
    EXPECT_EQ(lines[0], "GET /x%0Aquillmere-service:%20stopped -> 404, " +
                            std::to_string(ErrorReply(Failure::NotFound).size()) + " bytes");
    EXPECT_EQ(lines[1].rfind("GET /x%0D%0Aquillmere-service:%20stopped -> 404", 0), 0u) << lines[1];
    // Raw bytes outside ASCII are written as escapes; a control byte does not even make a
    // request.
    EXPECT_EQ(lines[2].rfind("GET /a\\x5Cb\\x85 -> 404", 0), 0u) << lines[2];
    // A request rejected with 400 before parsing logs dashes for method and target.
    EXPECT_EQ(lines[3].rfind("- - -> 400", 0), 0u) << lines[3];
    for (const std::string& line : lines) {
        // Every byte of every line must be printable ASCII.
        for (const char c : line) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
        }
    }
}

TEST(HostileClientsTest, TlsOffersOnlyAuthenticatedEncryptionWithForwardSecrecy) {
    ServiceThread service(ShortDeadlines());
    ASSERT_TRUE(service.ok()) << service.error();
    struct Case {
        int maxVersion;
        const char* suites;
        bool accepted;
    };
    // Accepted cases are ECDHE key exchange with GCM or ChaCha20-Poly1305 under TLS 1.2. Refused
    // cases are CBC suites with SHA, SHA256 or SHA384 MACs, plain RSA key exchange, DHE, and any
    // TLS 1.1 handshake. The last case, with no version cap and no suite list, must connect.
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
        RawClient client(service.Port());
        testing::TlsOptions options;
        options.maxVersion = c.maxVersion;
        options.cipherList = c.suites;
        EXPECT_EQ(client.StartTls(options), c.accepted) << c.suites << " up to " << c.maxVersion;
    }
}

}  // namespace
}  // namespace quill::service
