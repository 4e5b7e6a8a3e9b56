// WebRequest against cpp-httplib servers on loopback: redirects, TLS trust, proxies, big replies.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/web_request.h"
#include "tests/http/web_request_fixture.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/local_http_server.h"
#include "tests/support/raw_recorder.h"

namespace quill::test {
namespace {

// Turns reply bytes into a std::string so they can be compared with text literals.
std::string Text(const Bytes& bytes) {
    return ToText(bytes);
}

// An empty subclass gives these tests their own suite name while keeping WebFixture's short waits
// and its restoring of the settings.
class WebRequestServer : public WebFixture {};

// What one request looked like on arrival.
struct Seen {
    std::string method;
    std::string path;
    std::string body;
    // The request's Cookie header value; empty when the request sent none.
    std::string cookie;
};

// A plain server with a handful of redirecting routes; `seen` records every request.
LocalHttpServer::Routes RedirectRoutes(std::vector<Seen>& seen, std::mutex& mutex) {
    // Captures both references, so the caller must keep `seen` and `mutex` alive as long as the
    // server runs. Handlers run on the server's threads, which is why each record takes the lock.
    return [&seen, &mutex](httplib::Server& server) {
        auto record = [&seen, &mutex](const httplib::Request& request) {
            std::lock_guard lock(mutex);
            seen.push_back(
                {request.method, request.path, request.body, request.get_header_value("Cookie")});
        };
        server.Get("/dir/from",
                   [record](const httplib::Request& request, httplib::Response& response) {
                       record(request);
                       // The relative target is resolved against /dir/from to give /dir/to?q=1. A
                       // final body of "arrived 1" therefore proves both the resolution and the
                       // kept query.
                       response.set_redirect("to?q=1", 302);  // relative to /dir/
                       // Sets a cookie on the hop so the tests can check whether it is carried to
                       // the next request.
                       response.set_header("Set-Cookie", "hop=1; path=/");
                       response.set_content("moved", "text/plain");
                   });
        server.Get(
            "/dir/to", [record](const httplib::Request& request, httplib::Response& response) {
                record(request);
                response.set_header("Set-Cookie", "final=1; path=/");
                response.set_content("arrived " + request.get_param_value("q"), "text/plain");
            });
        server.Get("/loop", [record](const httplib::Request& request, httplib::Response& response) {
            record(request);
            // Redirects to itself without end, so only the client's redirect cap can stop the
            // chain.
            response.set_redirect("/loop", 302);
            response.set_content("loop", "text/plain");
        });
        // One POST route per redirect status, each sending the client to /landing. The landing
        // echoes method and body, so a test sees whether POST became GET and whether the body was
        // kept.
        for (int status : {301, 302, 303, 307, 308}) {
            server.Post(
                "/post/" + std::to_string(status),
                [record, status](const httplib::Request& request, httplib::Response& response) {
                    record(request);
                    response.set_redirect("/landing", status);
                });
        }
        auto landing = [record](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content(request.method + " " + request.body, "text/plain");
        };
        server.Get("/landing", landing);
        server.Post("/landing", landing);
    };
}

TEST_F(WebRequestServer, RedirectIsFollowedAndTheFinalReplyComesBack) {
    std::vector<Seen> seen;
    std::mutex mutex;
    LocalHttpServer server(RedirectRoutes(seen, mutex));
    ASSERT_TRUE(server.Running());
    std::string headersOut;
    std::string cookiesOut;

    // The fourth argument is an empty cookie line; cookiesOut and headersOut receive what the
    // final reply carried.
    const Bytes body = WebRequest(server.Url("/dir/from"), 0, {}, {}, cookiesOut, {}, headersOut);

    EXPECT_EQ(Text(body), "arrived 1");
    EXPECT_TRUE(headersOut.starts_with("HTTP/1.1 200 OK\r\n")) << headersOut;
    // Only the last reply's cookie comes back as name=value; "hop=1" from the first reply is not
    // included.
    EXPECT_EQ(cookiesOut, "final=1");
    // Two requests reached the server: the redirecting one and the one it led to.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/dir/to");
    // No cookie store: what the first hop set is not sent on.
    EXPECT_EQ(seen[1].cookie, "");
}

TEST_F(WebRequestServer, NoRedirectReturnsTheRedirectReplyItself) {
    std::vector<Seen> seen;
    std::mutex mutex;
    LocalHttpServer server(RedirectRoutes(seen, mutex));
    std::string headersOut;

    // The trailing true stops redirect following, so the 302 and its own body come back.
    const Bytes body = WebRequest(server.Url("/dir/from"), 0, {}, {}, {}, {}, headersOut, true);

    EXPECT_EQ(Text(body), "moved");
    EXPECT_TRUE(headersOut.starts_with("HTTP/1.1 302 Found\r\n")) << headersOut;
    // The Location header comes back exactly as sent, still relative.
    EXPECT_NE(headersOut.find("Location: to?q=1\r\n"), std::string::npos) << headersOut;
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(WebRequestServer, RedirectLoopEndsAtTheCap) {
    std::vector<Seen> seen;
    std::mutex mutex;
    LocalHttpServer server(RedirectRoutes(seen, mutex));
    WebSettings settings = CurrentWebSettings();
    // A cap of 4 means the original request plus four followed hops, five in all. The fixture's
    // TearDown restores the setting afterwards.
    settings.maxRedirects = 4;
    SetWebSettings(settings);
    std::string headersOut;

    const Bytes body = WebRequest(server.Url("/loop"), 0, {}, {}, {}, {}, headersOut);

    // Hitting the cap does not give an empty result: the last 302 reply and its body are returned.
    EXPECT_EQ(Text(body), "loop");
    EXPECT_TRUE(headersOut.starts_with("HTTP/1.1 302")) << headersOut;
    EXPECT_EQ(seen.size(), 5u);
}

struct PostRedirectCase {
    int status;
    std::string landing;  // what the landing page saw: method and body
};

class WebRequestPostRedirect : public WebFixture,
                               public ::testing::WithParamInterface<PostRedirectCase> {};

// Method 1 posts "k=v". A landing of "GET " (with an empty body after the space) means the method
// changed and the body was dropped; 307 and 308 keep both.
TEST_P(WebRequestPostRedirect, PostBecomesGetExceptOn307And308) {
    const PostRedirectCase& c = GetParam();
    std::vector<Seen> seen;
    std::mutex mutex;
    LocalHttpServer server(RedirectRoutes(seen, mutex));

    EXPECT_EQ(Text(WebRequest(server.Url("/post/" + std::to_string(c.status)), 1, "k=v")),
              c.landing);
}

INSTANTIATE_TEST_SUITE_P(Statuses, WebRequestPostRedirect,
                         ::testing::Values(PostRedirectCase{301, "GET "},
                                           PostRedirectCase{302, "GET "},
                                           PostRedirectCase{303, "GET "},
                                           PostRedirectCase{307, "POST k=v"},
                                           PostRedirectCase{308, "POST k=v"}),
                         [](const ::testing::TestParamInfo<PostRedirectCase>& param) {
                             // Names each instance after its status, for example status_307, so a
                             // failing case shows which status it was.
                             return "status_" + std::to_string(param.param.status);
                         });

TEST_F(WebRequestServer, CookieLineStaysWithItsOwnServerAcrossRedirects) {
    std::vector<Seen> otherSeen;
    std::mutex mutex;
    LocalHttpServer other(RedirectRoutes(otherSeen, mutex));
    // The routes capture `other` by reference to build an absolute redirect to the second server's
    // port.
    LocalHttpServer first([&](httplib::Server& server) {
        server.Get("/same", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/echo", 302);
        });
        server.Get("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content("cookie " + request.get_header_value("Cookie"), "text/plain");
        });
        server.Get("/away", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(other.Url("/landing"), 302);
        });
    });
    std::string cookies = "sid=7";

    // A redirect to the same server still carries the caller's cookie line, as the echo shows.
    EXPECT_EQ(Text(WebRequest(first.Url("/same"), 0, {}, cookies)), "cookie sid=7");
    // Reset, so the second call starts from the same cookie line as the first.
    cookies = "sid=7";
    EXPECT_EQ(Text(WebRequest(first.Url("/away"), 0, {}, cookies)), "GET ");
    ASSERT_EQ(otherSeen.size(), 1u);
    // After the cross-server redirect, the other server's landing received no Cookie header at
    // all.
    EXPECT_EQ(otherSeen[0].cookie, "");
}

class WebRequestTls : public WebFixture {
  protected:
    static LocalHttpServer::Routes Hello() {
        return [](httplib::Server& server) {
            server.Post("/aidemo",
                        [](const httplib::Request& request, httplib::Response& response) {
                            response.set_content("secure " + request.body, "text/plain");
                        });
            server.Get("/down", [](const httplib::Request&, httplib::Response& response) {
                // Sends the client from https to plain http. The target comes from the static
                // below, because this lambda captures nothing.
                response.set_redirect(plainTarget, 302);
                response.set_content("refused downgrade", "text/plain");
            });
        };
    }
    // Set by a test before any request reaches /down, since the plain server's port is only known
    // once that server is running.
    static inline std::string plainTarget;
};

TEST_F(WebRequestTls, TrustedTestCertificateCarriesThePost) {
    LocalHttpServer server(Hello(), LoopbackCertificate());
    ASSERT_TRUE(server.Running());
    // Trust is set after start-up because the address includes the server's port.
    Trust(LoopbackCertificate(), server.Url());

    EXPECT_EQ(Text(WebRequest(server.Url("/aidemo"), 1, "a=1")), "secure a=1");
    // Upper-case scheme counts as secure.
    std::string upper = server.Url("/aidemo");
    // Replaces the first five characters, the scheme, with upper case; the request must still be
    // treated as secure.
    upper.replace(0, 5, "HTTPS");
    EXPECT_EQ(Text(WebRequest(upper, 1, "b=2")), "secure b=2");
}

TEST_F(WebRequestTls, UntrustedOrMisnamedPeerGivesNoBytes) {
    LocalHttpServer server(Hello(), LoopbackCertificate());
    ASSERT_TRUE(server.Running());
    // Uses the name localhost, which the certificate does not list, though it reaches the same
    // server.
    const std::string byName = "https://localhost:" + std::to_string(server.Port()) + "/aidemo";

    // Nothing but the system store is trusted by default.
    EXPECT_TRUE(WebRequest(server.Url("/aidemo"), 1, "a=1").empty());
    // Trusted there, but the certificate names 127.0.0.1 only.
    Trust(LoopbackCertificate(), byName);
    EXPECT_TRUE(WebRequest(byName, 1, "a=1").empty());
    // Another certificate for the right address is not trusted either.
    Trust(MakeTestCertificate({"127.0.0.1"}), server.Url());
    EXPECT_TRUE(WebRequest(server.Url("/aidemo"), 1, "a=1").empty());
    // Nor is the right one anywhere but at its address: another port, another scheme.
    for (const std::string& elsewhere :
         {"https://127.0.0.1:" + std::to_string(server.Port() == 65535 ? 1 : server.Port() + 1),
          "http://127.0.0.1:" + std::to_string(server.Port())}) {
        Trust(LoopbackCertificate(), elsewhere);
        EXPECT_TRUE(WebRequest(server.Url("/aidemo"), 1, "a=1").empty()) << elsewhere;
    }
    // The same trust at the address itself, for contrast.
    Trust(LoopbackCertificate(), server.Url("/elsewhere?q"));
    EXPECT_EQ(Text(WebRequest(server.Url("/aidemo"), 1, "a=1")), "secure a=1");
}

// The certificate is read at each connection: one made after start-up counts at once, a missing
// or unreadable file trusts nothing.
TEST_F(WebRequestTls, CertificateFileIsReadAtEachConnection) {
    LocalHttpServer server(Hello(), LoopbackCertificate());
    ASSERT_TRUE(server.Running());
    const std::string file =
        ::testing::TempDir() + "quill_trust_" + std::to_string(server.Port()) + ".crt";
    // Removed first so a leftover file cannot make the first request succeed.
    std::remove(file.c_str());
    WebSettings settings = CurrentWebSettings();
    settings.extraCertificateFile = file;
    settings.extraCertificateAddress = server.Url();
    SetWebSettings(settings);
    auto write = [&](const std::string& text) {
        // A temporary ofstream opened with trunc replaces the whole file and closes at the end of
        // the statement, so the next request sees the complete content.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };

    EXPECT_TRUE(WebRequest(server.Url("/aidemo"), 1, "a=1").empty());
    write("not a certificate");
    EXPECT_TRUE(WebRequest(server.Url("/aidemo"), 1, "a=1").empty());
    write(LoopbackCertificate().certificatePem);
    EXPECT_EQ(Text(WebRequest(server.Url("/aidemo"), 1, "b=2")), "secure b=2");
    // A different certificate for the same address now fails, so the earlier success was not kept:
    // the file is read again.
    write(MakeTestCertificate({"127.0.0.1"}).certificatePem);
    EXPECT_TRUE(WebRequest(server.Url("/aidemo"), 1, "c=3").empty());
    std::remove(file.c_str());
}

TEST_F(WebRequestTls, PlainAddressMayBeRedirectedToHttpsButNotBack) {
    LocalHttpServer secure(Hello(), LoopbackCertificate());
    std::vector<Seen> plainSeen;
    std::mutex mutex;
    LocalHttpServer plain([&](httplib::Server& server) {
        // Reuses the recording routes so that any request reaching the plain /landing would appear
        // in plainSeen.
        RedirectRoutes(plainSeen, mutex)(server);
        server.Post("/up", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(secure.Url("/aidemo"), 307);
        });
    });
    Trust(LoopbackCertificate(), secure.Url());
    plainTarget = plain.Url("/landing");
    std::string headersOut;

    // The 307 from plain to https keeps POST and its body "z=9" on the secure hop.
    EXPECT_EQ(Text(WebRequest(plain.Url("/up"), 1, "z=9")), "secure z=9");
    EXPECT_EQ(Text(WebRequest(secure.Url("/down"), 0, {}, {}, {}, {}, headersOut)),
              "refused downgrade");
    EXPECT_TRUE(headersOut.starts_with("HTTP/1.1 302")) << headersOut;
    // The https-to-http redirect was not followed: the 302 came back, and the plain server saw no
    // request.
    EXPECT_TRUE(plainSeen.empty());
}

TEST_F(WebRequestServer, FiftyMegabyteReplyArrivesWhole) {
    // 50 MiB, that is 52428800 bytes.
    constexpr size_t kSize = 50u << 20;
    std::string payload(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) {
        // Each byte depends on its position and its 4096-byte block, so a reordered or repeated
        // block would not compare equal. For example, byte 0 is 0 while byte 4096 is 1.
        payload[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    }
    LocalHttpServer server([&](httplib::Server& s) {
        // Captures payload by reference; payload is declared before the server, so it outlives the
        // server.
        s.Get("/big", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(payload, "application/octet-stream");
        });
    });

    const Bytes body = WebRequest(server.Url("/big"));

    ASSERT_EQ(body.size(), kSize);
    // Each unsigned reply byte is compared with the payload's char cast to the same type.
    EXPECT_TRUE(std::equal(body.begin(), body.end(), payload.begin(), [](std::uint8_t a, char b) {
        return a == static_cast<std::uint8_t>(b);
    }));
}

// A caller's bounds on one reply: a body past the cap, or a reply still coming when the whole
// time is up, fails with no bytes; the header block that came is still written back. A body of
// exactly the cap arrives whole.
TEST_F(WebRequestServer, ReplyLimitsCutLongAndSlowRepliesOff) {
    using std::chrono::milliseconds;
    // Chunks of `size` bytes with `pause` between them, for up to 8 s or 8 MiB.
    auto stream = [](std::size_t size, milliseconds pause) {
        return [size, pause](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "text/plain",
                [size, pause, sent = std::size_t{0}, start = std::chrono::steady_clock::now()](
                    std::size_t, httplib::DataSink& sink) mutable {
                    // Ends the stream after 8 MiB or 8 s, so a server thread cannot run on without
                    // end if the client never stops reading.
                    if (sent >= (std::size_t{8} << 20) ||
                        std::chrono::steady_clock::now() - start > std::chrono::seconds(8)) {
                        sink.done();
                        return true;
                    }
                    const std::string chunk(size, 'x');
                    // A failed write means the client has gone away, and returning false ends the
                    // reply.
                    if (!sink.write(chunk.data(), chunk.size())) {
                        return false;
                    }
                    sent += size;
                    std::this_thread::sleep_for(pause);
                    return true;
                });
        };
    };
    LocalHttpServer server([&](httplib::Server& s) {
        // 64 KiB chunks with no pause; the 17th chunk brings the total to 1114112 bytes, which is
        // past the 1048576-byte cap.
        s.Get("/long", stream(std::size_t{64} << 10, milliseconds(0)));
        // 16 bytes every 50 ms comes to about 320 bytes in the 500 ms allowed, while the stream
        // runs for 8 s, so only the time bound can end it.
        s.Get("/slow", stream(16, milliseconds(50)));
        s.Get("/exact", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(std::size_t{1} << 20, 'e'), "text/plain");
        });
    });
    struct Case {
        const char* path;
        ReplyLimits limits;
        std::size_t bodySize;
    };
    // A zero field leaves that bound off, as /exact shows: with a zero time it still arrives whole
    // at exactly the cap.
    const Case cases[] = {
        {"/long", {std::size_t{1} << 20, milliseconds(0)}, 0},
        {"/slow", {0, milliseconds(500)}, 0},
        {"/exact", {std::size_t{1} << 20, milliseconds(0)}, std::size_t{1} << 20},
    };
    for (const Case& c : cases) {
        std::string headersOut;
        const auto start = std::chrono::steady_clock::now();
        const Bytes body =
            WebRequestWithin(c.limits, server.Url(c.path), 0, {}, {}, {}, {}, headersOut);
        // Finishing within 3000 ms shows the cut comes promptly, long before the server's 8 s
        // would end the stream.
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000)) << c.path;
        EXPECT_EQ(body.size(), c.bodySize) << c.path;
        // Even when the body is refused, the header block that arrived is written back.
        EXPECT_TRUE(headersOut.starts_with("HTTP/1.1 200")) << c.path << ": " << headersOut;
    }
}

class WebRequestProxy : public WebFixture {
  protected:
    // The pattern /.* matches any path. The reply names the server's tag, the method and the raw
    // target, so a test can tell which server answered and in what form the path arrived.
    static LocalHttpServer::Routes Echo(const char* tag) {
        return [tag](httplib::Server& server) {
            auto echo = [tag](const httplib::Request& request, httplib::Response& response) {
                response.set_content(std::string(tag) + " " + request.method + " " + request.target,
                                     "text/plain");
            };
            server.Get("/.*", echo);
            server.Post("/.*", echo);
        };
    }
};

TEST_F(WebRequestProxy, PlainAddressGoesThroughTheProxyWithTheWholeAddress) {
    RawRecorder origin(
        [](const RawRequest&) { return RawReply{RawRecorder::Reply("200 OK", {}, "via proxy")}; });
    ForwardProxy proxy;
    const std::string url = origin.Url("/p?q=1");

    // The tenth argument is the proxy address; the ones between are left empty.
    EXPECT_EQ(Text(WebRequest(url, 1, "x=1", {}, {}, {}, {}, {}, {}, proxy.Address())),
              "via proxy");

    ASSERT_EQ(proxy.RequestLines().size(), 1u);
    // The proxy gets the whole address in its request line, while the origin below gets only the
    // path and query.
    EXPECT_EQ(proxy.RequestLines()[0], "POST " + url + " HTTP/1.1");
    // The proxy sees the same block as a server would, and no proxy header of libcurl's own.
    RawRequest asSeen{proxy.Heads()[0]};
    // Apart from Host, Content-Length and User-Agent, the exact list also shows that no proxy
    // header was added.
    EXPECT_EQ(LinesBeyondClientOwn(asSeen),
              (std::vector<std::string>{"Accept: */*", "Referer: " + url, "Accept-Language: zh-cn",
                                        "Content-Type: application/x-www-form-urlencoded"}));
    ASSERT_EQ(origin.Requests().size(), 1u);
    EXPECT_EQ(origin.Requests()[0].RequestLine(), "POST /p?q=1 HTTP/1.1");
    EXPECT_EQ(origin.Requests()[0].Body(), "x=1");
}

TEST_F(WebRequestProxy, SecureAddressTunnelsThroughTheProxy) {
    LocalHttpServer secure(Echo("tls"), LoopbackCertificate());
    ForwardProxy proxy;
    Trust(LoopbackCertificate(), secure.Url());

    // The request travels inside the tunnel, so only the secure server sees its method and path.
    EXPECT_EQ(Text(WebRequest(secure.Url("/s"), 1, "", {}, {}, {}, {}, {}, {}, proxy.Address())),
              "tls POST /s");

    // The proxy sees a single CONNECT to host and port, and nothing of the request inside it.
    EXPECT_EQ(proxy.RequestLines(),
              std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(secure.Port()) +
                                       " HTTP/1.1"});
}

// With a plain address the proxy is for plain http only: the https hop goes direct.
TEST_F(WebRequestProxy, PlainAddressRedirectedToHttpsLeavesTheProxy) {
    LocalHttpServer secure(Echo("tls"), LoopbackCertificate());
    LocalHttpServer plain([&](httplib::Server& server) {
        server.Get("/up", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(secure.Url("/landed"), 302);
        });
    });
    ForwardProxy proxy;
    Trust(LoopbackCertificate(), secure.Url());

    // The first GET goes through the proxy, and the redirected https hop goes direct to the secure
    // server.
    EXPECT_EQ(Text(WebRequest(plain.Url("/up"), 0, {}, {}, {}, {}, {}, {}, {}, proxy.Address())),
              "tls GET /landed");

    // Only the plain request reached the proxy; there was no CONNECT for the https hop.
    EXPECT_EQ(proxy.RequestLines(),
              std::vector<std::string>{"GET " + plain.Url("/up") + " HTTP/1.1"});
}

TEST_F(WebRequestProxy, EnvironmentProxiesAreNeverConsulted) {
    LocalHttpServer plain(Echo("direct"));
    ForwardProxy proxy;
    const std::string address = "http://" + proxy.Address();
    for (const char* name :
         {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        // Each variable points at a live proxy, so any use of it would show up in the proxy's
        // request lines.
        setenv(name, address.c_str(), 1);
    }

    // No proxy argument is passed, so any proxy use could only come from the environment.
    const std::string body = Text(WebRequest(plain.Url("/e"), 0));

    for (const char* name :
         {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        // The variables are removed before the checks, so a failing check cannot leave them set
        // for the tests that follow.
        unsetenv(name);
    }
    EXPECT_EQ(body, "direct GET /e");
    EXPECT_TRUE(proxy.RequestLines().empty());
}

}  // namespace
}  // namespace quill::test
