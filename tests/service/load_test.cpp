// Load on the service, all on loopback and bounded in count and time: a few hundred mixed good and
// bad requests from eight clients at once; fifty slow and idle connections beside normal requests;
// eight of the largest bodies at once; many requests whose image address never answers, and bodies
// that are declared large and never sent, beside normal requests.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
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
using testing::Reply;
using testing::Sample;
using testing::ServiceClient;

long ProcessMemoryKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(std::string(field).size()));
        }
    }
    return -1;
}

// Makes VmHWM start again from the present size.
void ResetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string PostRequest(const std::string& pathAndQuery, const std::string& body) {
    return "POST " + pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
           "application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Kind {
    const char* name;
    std::function<Reply(ServiceClient&)> send;
    std::function<bool(const Reply&)> expected;
};

TEST(ServiceLoadTest, MixedRequestsFromEightClients) {
    ServiceConfig config = testing::TestServiceConfig();
    config.workers = 2;
    config.limits.fetchTotalTimeout = 3000ms;
    ServiceThread service(config);
    ASSERT_TRUE(service.ok()) << service.error();
    const std::string base = "https://127.0.0.1:" + std::to_string(service.Port());
    const std::string astronaut = Sample("astronaut.png");
    const std::string rocket = Sample("rocket.jpg");
    const std::string faceBody = testing::FaceCheckFileBody(astronaut);
    const std::string noFaceBody = testing::FaceCheckFileBody(Sample("coffee.png"));
    const std::string urlBody = testing::FaceCheckUrlBody(base + std::string(kTargetSamplePath));
    const std::string truncatedBody = testing::FaceCheckFileBody(rocket.substr(0, 20000));
    const std::string mergeBody = testing::MergeBody(
        Base64Encode(astronaut), "BASE64", Base64Encode(Sample("grace_hopper.png")), "BASE64");
    const std::string failedDownloadBody =
        testing::MergeBody(Base64Encode(astronaut), "BASE64", "http://127.0.0.1:1/x.png", "URL");
    auto is = [](Failure failure) {
        return [failure](const Reply& r) { return r.body == ErrorReply(failure); };
    };
    const std::vector<Kind> kinds = {
        {"face", [&](ServiceClient& c) { return c.FaceCheck(faceBody); },
         [](const Reply& r) { return r.status == 200 && Contains(r.body, "SUCCESS"); }},
        {"no face", [&](ServiceClient& c) { return c.FaceCheck(noFaceBody); }, is(Failure::NoFace)},
        {"address", [&](ServiceClient& c) { return c.FaceCheck(urlBody); },
         [](const Reply& r) { return r.status == 200 && Contains(r.body, "SUCCESS"); }},
        {"merge", [&](ServiceClient& c) { return c.Merge(mergeBody); },
         [](const Reply& r) { return r.status == 200 && Contains(r.body, "\"msg\":\"success\""); }},
        {"bad form", [](ServiceClient& c) { return c.FaceCheck("image=%%%"); },
         is(Failure::BadRequest)},
        {"not json", [](ServiceClient& c) { return c.Merge("{\"image_template\":"); },
         is(Failure::NotJson)},
        {"sample", [](ServiceClient& c) { return c.Get(std::string(kTemplateSamplePath)); },
         [&](const Reply& r) { return r.status == 200 && r.body.size() == astronaut.size(); }},
        {"truncated", [&](ServiceClient& c) { return c.FaceCheck(truncatedBody); },
         is(Failure::ImageTruncated)},
        {"download", [&](ServiceClient& c) { return c.Merge(failedDownloadBody); },
         is(Failure::DownloadFailed)},
        {"unknown path", [](ServiceClient& c) { return c.Get("/nothing/here"); },
         is(Failure::NotFound)},
    };

    constexpr int kClients = 8;
    constexpr int kRequests = 320;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::vector<std::string> wrong;
    long rssAfterWarmUp = -1;
    auto run = [&](int limit) {
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                ServiceClient client(service.Port());
                for (int n = next++; n < limit; n = next++) {
                    const Kind& kind = kinds[static_cast<std::size_t>(n) % kinds.size()];
                    const Reply reply = kind.send(client);
                    if (!kind.expected(reply)) {
                        const std::lock_guard<std::mutex> lock(mutex);
                        wrong.push_back(std::string(kind.name) + ": " +
                                        std::to_string(reply.status) + " " +
                                        reply.body.substr(0, 200));
                    }
                }
            });
        }
        for (auto& c : clients) {
            c.join();
        }
    };
    const auto started = std::chrono::steady_clock::now();
    run(40);
    rssAfterWarmUp = ProcessMemoryKb("VmRSS:");
    run(kRequests);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const long rssAfter = ProcessMemoryKb("VmRSS:");
    const long peak = ProcessMemoryKb("VmHWM:");

    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong replies, first: " << wrong.front();
    // Memory settles after the first round; the rest of the run must not keep growing it.
    EXPECT_LT(rssAfter - rssAfterWarmUp, 64 * 1024)
        << "RSS grew from " << rssAfterWarmUp << " kB to " << rssAfter << " kB";
    EXPECT_LT(peak, 1024 * 1024) << "peak RSS " << peak << " kB";
    EXPECT_LT(elapsed, 240s);
    RecordProperty("peak_rss_kb", std::to_string(peak));
    RecordProperty("seconds", std::to_string(std::chrono::duration<double>(elapsed).count()));
    std::printf("%d requests in %.1f s, RSS %ld kB after warm-up, %ld kB after, peak %ld kB\n",
                kRequests, std::chrono::duration<double>(elapsed).count(), rssAfterWarmUp, rssAfter,
                peak);
}

// Slow clients cost the service a socket each, never a thread: with fifty of them open, a normal
// request is answered as soon as its own work allows.
TEST(ServiceLoadTest, NormalRequestsAreAnsweredWhileFiftySlowClientsWait) {
    ServiceConfig config = testing::TestServiceConfig();
    config.workers = 2;
    // Deadlines long enough that the slow clients stay, however loaded the machine.
    config.limits.tlsHandshakeTimeout = 120s;
    config.limits.requestHeadTimeout = 120s;
    config.limits.requestBodyTimeout = 120s;
    ServiceThread service(config);
    ASSERT_TRUE(service.ok()) << service.error();
    const std::string faceCheck =
        PostRequest("/aidemo", testing::FaceCheckFileBody(Sample("astronaut.png")));
    const std::string sample =
        "GET " + std::string(kTargetSamplePath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // From connecting to the whole reply.
    auto timed = [&](const std::string& request, int& status) {
        const auto started = Clock::now();
        RawClient client(service.Port());
        status = client.StartTls() && client.Send(request)
                     ? testing::StatusOf(client.ReadReply(10s))
                     : 0;
        return Clock::now() - started;
    };
    int status = 0;
    timed(faceCheck, status);  // warm-up
    Clock::duration alone = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        alone = std::min(alone, timed(faceCheck, status));
    }

    // 15 that never start TLS, 15 idle after the handshake, 10 that trickle a head and 10 that
    // trickle a body.
    std::vector<std::unique_ptr<RawClient>> slow;
    std::vector<RawClient*> trickling;
    for (int i = 0; i < 50; ++i) {
        auto client = std::make_unique<RawClient>(service.Port());
        ASSERT_TRUE(client->Connected());
        if (i >= 15) {
            ASSERT_TRUE(client->StartTls()) << i;
        }
        if (i >= 30) {
            const std::string head = "POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            ASSERT_TRUE(client->Send(i < 40 ? head : head + "Content-Length: 1000000\r\n\r\n"));
            trickling.push_back(client.get());
        }
        slow.push_back(std::move(client));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int round = 0; round < 100 && !done; ++round) {
            for (RawClient* client : trickling) {
                client->Send("a");
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    std::vector<std::string> late;
    for (int i = 0; i < 5; ++i) {
        const auto get = timed(sample, status);
        EXPECT_EQ(status, 200);
        if (get > 1s) {
            late.push_back("sample " + std::to_string(Seconds(get)) + " s");
        }
        const auto check = timed(faceCheck, status);
        EXPECT_EQ(status, 200);
        if (check > alone + 1s) {
            late.push_back("face check " + std::to_string(Seconds(check)) + " s");
        }
    }
    done = true;
    trickle.join();
    EXPECT_TRUE(late.empty()) << late.size() << " late, first " << late.front() << "; alone "
                              << Seconds(alone) << " s";
    // They were all there the whole time.
    for (std::size_t i = 0; i < slow.size(); ++i) {
        EXPECT_TRUE(slow[i]->Receive(0ms)) << "slow connection " << i << " was closed";
        EXPECT_EQ(slow[i]->Received(), "") << "slow connection " << i;
    }
    std::printf("face check alone %.3f s; with 50 slow clients every request within the bound\n",
                Seconds(alone));
}

// Eight bodies of the largest size at once, in the forms that cost the most to read: each is held
// once, with nothing beside it but small buffers.
TEST(ServiceLoadTest, EightLargestBodiesAtOnceAreHeldOnceEach) {
    ServiceConfig config = testing::TestServiceConfig();
    config.workers = 2;
    ServiceThread service(config);
    ASSERT_TRUE(service.ok()) << service.error();
    const std::size_t size = config.limits.maxRequestBytes - 1024;
    const std::size_t half = (size - 200) / 2;
    // Bytes outside ASCII inside the quotes make the body one for the literal reading.
    const std::string local(half, '\xc8');
    const std::string literal = testing::MergeBody(local, "URL", local, "URL");
    const std::string base64(half, 'A');
    const std::string strict = testing::MergeBody(base64, "BASE64", base64, "BASE64");
    const std::string form = "type=face&image=" + std::string(size - 16, 'A');
    struct Case {
        const char* name;
        std::string request;
        Failure failure;
    };
    const Case cases[] = {
        {"literal JSON", PostRequest("/aidemo?type=merge&apiType=face", literal),
         Failure::DownloadFailed},
        {"strict JSON", PostRequest("/aidemo?type=merge&apiType=face", strict),
         Failure::ImageTooLarge},
        {"form", PostRequest("/aidemo", form), Failure::ImageTooLarge},
    };
    constexpr int kClients = 8;
    for (const Case& c : cases) {
        ASSERT_LE(c.request.size(), config.limits.maxRequestBytes + 1024) << c.name;
        const long before = ProcessMemoryKb("VmRSS:");
        ResetPeakMemory();
        std::vector<std::thread> clients;
        std::atomic<int> right{0};
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                RawClient client(service.Port());
                if (client.StartTls() && client.Send(c.request) &&
                    Contains(client.ReadReply(120s), ErrorReply(c.failure))) {
                    ++right;
                }
            });
        }
        for (auto& t : clients) {
            t.join();
        }
        const long peak = ProcessMemoryKb("VmHWM:") - before;
        EXPECT_EQ(right, kClients) << c.name;
        // One copy of each body is 8 x 32 MiB = 256 MiB.
        EXPECT_LT(peak, 384 * 1024) << c.name << ": " << peak / 1024 << " MiB above the start";
        RecordProperty(std::string(c.name) + " peak_kb", std::to_string(peak));
        std::printf("%s: peak %ld MiB above the start\n", c.name, peak / 1024);
    }
}


// A site that takes connections and never answers, until it goes.
class StallingSite {
  public:
    StallingSite() : listener_(test::ListenOnLoopback(port_)) {
        thread_ = std::thread([this] {
            std::vector<test::Socket> held;
            while (!done_) {
                if (test::Socket s = test::AcceptFor(listener_, 20ms); s.Valid()) {
                    held.push_back(std::move(s));
                    ++taken_;
                }
            }
        });
    }
    ~StallingSite() {
        done_ = true;
        thread_.join();
    }
    bool ok() const { return listener_.Valid(); }
    int taken() const { return taken_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x.png"; }

  private:
    int port_ = 0;
    test::Socket listener_;
    std::atomic<bool> done_{false};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

// A client that sends a whole request and then waits, without reading, for as long as it lives.
std::unique_ptr<RawClient> SendAndHold(int port, const std::string& request) {
    auto client = std::make_unique<RawClient>(port);
    if (!client->StartTls() || !client->Send(request)) {
        return nullptr;
    }
    return client;
}

// What an unrelated client gets beside the load: a sample by GET and a face check of an inline
// picture, each from connecting to the whole reply, on a fresh connection.
struct Unrelated {
    int getStatus = 0;
    Clock::duration get{};
    int checkStatus = 0;
    Clock::duration check{};
};

class UnrelatedClient {
  public:
    explicit UnrelatedClient(int port)
        : port_(port),
          faceCheck_(PostRequest("/aidemo", testing::FaceCheckFileBody(Sample("astronaut.png")))),
          sample_("GET " + std::string(kTargetSamplePath) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {}

    Clock::duration Timed(const std::string& request, int& status) const {
        const auto started = Clock::now();
        RawClient client(port_);
        status = client.StartTls() && client.Send(request)
                     ? testing::StatusOf(client.ReadReply(30s))
                     : 0;
        return Clock::now() - started;
    }

    // The face check on its own, the fastest of three after a warm-up.
    Clock::duration Alone() const {
        int status = 0;
        Timed(faceCheck_, status);
        Clock::duration best = Clock::duration::max();
        for (int i = 0; i < 3; ++i) {
            best = std::min(best, Timed(faceCheck_, status));
        }
        return best;
    }

    Unrelated Measure() const {
        Unrelated u;
        u.get = Timed(sample_, u.getStatus);
        u.check = Timed(faceCheck_, u.checkStatus);
        return u;
    }

  private:
    int port_;
    std::string faceCheck_;
    std::string sample_;
};

// Requests whose image address never answers wait on downloads of their own: however many there
// are, up to the whole of the connection table for one client, a request that needs no download
// is answered as if they were not there.
TEST(ServiceFairnessLoadTest, StallingImageAddressesHoldNoOtherRequest) {
    // A connection the service has closed must fail the client's write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    for (const int stalled : {10, 128}) {
        SCOPED_TRACE(std::to_string(stalled) + " stalling downloads");
        ServiceConfig config = testing::TestServiceConfig();
        config.workers = 2;
        ServiceThread service(config);
        ASSERT_TRUE(service.ok()) << service.error();
        ASSERT_EQ(config.limits.maxConnectionsPerClient, 128);
        const UnrelatedClient unrelated(service.Port());
        const Clock::duration alone = unrelated.Alone();
        StallingSite site;
        ASSERT_TRUE(site.ok());
        const std::string request =
            PostRequest("/aidemo", testing::FaceCheckUrlBody(site.Url()));
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < stalled; ++i) {
            held.push_back(SendAndHold(service.Port(), request));
            ASSERT_NE(held.back(), nullptr) << i;
        }
        // Until the downloads that can start have started.
        for (int i = 0; i < 300 && site.taken() < std::min(stalled, 8); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(200ms);
        const Unrelated u = unrelated.Measure();
        EXPECT_EQ(u.getStatus, 200);
        EXPECT_EQ(u.checkStatus, 200);
        EXPECT_LT(u.get, 1s) << Seconds(u.get) << " s";
        EXPECT_LT(u.check, alone + 1s) << Seconds(u.check) << " s, alone " << Seconds(alone);
        std::printf("%d stalling downloads: sample GET %.3f s, face check %.3f s (alone %.3f s)\n",
                    stalled, Seconds(u.get), Seconds(u.check), Seconds(alone));
        std::fflush(stdout);
    }
}

// Bodies that are declared and never sent hold no budget: ten of the largest size leave room for
// everyone else.
TEST(ServiceFairnessLoadTest, DeclaredBodiesThatNeverComeHoldNoBudget) {
    std::signal(SIGPIPE, SIG_IGN);
    ServiceConfig config = testing::TestServiceConfig();
    config.workers = 2;
    config.limits.requestBodyTimeout = 120s;
    ServiceThread service(config);
    ASSERT_TRUE(service.ok()) << service.error();
    const UnrelatedClient unrelated(service.Port());
    const Clock::duration alone = unrelated.Alone();
    const std::string head = "POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(config.limits.maxRequestBytes) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> held;
    const std::size_t declared = config.limits.maxBufferedBytes / config.limits.maxRequestBytes;
    for (std::size_t i = 0; i < declared + 2; ++i) {
        held.push_back(SendAndHold(service.Port(), head + "type=face&image="));
        ASSERT_NE(held.back(), nullptr) << i;
    }
    std::this_thread::sleep_for(300ms);
    const Unrelated u = unrelated.Measure();
    EXPECT_EQ(u.getStatus, 200);
    EXPECT_EQ(u.checkStatus, 200) << "a normal face check was refused beside declared bodies";
    EXPECT_LT(u.check, alone + 1s) << Seconds(u.check) << " s, alone " << Seconds(alone);
    // They are still there, waiting to send.
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_TRUE(held[i]->Receive(0ms)) << "declared body " << i << " was closed";
    }
    std::printf("%zu declared bodies: face check %d in %.3f s (alone %.3f s)\n", held.size(),
                u.checkStatus, Seconds(u.check), Seconds(alone));
}

}  // namespace
}  // namespace quill::service
