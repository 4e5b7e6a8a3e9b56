/*
 * Runs the face service end to end over TLS on loopback, with one shared ServiceThread of two
 * workers and three loopback TestSites as image sources: trusted HTTPS, plain HTTP, and HTTPS with
 * a certificate the service does not accept. The suite builds them once and deletes them in
 * reverse order. Tests send form face checks and JSON merge bodies through ServiceClient, then
 * compare each failure's status and body exactly with FailureHttpStatus and ErrorReply. The last
 * tests start their own services to probe fetcher threads, cancelling a download when its client
 * leaves, and loading the landmark model.
 */
#include "service/face_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "service/face_worker.h"
#include "service/image_decode.h"
#include "tests/service/raw_client.h"
#include "tests/service/service_client.h"
#include "tests/service/test_samples.h"
#include "tests/support/loopback_socket.h"

namespace quill::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Contains;
using testing::FaceCheckFileBody;
using testing::FaceCheckUrlBody;
using testing::MergeBody;
using testing::Reply;
using testing::Sample;
using testing::ServiceClient;
using testing::TestServiceConfig;

// A web site on loopback that the service fetches images from.
class TestSite {
  public:
    // Registers every route, binds a free loopback port, then listens on its own thread; bigSize
    // is the first size that must be refused.
    explicit TestSite(std::unique_ptr<httplib::Server> server, std::size_t bigSize)
        : server_(std::move(server)) {
        auto& s = *server_;
        s.Get("/face.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(Sample("grace_hopper.png"), "image/png");
        });
        s.Get("/noface.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(Sample("chelsea.png"), "image/png");
        });
        s.Get("/big", [bigSize](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(bigSize, 'x'), "image/png");
        });
        // The suite passes bigSize = kMaxImageBytes + 1, so this PNG is exactly the largest size
        // allowed.
        s.Get("/largest.png", [bigSize](const httplib::Request&, httplib::Response& res) {
            res.set_content(testing::PngOfSize(Sample("grace_hopper.png"), bigSize - 1),
                            "image/png");
        });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1500ms);
            res.set_content(Sample("grace_hopper.png"), "image/png");
        });
        // Each hop counts down: /redirect/2 goes through /redirect/1 and /redirect/0 to /face.png,
        // three redirects in all, while /redirect/3 takes four.
        s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int left = std::stoi(req.matches[1]);
            res.set_redirect(left > 0 ? "/redirect/" + std::to_string(left - 1) : "/face.png");
        });
        // Sends the fetcher to a file address; the address-fetch test expects this to end as
        // DownloadNotHttp.
        s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/hostname");
        });
        // port_ is set before the listening thread starts, so port() is usable as soon as the
        // constructor returns.
        port_ = s.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    // Waits up to about five seconds for the server to report running, so stop() is not issued
    // before the listening thread has begun to listen and join() can return.
    ~TestSite() {
        for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

class FaceServiceTest : public ::testing::Test {
  protected:
    // One limit on image bytes; each site's oversized answers are one byte past it.
    static constexpr std::size_t kMaxImageBytes = 1u << 20;

    // All fetch and body time-outs are one second, so the 1.5-second /slow route always times out.
    // The 4 MiB request limit leaves room for a Base64 picture of 1 MiB, about 1.33 MiB of text
    // before percent-encoding, so the image limit trips first.
    static void SetUpTestSuite() {
        ServiceConfig config = TestServiceConfig();
        config.workers = 2;
        config.limits.maxImageBytes = kMaxImageBytes;
        config.limits.maxRequestBytes = 4u << 20;
        config.limits.fetchConnectTimeout = 1000ms;
        config.limits.fetchTotalTimeout = 1000ms;
        config.limits.requestBodyTimeout = 1000ms;
        // A failed start is not asserted here; SetUp checks ok() before each test, so every test
        // reports the start error.
        service_ = new ServiceThread(config);
        https_ = new TestSite(
            std::make_unique<httplib::SSLServer>(QUILL_TEST_SERVICE_CERT, QUILL_TEST_SERVICE_KEY),
            kMaxImageBytes + 1);
        http_ = new TestSite(std::make_unique<httplib::Server>(), kMaxImageBytes + 1);
        untrusted_ = new TestSite(
            std::make_unique<httplib::SSLServer>(QUILL_UNTRUSTED_CERT, QUILL_UNTRUSTED_KEY),
            kMaxImageBytes + 1);
    }
    static void TearDownTestSuite() {
        delete untrusted_;
        delete http_;
        delete https_;
        delete service_;
    }
    void SetUp() override { ASSERT_TRUE(service_->ok()) << service_->error(); }

    // The service serves its own sample photographs, so these addresses let it fetch images from
    // itself.
    static std::string ServiceUrl(std::string_view path) {
        return "https://127.0.0.1:" + std::to_string(service_->Port()) + std::string(path);
    }
    // The scheme is passed separately so a test can write it in upper case or use https against
    // the untrusted site.
    static std::string Url(const TestSite* site, const std::string& scheme, const char* path) {
        return scheme + "://127.0.0.1:" + std::to_string(site->port()) + path;
    }
    ServiceClient Client() { return ServiceClient(service_->Port()); }

    // A failure must match the expected status and body exactly, and its body must not contain
    // "success", the word a successful merge reply carries.
    static void ExpectFailure(const Reply& reply, Failure failure, const std::string& what) {
        EXPECT_EQ(reply.status, FailureHttpStatus(failure)) << what;
        EXPECT_EQ(reply.body, ErrorReply(failure)) << what;
        EXPECT_FALSE(Contains(reply.body, "success")) << what;
    }

    static ServiceThread* service_;
    static TestSite* https_;
    static TestSite* http_;
    static TestSite* untrusted_;
};

ServiceThread* FaceServiceTest::service_ = nullptr;
TestSite* FaceServiceTest::https_ = nullptr;
TestSite* FaceServiceTest::http_ = nullptr;
TestSite* FaceServiceTest::untrusted_ = nullptr;

// Each face photo must give exactly one face and a JSON content type; each photo without a face
// must fail with NoFace.
TEST_F(FaceServiceTest, FaceCheckAcceptsFacePhotosAndRefusesTheOthers) {
    ServiceClient client = Client();
    for (const char* photo : testing::kFacePhotos) {
        const Reply reply = client.FaceCheck(FaceCheckFileBody(Sample(photo)));
        EXPECT_EQ(reply.status, 200) << photo;
        EXPECT_TRUE(Contains(reply.body, "SUCCESS")) << photo << ": " << reply.body;
        EXPECT_EQ(nlohmann::json::parse(reply.body)["data"]["result"]["face_num"], 1) << photo;
        EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    }
    for (const char* photo : testing::kNoFacePhotos) {
        const Reply reply = client.FaceCheck(FaceCheckFileBody(Sample(photo)));
        ExpectFailure(reply, Failure::NoFace, photo);
        EXPECT_FALSE(Contains(reply.body, "SUCCESS")) << photo;
    }
}

TEST_F(FaceServiceTest, FaceCheckFetchesAddressesWithinBounds) {
    struct Case {
        std::string url;
        std::optional<Failure> failure;  // none: a face is found
    };
    // Leading spaces, a trailing newline, an upper-case scheme and raw non-ASCII bytes in the
    // query are all expected to fetch. Port 1 on loopback is where no server is expected, so the
    // connection fails.
    const Case cases[] = {
        {ServiceUrl(kTemplateSamplePath), std::nullopt},
        {ServiceUrl(kTargetSamplePath), std::nullopt},
        {Url(https_, "https", "/face.png"), std::nullopt},
        {Url(http_, "http", "/face.png"), std::nullopt},
        {"  " + Url(http_, "HTTP", "/face.png?n=\xc8\xcb 1") + "\n", std::nullopt},
        {Url(http_, "http", "/noface.png"), Failure::NoFace},
        {Url(http_, "http", "/redirect/2"), std::nullopt},
        {Url(http_, "http", "/redirect/3"), Failure::DownloadFailed},
        {Url(http_, "http", "/to-file"), Failure::DownloadNotHttp},
        {Url(http_, "http", "/missing.png"), Failure::DownloadStatus},
        {Url(http_, "http", "/big"), Failure::DownloadTooLarge},
        {Url(http_, "http", "/slow"), Failure::DownloadTimedOut},
        {Url(untrusted_, "https", "/face.png"), Failure::DownloadFailed},
        {"ftp://127.0.0.1/face.png", Failure::DownloadNotHttp},
        {"file:///etc/hostname", Failure::DownloadNotHttp},
        {"http://127.0.0.1:1/face.png", Failure::DownloadFailed},
        {"   ", Failure::DownloadFailed},
    };
    ServiceClient client = Client();
    for (const Case& c : cases) {
        // Timed per case so that a fetch that ignores its time-out shows as a failure.
        const auto started = std::chrono::steady_clock::now();
        const Reply reply = client.FaceCheck(FaceCheckUrlBody(c.url));
        if (c.failure) {
            ExpectFailure(reply, *c.failure, c.url);
        } else {
            EXPECT_TRUE(Contains(reply.body, "SUCCESS")) << c.url << ": " << reply.body;
        }
        // The fetch's time-out bounds every case, the slow site included.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.url;
    }
}

// One limit on the picture's own bytes, however it comes: a picture of exactly the largest size
// is taken inline and by address alike, and one byte more is refused both ways.
TEST_F(FaceServiceTest, InlineAndFetchedPicturesShareOneSizeLimit) {
    // PngOfSize pads the sample to the exact byte count, which the next line asserts.
    const std::string largest = testing::PngOfSize(Sample("grace_hopper.png"), kMaxImageBytes);
    ASSERT_EQ(largest.size(), kMaxImageBytes);
    const std::string over = testing::PngOfSize(Sample("grace_hopper.png"), kMaxImageBytes + 1);
    ServiceClient client = Client();
    for (const std::string& body :
         {FaceCheckFileBody(largest), FaceCheckUrlBody(Url(http_, "http", "/largest.png"))}) {
        const Reply reply = client.FaceCheck(body);
        EXPECT_TRUE(Contains(reply.body, "SUCCESS")) << reply.body;
    }
    ExpectFailure(client.FaceCheck(FaceCheckFileBody(over)), Failure::ImageTooLarge, "inline");
    ExpectFailure(client.FaceCheck(FaceCheckUrlBody(Url(http_, "http", "/big"))),
                  Failure::DownloadTooLarge, "by address");
    // Padding left off counts the same.
    std::string bare = Base64Encode(largest);
    // 1048576 = 3 x 349525 + 1, so the Base64 text ends in two '=' and erasing from the first one
    // drops both.
    bare.erase(bare.find('='));
    const Reply reply = client.FaceCheck("type=face&image_type=BASE64&image=" +
                                         PercentEncode(bare, PercentKeep::FormValue));
    EXPECT_TRUE(Contains(reply.body, "SUCCESS")) << reply.body;
}

// Each sample path must return its file byte for byte as image/png; the root, a long path with an
// image name in it and GET /aidemo are all NotFound, as is a POST to any other path.
TEST_F(FaceServiceTest, ServesTheSamplePhotographs) {
    ServiceClient client = Client();
    const std::pair<std::string_view, const char*> samples[] = {
        {kTemplateSamplePath, "astronaut.png"}, {kTargetSamplePath, "grace_hopper.png"}};
    for (const auto& [path, file] : samples) {
        const Reply reply = client.Get(std::string(path));
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.contentType, "image/png") << path;
        EXPECT_TRUE(reply.body == Sample(file)) << path;
    }
    for (const char* path : {"/",
                             "/portal-pc-node/dist/1610627249473/images/technology/"
                             "face-merge/tpl2xpng",
                             "/aidemo"}) {
        ExpectFailure(client.Get(path), Failure::NotFound, path);
    }
    ExpectFailure(client.Post("/other", "type=face"), Failure::NotFound, "POST /other");
}

// The body with a face_rect member in the template's image object.
std::string WithTemplateFaceRect(std::string body, const std::string& rect) {
    // Inserts after the first occurrence of the BASE64 type, so the template must be given as
    // BASE64 and come first in the body.
    const std::string end = R"("image_type":"BASE64")";
    body.insert(body.find(end) + end.size(), R"(,"face_rect":)" + rect);
    return body;
}

TEST_F(FaceServiceTest, MergeOfTheSamplePairGivesAPictureWithAFace) {
    ServiceClient client = Client();
    const std::string bodies[] = {
        MergeBody(Base64Encode(Sample("astronaut.png")), "BASE64",
                  Base64Encode(Sample("grace_hopper.png")), "BASE64"),
        MergeBody(ServiceUrl(kTemplateSamplePath), "URL", ServiceUrl(kTargetSamplePath), "URL"),
        // The astronaut's face picked by the rectangle the face check gives for it.
        WithTemplateFaceRect(MergeBody(Base64Encode(Sample("astronaut.png")), "BASE64",
                                       Base64Encode(Sample("grace_hopper.png")), "BASE64"),
                             R"({"left":179,"top":83,"width":88,"height":88})"),
    };
    // A separate FaceWorker on the same models re-checks each merged picture; Check returns no
    // failure on success.
    FaceWorker worker(testing::Models(), ServiceLimits());
    for (const std::string& body : bodies) {
        const Reply reply = client.Merge(body);
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        ASSERT_TRUE(Contains(reply.body, R"("msg":"success")")) << reply.body.substr(0, 300);
        const auto json = nlohmann::json::parse(reply.body);
        // Strict decoding fails on any malformed tail, so a truncated merge_image fails the
        // assertion.
        const auto file = Base64Decode(json["data"]["result"]["merge_image"].get<std::string>(),
                                       Base64Tail::Strict);
        ASSERT_TRUE(file);
        FaceCheckResult result;
        ASSERT_EQ(worker.Check(*file, result), std::nullopt);
        // Every body, by value or by address, must give a 512 x 512 picture.
        EXPECT_EQ(result.width, 512);
        EXPECT_EQ(result.height, 512);
        ASSERT_FALSE(result.faces.empty());
        // The astronaut's face is at (179, 83), 88 pixels wide.
        EXPECT_NEAR(result.faces[0].left, 179, 20);
        EXPECT_NEAR(result.faces[0].top, 83, 20);
    }
}

// 2561 x 1 pixels.
std::string ThinPng() {
    std::vector<unsigned char> png;
    // A single row of one colour: large enough to decode, too thin for any face.
    cv::imencode(".png", cv::Mat(1, 2561, CV_8UC3, cv::Scalar(90, 120, 150)), png);
    return std::string(png.begin(), png.end());
}

TEST_F(FaceServiceTest, MergeFailuresAreTellableAndNeverLookLikeSuccess) {
    const std::string face = Base64Encode(Sample("astronaut.png"));
    struct Case {
        const char* name;
        std::string body;
        Failure failure;
    };
    // Each case breaks one thing in an otherwise valid merge of the astronaut with itself or a
    // sample, and names the failure that must come back.
    const Case cases[] = {
        {"template download", MergeBody(Url(http_, "http", "/missing.png"), "URL", face, "BASE64"),
         Failure::DownloadStatus},
        {"target download", MergeBody(face, "BASE64", "http://127.0.0.1:1/a.png", "URL"),
         Failure::DownloadFailed},
        {"empty address", MergeBody(face, "BASE64", "", "URL"), Failure::DownloadFailed},
        {"target without face",
         MergeBody(face, "BASE64", Base64Encode(Sample("coffee.png")), "BASE64"),
         Failure::TargetNoFace},
        {"template without face",
         MergeBody(Url(http_, "http", "/noface.png"), "URL", face, "BASE64"),
         Failure::TemplateNoFace},
        {"empty file", MergeBody(face, "BASE64", "", "BASE64"), Failure::ImageEmpty},
        {"address with quotes",
         MergeBody(Url(http_, "http", "/face.png?a=\"b\""), "URL", face, "BASE64"),
         Failure::NotJson},
        {"form body", FaceCheckFileBody(Sample("astronaut.png")), Failure::NotJson},
        {"unknown type", MergeBody(face, "PATH", face, "BASE64"), Failure::BadImageType},
        // A picture one pixel high once reached the face search and failed there with 500.
        {"thin picture", MergeBody(face, "BASE64", Base64Encode(ThinPng()), "BASE64"),
         Failure::ImageTooSmall},
        // The astronaut's face is far from the picture's corner.
        {"face_rect on no face",
         WithTemplateFaceRect(MergeBody(face, "BASE64", face, "BASE64"),
                              R"({"left":0,"top":0,"width":20,"height":20})"),
         Failure::TemplateRectNoFace},
        {"face_rect without a size",
         WithTemplateFaceRect(MergeBody(face, "BASE64", face, "BASE64"),
                              R"({"left":0,"top":0,"width":0,"height":20})"),
         Failure::BadFaceRect},
        {"merge degree out of range",
         MergeBody(face, "BASE64", face, "BASE64").insert(1, R"("merge_degree":101,)"),
         Failure::BadMergeDegree},
    };
    ServiceClient client = Client();
    for (const Case& c : cases) {
        ExpectFailure(client.Merge(c.body), c.failure, c.name);
    }
}

TEST_F(FaceServiceTest, MalformedAndOversizedBodiesGetClearReplies) {
    const std::string rocket = Sample("rocket.jpg");
    // Fills one byte more than the image limit with bytes from a multiplicative hash; for i = 1,
    // 2654435761 >> 13 is 324027, whose low byte is 187. The expected ImageTooLarge means size is
    // checked before any attempt to decode.
    std::string random(kMaxImageBytes + 1, '\0');
    for (std::size_t i = 0; i < random.size(); ++i) {
        random[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    struct Case {
        const char* name;
        std::string body;
        Failure failure;
    };
    const Case cases[] = {
        {"empty body", "", Failure::MissingImage},
        {"no image", "type=face&image_type=BASE64", Failure::MissingImage},
        {"bad escape", "type=face&image=%ZZ", Failure::BadRequest},
        {"not Base64", "image=data%3Aimage%2Fpng%3Bbase64%2C%3F%3F%3F%3F", Failure::ImageNotBase64},
        {"not a picture", FaceCheckFileBody("just some text"), Failure::ImageFormat},
        {"truncated JPEG", FaceCheckFileBody(rocket.substr(0, rocket.size() / 2)),
         Failure::ImageTruncated},
        {"oversized image", FaceCheckFileBody(random), Failure::ImageTooLarge},
        {"oversized body", std::string(5u << 20, 'a'), Failure::RequestTooLarge},
    };
    ServiceClient client = Client();
    // A good request follows each bad one, so a failure that leaves the service or its connection
    // unusable is caught.
    for (const Case& c : cases) {
        ExpectFailure(client.FaceCheck(c.body), c.failure, c.name);
        // The connection, or a new one, still serves the next request.
        EXPECT_TRUE(
            Contains(client.FaceCheck(FaceCheckFileBody(Sample("astronaut.png"))).body, "SUCCESS"))
            << "after " << c.name;
    }
}

// A body trickled in slowly holds a connection only until the body deadline.
TEST_F(FaceServiceTest, SlowBodyIsCutOffAtTheDeadline) {
    // A raw client is used because only it can feed the body through a content provider; it
    // verifies the service's certificate.
    httplib::SSLClient client("127.0.0.1", service_->Port());
    client.set_ca_cert_path(QUILL_TEST_SERVICE_CERT);
    client.enable_server_certificate_verification(true);
    constexpr std::size_t kSteps = 40;
    constexpr std::size_t kStep = 100;
    const auto started = std::chrono::steady_clock::now();
    // Forty chunks of 100 bytes, each after a 200 ms pause, make 4000 bytes over eight seconds,
    // against the one-second body time-out.
    const auto result = client.Post(
        "/aidemo", kSteps * kStep,
        [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(200ms);
            const std::string chunk(kStep, offset == 0 ? 'i' : 'a');
            return sink.write(chunk.data(), chunk.size());
        },
        "application/x-www-form-urlencoded");
    // Sending it all would take eight seconds; the service gives up after one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The reply may never arrive if the service closes first, so its status and body are checked
    // only when present.
    if (result) {
        EXPECT_EQ(result->status, 408);
        EXPECT_EQ(result->body, ErrorReply(Failure::RequestTimedOut));
    }
    // The service must still answer a normal face check after cutting off the slow body.
    EXPECT_TRUE(
        Contains(Client().FaceCheck(FaceCheckFileBody(Sample("astronaut.png"))).body, "SUCCESS"));
}

// Downloads have threads of their own: a request with its image inline does not wait for
// downloads that hang.
TEST(FaceServiceFetchTest, StallingImageAddressesDoNotHoldOtherRequests) {
    // One worker, eight fetchers and a three-second fetch time-out.
    ServiceConfig config = TestServiceConfig();
    config.workers = 1;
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
    test::Socket stalling = test::ListenOnLoopback(stallPort);
    ASSERT_TRUE(stalling.Valid());
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    // Accepts connections and holds them without reading or writing until done is set, so every
    // download to it stalls.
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
    // Ten stalled requests are two more than the eight fetchers, so two of them wait for a
    // fetcher.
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
    EXPECT_LT(elapsed, alone + 1s) << std::chrono::duration<double>(elapsed).count() << " s, alone "
                                   << std::chrono::duration<double>(alone).count() << " s";
    for (auto& t : stalled) {
        t.join();
    }
    // Set only after every stalled request has returned, so the held sockets stay open until the
    // downloads time out.
    done = true;
    site.join();
    for (const std::string& body : stalledReplies) {
        // Every stalled request must end as a download time-out.
        EXPECT_EQ(body, ErrorReply(Failure::DownloadTimedOut));
    }
}

// A client that goes while its picture downloads takes the download with it: the one fetcher is
// free for the next request at once, not when the hung download times out.
TEST(FaceServiceFetchTest, AClosedConnectionCancelsItsDownload) {
    // With one fetcher and a 30-second time-out, the second download can start only once the first
    // one has been dropped.
    ServiceConfig config = TestServiceConfig();
    config.workers = 1;
    config.fetchers = 1;
    config.limits.fetchTotalTimeout = 30000ms;
    ServiceThread service(config);
    ASSERT_TRUE(service.ok()) << service.error();
    int stallPort = 0;
    test::Socket site = test::ListenOnLoopback(stallPort);
    ASSERT_TRUE(site.Valid());
    const std::string body =
        FaceCheckUrlBody("http://127.0.0.1:" + std::to_string(stallPort) + "/x.png");
    // A hand-written HTTP request over a raw TLS connection, so the client can close while its
    // download is still in progress.
    const std::string request = "POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<test::Socket> downloads;
    for (int i = 0; i < 2; ++i) {
        auto gone = std::make_unique<testing::RawClient>(service.Port());
        ASSERT_TRUE(gone->StartTls());
        ASSERT_TRUE(gone->Send(request));
        // For the second round this accept succeeds only if closing the first client freed the one
        // fetcher.
        downloads.push_back(test::AcceptFor(site, 20s));
        ASSERT_TRUE(downloads.back().Valid()) << "download " << i << " did not begin";
        const auto closed = Clock::now();
        gone.reset();
        // The hung download is dropped: its connection to the site closes.
        std::string ignored;
        // Reads while ReceiveSome returns true, capped at five seconds after the close; the
        // expectation below bounds the time this took.
        while (test::ReceiveSome(downloads.back(), ignored, 100ms) && Clock::now() < closed + 5s) {
        }
        const auto took = Clock::now() - closed;
        EXPECT_LT(took, 1s) << "download " << i << " went on "
                            << std::chrono::duration<double>(took).count()
                            << " s after its client closed";
    }
}

// The listener answers before the landmark model is read; a face check that comes meanwhile waits
// for the model instead of failing.
TEST(FaceServiceStartTest, AnswersWhileTheModelLoadsAndHoldsFaceChecksUntilItIs) {
    // beforeModelLoad blocks on this future, holding the model load until the promise is set.
    std::promise<void> release;
    std::shared_future<void> loadMayGo = release.get_future().share();
    ServiceConfig config = TestServiceConfig();
    config.workers = 1;
    config.beforeModelLoad = [loadMayGo] { loadMayGo.wait(); };
    ServiceThread service(config);
    // Declared after the service, so the load is let go before the service is torn down.
    struct Gate {
        std::promise<void>& promise;
        bool open = false;
        // Guarded because setting a promise's value twice throws, and both the test and the
        // destructor call Open.
        void Open() {
            if (!open) {
                open = true;
                promise.set_value();
            }
        }
        ~Gate() { Open(); }
    } gate{release};
    ASSERT_TRUE(service.ok()) << service.error();

    const Reply sample = ServiceClient(service.Port()).Get(std::string(kTemplateSamplePath));
    EXPECT_EQ(sample.status, 200);
    EXPECT_EQ(sample.body, Sample("astronaut.png"));

    auto check = std::async(std::launch::async, [port = service.Port()] {
        return ServiceClient(port).FaceCheck(FaceCheckFileBody(Sample("grace_hopper.png")));
    });
    // The check must still be pending after 500 ms; if it is not, get() returns the reply for the
    // message.
    EXPECT_EQ(check.wait_for(500ms), std::future_status::timeout)
        << "answered before the model was loaded: " << check.get().body;
    gate.Open();
    const Reply reply = check.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(Contains(reply.body, "SUCCESS")) << reply.body;
}

TEST(FaceServiceStartTest, AModelThatCannotBeReadIsToldAtStartOrAnsweredAsAFailure) {
    ServiceConfig missing = TestServiceConfig();
    missing.modelPath = "/nonexistent/shape_predictor_68_face_landmarks.dat";
    FaceService absent(missing);
    // With no model file, Start returns an error that must name the missing path.
    const auto error = absent.Start();
    ASSERT_TRUE(error);
    EXPECT_TRUE(Contains(*error, missing.modelPath)) << *error;

    std::string path = ::testing::TempDir() + "quill-model-XXXXXX";
    // mkstemp replaces the XXXXXX in place and opens the file.
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "not a model", 11), 11);
    ::close(fd);
    ServiceConfig corrupt = TestServiceConfig();
    corrupt.modelPath = path;
    corrupt.workers = 1;
    {
        ServiceThread service(corrupt);
        ASSERT_TRUE(service.ok()) << service.error();
        const Reply reply =
            ServiceClient(service.Port()).FaceCheck(FaceCheckFileBody(Sample("astronaut.png")));
        // A corrupt model still lets the service start, but a face check answers with the Internal
        // failure.
        EXPECT_EQ(reply.body, ErrorReply(Failure::Internal));
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace quill::service
