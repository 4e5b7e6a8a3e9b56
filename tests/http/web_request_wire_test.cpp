// WebRequest against a recorder that keeps the exact request bytes and answers scripted bytes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/transfer_cancel.h"
#include "http/web_request.h"
#include "http/web_request_parts.h"
#include "tests/http/web_request_fixture.h"
#include "tests/support/case_names.h"
#include "tests/support/raw_recorder.h"

namespace quill::test {
namespace {

using Lines = std::vector<std::string>;

// Turns Bytes into std::string, so expectations compare against string literals and failures print
// readable text.
std::string Text(const Bytes& bytes) {
    return ToText(bytes);
}

// Builds a script that ignores the request and returns the same reply bytes for every request. The
// reply is captured by value, so the lambda does not depend on the caller's string.
RawRecorder::Script Answer(std::string reply) {
    return [reply](const RawRequest&) { return RawReply{reply}; };
}

// These are the four lines WebRequest adds when the caller gives none, in the order they go out.
// Referer repeats the full request URL, port included.
Lines DefaultLines(const std::string& url) {
    return {"Accept: */*", "Referer: " + url, "Accept-Language: zh-cn",
            "Content-Type: application/x-www-form-urlencoded"};
}

// Shares WebFixture's setup with the parameterised suites below.
class WebRequestWire : public WebFixture {};

// The callers' form: three arguments, the rest left out.
TEST_F(WebRequestWire, PostWithDefaultsSendsExactlyTheFourDefaultLines) {
    RawRecorder server(Answer(RawRecorder::Reply("200 OK", {}, "SUCCESS")));
    const std::string url = server.Url("/aidemo");
    const std::string form = "image=abc&type=url";

    // The three-argument form: method 1 is POST and form is the text body.
    EXPECT_EQ(Text(WebRequest(url, 1, form)), "SUCCESS");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const RawRequest& request = requests[0];
    EXPECT_EQ(request.RequestLine(), "POST /aidemo HTTP/1.1");
    // Apart from the client's own lines, only the four defaults may appear, in order. Equality
    // rules out any extra line such as Cookie or Expect.
    EXPECT_EQ(LinesBeyondClientOwn(request), DefaultLines(url));
    EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(request.Header("User-Agent"), kDefaultUserAgent);
    // Content-Length counts the form's bytes, which is 18 for "image=abc&type=url".
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(form.size()));
    EXPECT_EQ(request.Body(), form);
}

// method is the integer code (0 GET, 1 POST, 2 HEAD in these cases). An empty bodySent or
// contentLength means no body, or no Content-Length value found.
struct MethodCase {
    const char* name;
    int method;
    const char* postText;
    const char* requestLine;
    const char* bodySent;
    const char* contentLength;
};

class WebRequestMethod : public WebFixture, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(WebRequestMethod, MapsTheMethodAndSendsABodyOnlyWhenNotGet) {
    const MethodCase c = GetParam();
    // The reply sets a cookie, so write-back of cookies is checked for every method, HEAD
    // included.
    RawRecorder server(Answer(RawRecorder::Reply("200 OK", {"Set-Cookie: s=1"}, "reply body")));
    // The query in the URL shows it is kept on the request line.
    const std::string url = server.Url("/m?x=1");
    Bytes postBytes;
    // Both outputs start as "old", so passing proves WebRequest overwrote them.
    std::string headersOut = "old";
    std::string cookiesOut = "old";

    // Arguments in order: url, method, text, cookies, cookiesOut, headers, headersOut, an unnamed
    // slot, and postBytes, which receives the body actually sent.
    const Bytes body =
        WebRequest(url, c.method, c.postText, {}, cookiesOut, {}, headersOut, {}, postBytes);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].RequestLine(), c.requestLine);
    EXPECT_EQ(LinesBeyondClientOwn(requests[0]), DefaultLines(url));
    // GET drops the text entirely. HEAD with empty text sends no Content-Length, while a POST of
    // nothing sends "0".
    EXPECT_EQ(requests[0].Body(), c.bodySent);
    EXPECT_EQ(requests[0].Header("Content-Length"), c.contentLength);
    EXPECT_EQ(Text(postBytes), c.bodySent);
    // A HEAD reply has no body, but its headers and cookies still come back.
    EXPECT_EQ(Text(body), c.method == 2 ? "" : "reply body");
    EXPECT_TRUE(headersOut.starts_with("HTTP/1.1 200 OK\r\n")) << headersOut;
    // Only the name=value part of "Set-Cookie: s=1" comes back.
    EXPECT_EQ(cookiesOut, "s=1");
}

// The out-of-range codes 7 and -1 both fall back to GET and drop the text, exactly like code 0.
INSTANTIATE_TEST_SUITE_P(
    Methods, WebRequestMethod,
    ::testing::Values(
        MethodCase{"GET takes no body", 0, "abc", "GET /m?x=1 HTTP/1.1", "", ""},
        MethodCase{"POST sends its text", 1, "abc", "POST /m?x=1 HTTP/1.1", "abc", "3"},
        MethodCase{"POST of nothing", 1, "", "POST /m?x=1 HTTP/1.1", "", "0"},
        MethodCase{"HEAD sends its text", 2, "abc", "HEAD /m?x=1 HTTP/1.1", "abc", "3"},
        MethodCase{"HEAD of nothing", 2, "", "HEAD /m?x=1 HTTP/1.1", "", ""},
        MethodCase{"unknown method 7 is GET", 7, "abc", "GET /m?x=1 HTTP/1.1", "", ""},
        MethodCase{"negative method is GET", -1, "abc", "GET /m?x=1 HTTP/1.1", "", ""}),
    test::NamedByWhatItHolds{});

TEST_F(WebRequestWire, PostBytesWinOverPostTextAndAreNotRewritten) {
    RawRecorder server(Answer(RawRecorder::Reply("200 OK", {}, "")));
    // The length argument is required: the data starts with a NUL, which would otherwise make the
    // string empty.
    Bytes postBytes = ToBytes(std::string("\x00\x01zz", 4));

    // Non-empty postBytes are sent in place of the "ignored" text.
    WebRequest(server.Url("/b"), 1, "ignored", {}, {}, {}, {}, {}, postBytes);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Body(), std::string("\x00\x01zz", 4));
    // postBytes is left byte for byte as given, not replaced with the text.
    EXPECT_EQ(Text(postBytes), std::string("\x00\x01zz", 4));
}

TEST_F(WebRequestWire, LargeBodyGoesOutWholeWithoutExpect) {
    RawRecorder server(Answer(RawRecorder::Reply("200 OK", {}, "ok")));
    // 3 << 20 is 3,145,728 bytes. A letter from a to z is stamped every 4096 bytes, so a dropped
    // or reordered chunk changes the content.
    std::string big(3 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) {
        big[i] = static_cast<char>('a' + (i / 4096) % 26);
    }

    EXPECT_EQ(Text(WebRequest(server.Url("/big"), 1, big)), "ok");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // No Expect header is sent, so the body is not held back waiting for a 100 Continue.
    EXPECT_EQ(requests[0].Header("Expect"), "");
    EXPECT_EQ(requests[0].Body().size(), big.size());
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing two 3 MiB strings.
    EXPECT_TRUE(requests[0].Body() == big);
}

// callerHeaders holds CRLF-separated lines passed as the headers argument. expectedAgent is the
// single agent line, compared without regard to case.
struct HeaderCase {
    const char* name;
    std::string callerHeaders;
    Lines
        expectedLines;  // beyond Host, Content-Length and User-Agent; {url} stands for the address
    std::string expectedAgent;
};

class WebRequestHeaders : public WebFixture, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(WebRequestHeaders, SendsCallerLinesFirstAndAddsOnlyWhatIsMissing) {
    const HeaderCase& c = GetParam();
    RawRecorder server(Answer(RawRecorder::Reply("200 OK", {}, "")));
    const std::string url = server.Url("/h");
    // Copied because WebRequest writes the built header block back into this variable.
    std::string headers = c.callerHeaders;

    WebRequest(url, 1, "", {}, {}, headers);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    Lines expected;
    for (std::string line : c.expectedLines) {
        const size_t at = line.find("{url}");
        if (at != std::string::npos) {
            // 5 is the length of "{url}". Only the first occurrence is replaced.
            line.replace(at, 5, url);
        }
        expected.push_back(line);
    }
    Lines sent;
    for (const std::string& line : requests[0].HeaderLines()) {
        // Host and Content-Length are dropped because they depend on the port and the body, not on
        // the caller's lines.
        if (!line.starts_with("Host: ") && !line.starts_with("Content-Length: ")) {
            sent.push_back(line);
        }
    }
    // The one agent line on the wire, whoever wrote it.
    Lines agents;
    for (const std::string& line : sent) {
        // Matching without regard to case counts a caller's "user-agent:" and the default as two
        // lines if both went out.
        if (Lower(line).starts_with("user-agent:")) {
            agents.push_back(line);
        }
    }
    ASSERT_EQ(agents.size(), 1u) << c.name;
    EXPECT_EQ(Lower(agents[0]), Lower(c.expectedAgent)) << c.name;
    Lines others;
    for (const std::string& line : sent) {
        // Only the exact spelling "User-Agent: " is filtered, so a lower-case caller agent line
        // stays here and must appear in expectedLines.
        if (!line.starts_with("User-Agent: ")) {
            others.push_back(line);
        }
    }
    EXPECT_EQ(others, expected) << c.name;
    // The caller's variable holds the block as built, caller's text first.
    EXPECT_TRUE(headers.starts_with(c.callerHeaders)) << c.name;
    // The third argument of RequestHeaderBlock is the cookie text, empty here because no cookies
    // were passed.
    EXPECT_EQ(headers, RequestHeaderBlock(c.callerHeaders, url, "")) << c.name;
}

// Caller lines go first, followed by the missing defaults in fixed order. An exact-case Accept or
// Content-Type anywhere in the caller's text, even inside another value, suppresses that default,
// while lower-case spellings do not. User-Agent matches in any case. The empty line left by a
// trailing CRLF is dropped, but an empty value is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebRequestHeaders,
    ::testing::Values(
        HeaderCase{"lower-case accept is not an Accept line",
                   "accept: text/html",
                   {"accept: text/html", "Accept: */*", "Referer: {url}", "Accept-Language: zh-cn",
                    "Content-Type: application/x-www-form-urlencoded"},
                   std::string("User-Agent: ") + std::string(kDefaultUserAgent)},
        HeaderCase{"own Referer and Accept kept, the rest added",
                   "Referer: http://elsewhere/\r\nAccept: image/png",
                   {"Referer: http://elsewhere/", "Accept: image/png", "Accept-Language: zh-cn",
                    "Content-Type: application/x-www-form-urlencoded"},
                   std::string("User-Agent: ") + std::string(kDefaultUserAgent)},
        HeaderCase{"lower-case content type gets the form type too",
                   "content-type: application/json",
                   {"content-type: application/json", "Accept: */*", "Referer: {url}",
                    "Accept-Language: zh-cn", "Content-Type: application/x-www-form-urlencoded"},
                   std::string("User-Agent: ") + std::string(kDefaultUserAgent)},
        HeaderCase{"caller's agent line is the only agent",
                   "User-Agent: Probe/1",
                   {"Accept: */*", "Referer: {url}", "Accept-Language: zh-cn",
                    "Content-Type: application/x-www-form-urlencoded"},
                   "User-Agent: Probe/1"},
        HeaderCase{"lower-case agent line goes out as written, once",
                   "user-agent: Probe",
                   {"user-agent: Probe", "Accept: */*", "Referer: {url}", "Accept-Language: zh-cn",
                    "Content-Type: application/x-www-form-urlencoded"},
                   "user-agent: Probe"},
        HeaderCase{"trailing CR LF: the empty line cannot travel",
                   "X-One: 1\r\n",
                   {"X-One: 1", "Accept: */*", "Referer: {url}", "Accept-Language: zh-cn",
                    "Content-Type: application/x-www-form-urlencoded"},
                   std::string("User-Agent: ") + std::string(kDefaultUserAgent)},
        HeaderCase{"Accept only inside another line's value: no Accept line at all",
                   "X-Note: Accept: text/html",
                   {"X-Note: Accept: text/html", "Referer: {url}", "Accept-Language: zh-cn",
                    "Content-Type: application/x-www-form-urlencoded"},
                   std::string("User-Agent: ") + std::string(kDefaultUserAgent)},
        HeaderCase{"Content-Type only inside another line's value: no Content-Type line",
                   "X-Note: Content-Type: text/plain",
                   {"X-Note: Content-Type: text/plain", "Accept: */*", "Referer: {url}",
                    "Accept-Language: zh-cn"},
                   std::string("User-Agent: ") + std::string(kDefaultUserAgent)},
        HeaderCase{"an empty value still goes out",
                   "X-Empty:",
                   {"X-Empty:", "Accept: */*", "Referer: {url}", "Accept-Language: zh-cn",
                    "Content-Type: application/x-www-form-urlencoded"},
                   std::string("User-Agent: ") + std::string(kDefaultUserAgent)}),
    test::NamedByWhatItHolds{});

// requestLine is the exact first line the recorder must receive.
struct AddressCase {
    const char* name;
    std::string address;  // {port} stands for the recorder's port
    std::string requestLine;
};

class WebRequestAddress : public WebFixture, public ::testing::WithParamInterface<AddressCase> {};

// The one-argument form sends a GET with no body.
TEST_P(WebRequestAddress, ConnectsToTheAddressFunctionsHostAndPortAndSendsTheirPath) {
    const AddressCase& c = GetParam();
    RawRecorder server(Answer(RawRecorder::Reply("200 OK", {}, "here")));
    std::string address = c.address;
    address.replace(address.find("{port}"), 6, std::to_string(server.Port()));

    EXPECT_EQ(Text(WebRequest(address)), "here") << c.name;

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].RequestLine(), c.requestLine) << c.name;
    // Referer repeats the address as written. In the spaces case it keeps the raw spaces, while
    // the request line carries %20.
    EXPECT_EQ(requests[0].Header("Referer"), address) << c.name;
}

// The scheme is matched in any case and defaults to http. The port is read after the last colon,
// and the host part ends at the first slash, so "?x=1" is read as part of it. Dot segments stay,
// an empty path becomes "/", and spaces become %20 in both path and query.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebRequestAddress,
    ::testing::Values(
        AddressCase{"query and fragment stay on the request line",
                    "http://127.0.0.1:{port}/p/q?a=1&b=%20#frag",
                    "GET /p/q?a=1&b=%20#frag HTTP/1.1"},
        AddressCase{"scheme in capitals, path case kept", "HTTP://127.0.0.1:{port}/Path",
                    "GET /Path HTTP/1.1"},
        AddressCase{"no scheme is plain http", "127.0.0.1:{port}/noscheme",
                    "GET /noscheme HTTP/1.1"},
        AddressCase{"the port after the last colon", "http://127.0.0.1:1:{port}/two-ports",
                    "GET /two-ports HTTP/1.1"},
        AddressCase{"a query before the first slash belongs to the host",
                    "http://127.0.0.1:{port}?x=1/after", "GET /after HTTP/1.1"},
        AddressCase{"dot segments are not squashed", "http://127.0.0.1:{port}/a/../b/./c",
                    "GET /a/../b/./c HTTP/1.1"},
        AddressCase{"no path asks for the root", "http://127.0.0.1:{port}", "GET / HTTP/1.1"},
        AddressCase{"spaces are encoded, as in a redirect", "http://127.0.0.1:{port}/a b/c?q=d e",
                    "GET /a%20b/c?q=d%20e HTTP/1.1"}),
    test::NamedByWhatItHolds{});

// An address whose host a standard parser would read as 127.0.0.1 must not reach it.
TEST_F(WebRequestWire, HostWithUserPartIsNotReinterpreted) {
    // The "wrong host" reply would show up in the body if a connection were made.
    RawRecorder server(Answer(RawRecorder::Reply("200 OK", {}, "wrong host")));
    std::string headersOut = "old";
    std::string headers;

    // Method 0 is GET. headers is the sixth argument and headersOut the seventh.
    const Bytes body = WebRequest("http://user@127.0.0.1:" + std::to_string(server.Port()) + "/", 0,
                                  {}, {}, {}, headers, headersOut);

    EXPECT_TRUE(body.empty());
    // No connection at all: the host is not read as 127.0.0.1.
    EXPECT_EQ(server.Connections(), 0);
    // The request was formed; it just found no server.
    EXPECT_EQ(headersOut, "");
    // Since the caller gave no headers, the block written back begins with the default Accept
    // line.
    EXPECT_TRUE(headers.starts_with("Accept: */*\r\n"));
}

struct UnformableCase {
    const char* name;
    std::string address;
};

class WebRequestUnformable : public WebFixture,
                             public ::testing::WithParamInterface<UnformableCase> {};

// Every output starts with a marker value, and each must be unchanged afterwards, body empty and
// no connection made.
TEST_P(WebRequestUnformable, FailsBeforeWritingAnyArgumentBack) {
    const UnformableCase& c = GetParam();
    RawRecorder server(Answer(RawRecorder::Reply("200 OK", {}, "x")));
    std::string address = c.address;
    // Only the line-break case carries {port}, so the search is checked before replacing.
    const size_t at = address.find("{port}");
    if (at != std::string::npos) {
        address.replace(at, 6, std::to_string(server.Port()));
    }
    std::string cookies = "c=1";
    std::string cookiesOut = "kept out";
    std::string headers = "X-Mine: 1";
    std::string headersOut = "kept headers";
    Bytes postBytes;

    const Bytes body = WebRequest(address, 1, "text", cookies, cookiesOut, headers, headersOut,
                                  false, postBytes, "");

    EXPECT_TRUE(body.empty()) << c.name;
    // cookies keeps "c=1" untouched. After a failed connection it would be rewritten by the merge,
    // as the unreachable-server test shows.
    EXPECT_EQ(cookies, "c=1") << c.name;
    EXPECT_EQ(cookiesOut, "kept out") << c.name;
    EXPECT_EQ(headers, "X-Mine: 1") << c.name;
    EXPECT_EQ(headersOut, "kept headers") << c.name;
    EXPECT_TRUE(postBytes.empty()) << c.name;
    EXPECT_EQ(server.Connections(), 0) << c.name;
}

// 65616 lies beyond the 16-bit port range. A CR LF inside the path would otherwise put an extra
// header line on the wire.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebRequestUnformable,
    ::testing::Values(UnformableCase{"port that is no number", "http://127.0.0.1:abc/"},
                      UnformableCase{"port beyond 65535", "http://127.0.0.1:65616/"},
                      UnformableCase{"negative port", "http://127.0.0.1:-80/"},
                      UnformableCase{"no host", "http:///nothing"},
                      UnformableCase{"line break in the path",
                                     "http://127.0.0.1:{port}/a\r\nX-Injected: 1"},
                      UnformableCase{"empty address", ""}),
    test::NamedByWhatItHolds{});

struct CookieCase {
    const char* name;
    // supplied is true when a cookies variable is passed, and false when that argument is left
    // defaulted.
    bool supplied;
    std::string cookies;
    std::vector<std::string> setCookies;  // reply lines
    std::string cookieLine;               // the Cookie line sent, empty for none
    std::string cookiesAfter;             // the caller's cookies afterwards (when supplied)
    std::string cookiesOut;
};

class WebRequestCookies : public WebFixture, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(WebRequestCookies, SendsMergesAndReturnsCookies) {
    const CookieCase& c = GetParam();
    RawRecorder server(Answer(RawRecorder::Reply("200 OK", c.setCookies, "")));
    std::string cookies = c.cookies;
    // "stale" shows that cookiesOut is overwritten even when the reply sets nothing.
    std::string cookiesOut = "stale";

    if (c.supplied) {
        // The two calls differ only in the fourth argument, the caller's cookies.
        WebRequest(server.Url("/c"), 0, {}, cookies, cookiesOut);
    } else {
        WebRequest(server.Url("/c"), 0, {}, {}, cookiesOut);
    }

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    Lines cookieLines;
    for (const std::string& line : requests[0].HeaderLines()) {
        // Matching "cookie" in any case catches every spelling of a Cookie line the client might
        // send.
        if (Lower(line).starts_with("cookie")) {
            cookieLines.push_back(line);
        }
    }
    EXPECT_EQ(cookieLines, c.cookieLine.empty() ? Lines{} : Lines{c.cookieLine}) << c.name;
    EXPECT_EQ(cookiesOut, c.cookiesOut) << c.name;
    if (c.supplied) {
        EXPECT_EQ(cookies, c.cookiesAfter) << c.name;
    }
}

// The reply's cookies come first in reply order, then the caller's cookies whose names were not
// reset: "a=1; b=2" with b=3 and c=4 gives "b=3; c=4; a=1". Attributes are dropped, spaces around
// "=" are trimmed, and a value of "deleted" removes the name. A caller's own "Cookie: a=1" is sent
// as is but comes back as "Cookie:a=1".
INSTANTIATE_TEST_SUITE_P(
    Cases, WebRequestCookies,
    ::testing::Values(CookieCase{"left out: only what the reply set",
                                 false,
                                 "",
                                 {"Set-Cookie: a=9; path=/"},
                                 "",
                                 "",
                                 "a=9"},
                      CookieCase{"left out, no Set-Cookie", false, "", {}, "", "", ""},
                      CookieCase{"supplied: sent, then merged",
                                 true,
                                 "a=1; b=2",
                                 {"Set-Cookie: b=3; HttpOnly", "Set-Cookie: c=4"},
                                 "Cookie: a=1; b=2",
                                 "b=3; c=4; a=1",
                                 "b=3; c=4; a=1"},
                      CookieCase{"supplied with its own Cookie: prefix",
                                 true,
                                 "Cookie: a=1",
                                 {},
                                 "Cookie: a=1",
                                 "Cookie:a=1",
                                 "Cookie:a=1"},
                      CookieCase{"supplied but empty: no line, still merged",
                                 true,
                                 "",
                                 {"Set-Cookie: x = 1; path=/"},
                                 "",
                                 "x=1",
                                 "x=1"},
                      CookieCase{"deleted by the server",
                                 true,
                                 "a=1; b=2",
                                 {"Set-Cookie: a=deleted"},
                                 "Cookie: a=1; b=2",
                                 "b=2",
                                 "b=2"}),
    test::NamedByWhatItHolds{});

TEST_F(WebRequestWire, SetCookieInAnyCaseIsNormalisedAndExtracted) {
    // The same header appears in three spellings.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nSet-Cookie: A=1; path=/\r\nset-cookie: B=2\r\nSET-COOKIE: C=3; "
        "Secure\r\nContent-Length: 2\r\n\r\nok";
    RawRecorder server(Answer(reply));
    std::string cookiesOut;
    std::string headersOut;

    EXPECT_EQ(Text(WebRequest(server.Url("/"), 0, {}, {}, cookiesOut, {}, headersOut)), "ok");

    // All three cookies are extracted in reply order, attributes dropped.
    EXPECT_EQ(cookiesOut, "A=1; B=2; C=3");
    // Each name is rewritten to "Set-Cookie" while the rest of every line is kept.
    EXPECT_EQ(headersOut,
              "HTTP/1.1 200 OK\r\nSet-Cookie: A=1; path=/\r\nSet-Cookie: B=2\r\nSet-Cookie: C=3; "
              "Secure\r\nContent-Length: 2\r\n\r\n");
}

TEST_F(WebRequestWire, HeaderBlockLinesEndInCrLfEvenWhenTheServerSentBareLf) {
    // Lines end in bare LF only, including the blank line before the body.
    RawRecorder server(Answer("HTTP/1.1 201 Created\nX-A: 1\nContent-Length: 3\n\nabc"));
    std::string headersOut;

    EXPECT_EQ(Text(WebRequest(server.Url("/"), 0, {}, {}, {}, {}, headersOut)), "abc");

    // The block comes back rebuilt with CRLF line ends and a closing blank line.
    EXPECT_EQ(headersOut, "HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 3\r\n\r\n");
}

TEST_F(WebRequestWire, InterimContinueReplyIsNotTheHeaderBlock) {
    // An interim 100 Continue comes first. Its block must be skipped in favour of the final reply.
    RawRecorder server(Answer("HTTP/1.1 100 Continue\r\n\r\n" +
                              RawRecorder::Reply("200 OK", {"Set-Cookie: z=1"}, "done")));
    std::string headersOut;
    std::string cookiesOut;

    EXPECT_EQ(Text(WebRequest(server.Url("/"), 1, "x", {}, cookiesOut, {}, headersOut)), "done");

    EXPECT_TRUE(headersOut.starts_with("HTTP/1.1 200 OK\r\n")) << headersOut;
    EXPECT_EQ(cookiesOut, "z=1");
}

TEST_F(WebRequestWire, OversizedHeaderBlockKeepsTheWholeLinesThatFit) {
    Lines lines = {"Set-Cookie: early=1"};
    // Each filler line is 104 or 105 bytes with CRLF, so 80 of them put the reply headers past 8
    // KB.
    for (int i = 0; i < 80; ++i) {
        lines.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f'));
    }
    lines.push_back("Set-Cookie: late=2");
    const std::string reply = RawRecorder::Reply("200 OK", lines, "body");
    RawRecorder server(Answer(reply));
    std::string headersOut;
    std::string cookiesOut;

    EXPECT_EQ(Text(WebRequest(server.Url("/"), 0, {}, {}, cookiesOut, {}, headersOut)), "body");

    // headersOut plus one byte must fit within 5000, and more than 4800 shows the space was nearly
    // filled.
    EXPECT_LE(headersOut.size() + 1, 5000u);
    EXPECT_GT(headersOut.size(), 4800u);
    // The result is a prefix of the raw reply ending in CRLF, so it was cut at a line boundary.
    EXPECT_TRUE(reply.starts_with(headersOut));
    EXPECT_TRUE(headersOut.ends_with("\r\n"));
    // late=2 lies beyond the cut, so cookies come only from the kept block.
    EXPECT_EQ(cookiesOut, "early=1");
}

TEST_F(WebRequestWire, ErrorStatusBodiesComeBackAsTheyAre) {
    // Each status gets its own recorder, and its body is returned unchanged even for 4xx and 5xx.
    for (const char* status : {"404 Not Found", "500 Internal Server Error"}) {
        const std::string body = std::string("page for ") + status;
        RawRecorder server(Answer(RawRecorder::Reply(status, {}, body)));
        std::string headersOut;
        EXPECT_EQ(Text(WebRequest(server.Url("/missing"), 1, "a=b", {}, {}, {}, headersOut)), body);
        EXPECT_TRUE(headersOut.starts_with(std::string("HTTP/1.1 ") + status)) << headersOut;
    }
}

TEST_F(WebRequestWire, UnreachableServerGivesNoBytesButWritesBack) {
    // Nothing answers at this port, so the connection fails.
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/x";
    std::string cookies = "a = 1";
    std::string cookiesOut = "old";
    std::string headers;
    std::string headersOut = "old";
    Bytes postBytes;

    const Bytes body =
        WebRequest(url, 1, "abc", cookies, cookiesOut, headers, headersOut, {}, postBytes);

    EXPECT_TRUE(body.empty());
    EXPECT_EQ(headersOut, "");
    EXPECT_EQ(cookies, "a=1");  // the merge with nothing
    EXPECT_EQ(cookiesOut, "a=1");
    // The block written back still holds the caller's raw cookie text "a = 1", as it stood before
    // the merge.
    EXPECT_EQ(headers, RequestHeaderBlock("", url, "a = 1"));
    // postBytes records the text that was to be sent.
    EXPECT_EQ(Text(postBytes), "abc");
}

struct StallCase {
    const char* name;
    std::string sentBeforeStall;
};

class WebRequestStall : public WebFixture, public ::testing::WithParamInterface<StallCase> {};

TEST_P(WebRequestStall, StalledServerEndsWithNoBytes) {
    const StallCase& c = GetParam();
    // The reply sends the case's prefix, then keeps the connection silent for a minute.
    RawRecorder server([&](const RawRequest&) {
        return RawReply{c.sentBeforeStall, std::chrono::seconds(60)};
    });
    const auto start = std::chrono::steady_clock::now();

    // The recorder must be listening before timing starts.
    ASSERT_GT(server.Port(), 0);
    const Bytes body = WebRequest(server.Url("/slow"), 1, "x");

    EXPECT_TRUE(body.empty()) << c.name;
    // The request did arrive, so the failure comes from reading the reply.
    ASSERT_EQ(server.Requests().size(), 1u) << c.name;
    EXPECT_EQ(server.Requests()[0].RequestLine(), "POST /slow HTTP/1.1") << c.name;
    // Bounded by the one-second stall window of the fixture, far below the server's minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
}

// Stalls before the status line, after the headers, and mid-body must each end with no bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebRequestStall,
    ::testing::Values(StallCase{"nothing at all", ""},
                      StallCase{"headers, then nothing",
                                "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
                      StallCase{"part of the body, then nothing",
                                "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf of it"}),
    test::NamedByWhatItHolds{});

// A listener that never accepts, with its queue full: further handshakes get no answer.
TEST_F(WebRequestWire, ConnectTimeoutEndsAnUnansweredHandshake) {
    int port = 0;
    Socket listener = ListenOnLoopback(port);
    // A backlog of 0 makes the accept queue fill after very few connections.
    ASSERT_EQ(::listen(listener.Fd(), 0), 0);
    std::vector<Socket> queued;
    // Non-blocking connects return at once. Eight attempts make sure the queue is full before the
    // real request.
    for (int i = 0; i < 8; ++i) {
        queued.push_back(Socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::connect(queued.back().Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    WebSettings settings = CurrentWebSettings();
    // A 500 ms connect timeout with a one-minute stall window means only the connect timeout can
    // end the call in under ten seconds.
    settings.connectTimeout = std::chrono::milliseconds(500);
    settings.stallTime = std::chrono::seconds(60);
    SetWebSettings(settings);
    const auto start = std::chrono::steady_clock::now();

    EXPECT_TRUE(WebRequest("http://127.0.0.1:" + std::to_string(port) + "/", 1, "x").empty());

    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A body cut short by a closed connection is a failure, not a shorter body.
TEST_F(WebRequestWire, TruncatedBodyGivesNoBytes) {
    // Only 9 of the promised 100 body bytes arrive before the connection closes.
    RawRecorder server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"));
    std::string headersOut;

    EXPECT_TRUE(WebRequest(server.Url("/"), 0, {}, {}, {}, {}, headersOut).empty());
    // The header block is still written back although the body fails.
    EXPECT_TRUE(headersOut.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(WebRequestWire, BodyEndedByCloseIsWhole) {
    // With no Content-Length, the body runs until the server closes the connection.
    RawRecorder server(Answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end"));
    EXPECT_EQ(Text(WebRequest(server.Url("/"))), "until the end");
}

// The window ends a request when the user closes it meanwhile: the waiting transfer fails soon
// after, a further one on that thread is never sent, and other threads are not touched.
TEST_F(WebRequestWire, CancelEndsTheTransfersOfItsThreadOnly) {
    // The server never answers, so only cancellation can end the first request quickly.
    RawRecorder server([](const RawRequest&) { return RawReply{"", std::chrono::seconds(60)}; });
    WebSettings settings = CurrentWebSettings();
    settings.stallTime = std::chrono::seconds(60);
    SetWebSettings(settings);

    TransferCancel cancel;
    Bytes first = ToBytes("untouched");
    std::string headersOut = "untouched";
    int connectionsBeforeSecond = -1;
    Bytes second = ToBytes("untouched");
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        // The scope ties cancel to this worker thread for as long as it lives.
        const TransferCancelScope scope(cancel);
        first = WebRequest(server.Url("/wait"), 1, "x", {}, {}, {}, headersOut);
        // Recorded between the two calls, so the check below shows the second never connected.
        connectionsBeforeSecond = server.Connections();
        second = WebRequest(server.Url("/next"), 1, "x");
    });
    // Polls for up to 5 seconds (500 × 10 ms), so Cancel arrives while the first request waits,
    // not before it is sent.
    for (int i = 0; i < 500 && server.Connections() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.Connections(), 1);
    cancel.Cancel();
    worker.join();

    EXPECT_TRUE(first.empty());
    // headersOut is cleared to "" rather than left as "untouched".
    EXPECT_EQ(headersOut, "");
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(server.Connections(), connectionsBeforeSecond);
    // Far below the server's minute and the stall window.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // The main thread is not marked cancelled, and the request below still succeeds on it.
    EXPECT_FALSE(TransferCancelled());

    RawRecorder answering(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(Text(WebRequest(answering.Url("/"))), "ok");
}

}  // namespace
}  // namespace quill::test
