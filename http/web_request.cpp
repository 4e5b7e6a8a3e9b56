/*
 * Builds one HTTP request from an address and the caller's arguments and hands it to RunTransfer
 * as a TransferPlan. The caller's headers are topped up with defaults, and the body comes from
 * postBytes or postText. After the transfer, the reply's Set-Cookie pairs are collected and
 * merged, and then every out-parameter is written back. An address that cannot form a request
 * returns before any write-back.
 */
#include "http/web_request.h"

#include <algorithm>
#include <string>
#include <utility>

#include "http/cookies.h"
#include "http/curl_transfer.h"
#include "http/url_header.h"
#include "http/web_request_parts.h"

namespace quill {
namespace {

constexpr std::string_view kCrLf = "\r\n";

bool HasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // CR and LF are below 0x20; together with DEL, this covers every ASCII control byte.
        return byte < 0x20 || byte == 0x7F;
    });
}

// A space cannot stand on the request line; a redirect's address has it encoded as well.
std::string EncodeSpaces(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (c == ' ') {
            out += "%20";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string UserAgentFor(std::string_view headers) {
    // When there is no User-Agent header at all, in any letter case, the default agent is used.
    if (Find(headers, "User-Agent:", 1, true) == -1) {
        return std::string(kDefaultUserAgent);
    }
    std::string copy(headers);
    // The added CRLF gives the last header line an end marker, so an agent on the final line is
    // still found.
    copy += kCrLf;
    std::string agent = Trim(TextBetween(copy, "User-Agent:", kCrLf));
    if (agent.empty()) {
        // Only another letter case is present, or the value is empty.
        agent = ValueAfterColon(headers);
    }
    return agent;
}

std::string RequestHeaderBlock(std::string_view headers, std::string_view url,
                               std::string_view cookies) {
    std::string block(headers);
    // With no caller headers, the block starts with Accept and needs no leading CRLF; every
    // default after it brings its own.
    if (block.empty()) {
        block = "Accept: */*";
    } else if (Find(block, "Accept:") == -1) {
        block += "\r\nAccept: */*";
    }
    if (Find(block, "Referer:") == -1) {
        block += "\r\nReferer: ";
        block += url;
    }
    if (Find(block, "Accept-Language:") == -1) {
        block += "\r\nAccept-Language: zh-cn";
    }
    if (Find(block, "Content-Type:") == -1) {
        block += "\r\nContent-Type: application/x-www-form-urlencoded";
    }
    if (!cookies.empty()) {
        // A cookies text that already holds "Cookie:" is added as it stands; a bare "a=1; b=2"
        // gets the header name put in front.
        block += Find(cookies, "Cookie:") != -1 ? "\r\n" : "\r\nCookie: ";
        block += cookies;
    }
    return block;
}

// Splits on CR, LF or CRLF (one break) and keeps only lines with a colon after their first byte;
// e.g. "A: 1\r\n\r\nB:2" gives "A: 1" and "B:2".
std::vector<std::string> HeaderBlockLines(std::string_view block) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= block.size()) {
        std::size_t end = block.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = block.size();
        }
        std::string_view line = block.substr(start, end - start);
        // A zero byte ends the text, as it would in a C string.
        line = line.substr(0, line.find('\0'));
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0) {
            lines.emplace_back(line);
        }
        if (end == block.size()) {
            break;
        }
        start = end + (block.substr(end, 2) == kCrLf ? 2 : 1);
    }
    return lines;
}

// Takes from each line that holds "Set-Cookie" its first name=value pair, with attributes dropped,
// and joins the pairs with "; ". E.g. "Set-Cookie: a=1; Path=/" and "Set-Cookie: b=2" give "a=1;
// b=2".
std::string CookiesFromHeaderBlock(std::string_view headerBlock) {
    std::string cookies;
    for (const std::string& line : Split(headerBlock, kCrLf)) {
        if (Find(line, "Set-Cookie") == -1) {
            continue;
        }
        if (Find(line, ";") != -1) {
            cookies += Trim(TextBetween(line, "Set-Cookie:", ";"));
        } else {
            cookies += Trim(Replace(line, "Set-Cookie:", "", false));
        }
        cookies += "; ";
    }
    if (!cookies.empty()) {
        cookies.resize(cookies.size() - 2);
    }
    return cookies;
}

Bytes WebRequest(std::string_view url, OptionalArg<int> method,
                 OptionalArg<std::string_view> postText, OptionalRef<std::string> cookies,
                 OptionalRef<std::string> cookiesOut, OptionalRef<std::string> headers,
                 OptionalRef<std::string> headersOut, OptionalArg<bool> noRedirect,
                 OptionalRef<Bytes> postBytes, OptionalArg<std::string_view> proxy) noexcept {
    // Default ReplyLimits, both zero, put no bound on body size or total time.
    return WebRequestWithin({}, url, method, postText, cookies, cookiesOut, headers, headersOut,
                            noRedirect, postBytes, proxy);
}

Bytes WebRequestWithin(const ReplyLimits& limits, std::string_view url, OptionalArg<int> method,
                       OptionalArg<std::string_view> postText, OptionalRef<std::string> cookies,
                       OptionalRef<std::string> cookiesOut, OptionalRef<std::string> headers,
                       OptionalRef<std::string> headersOut, OptionalArg<bool> noRedirect,
                       OptionalRef<Bytes> postBytes, OptionalArg<std::string_view> proxy) noexcept {
    // Every exception becomes empty bytes below, which keeps the noexcept promise.
    try {
        static constexpr const char* kVerbs[] = {"GET", "POST", "HEAD"};
        int verb = method.Value();
        if (verb < 0 || verb > 2) {
            verb = 0;
        }
        const bool secure = Lower(Left(url, 8)) == "https://";
        const std::string callerHeaders = headers.Value();
        const std::string agent = UserAgentFor(callerHeaders);

        // A request that cannot be formed fails before anything is written back.
        const std::string host = UrlHost(url);
        const int port = UrlPort(url);
        if (host.empty() || port < 1 || port > 65535) {
            return {};
        }
        const std::string typedPath = UrlPath(url);
        if (HasControlByte(typedPath)) {
            return {};  // it would split the request line
        }
        // Runs after the control-byte check; e.g. "/a b?c d" goes out as "/a%20b?c%20d".
        const std::string path = EncodeSpaces(typedPath);

        const std::string sentCookies = cookies.Value();
        const std::string block = RequestHeaderBlock(callerHeaders, url, sentCookies);
        Bytes body = postBytes.Value();
        // Records that the body came from postText, so those bytes are written back to postBytes
        // afterwards.
        bool bodyFilled = false;
        if (verb != 0 && body.empty()) {
            body = ToBytes(postText.Value());
            bodyFilled = true;
        }

        // A host libcurl would read differently cannot be looked up as written: like any
        // unreachable server, it gives no reply.
        TransferResult reply;
        if (IsPlainHostName(host)) {
            TransferPlan plan;
            const std::string portText = std::to_string(port);
            // The address handed over carries only scheme, host and port; the path travels
            // separately as requestTarget.
            plan.url = (secure ? "https://" : "http://") + host + ":" + portText + "/";
            const std::string proxyText(proxy.Value());
            plan.proxy = proxyText;
            plan.proxyServesHttps = secure;
            if (!proxyText.empty() && !secure) {
                // A proxy is asked for the whole address.
                plan.requestTarget = "http://" + host + (port == 80 ? "" : ":" + portText) + path;
            } else {
                plan.requestTarget = path;
            }
            plan.verb = kVerbs[verb];
            // An empty HEAD goes out without a Content-Length; a POST always has one.
            plan.sendBody = verb == 1 || (verb == 2 && !body.empty());
            plan.body = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
            plan.headerLines = HeaderBlockLines(block);
            plan.userAgent = agent;
            plan.followRedirects = !noRedirect.Value();
            plan.bodyLimit = limits.bodyBytes;
            plan.timeLimit = limits.wholeTime;
            reply = RunTransfer(plan);
        }

        // Replacing the name with itself changes something only when the match ignores letter
        // case; then every spelling becomes the one CookiesFromHeaderBlock searches for.
        std::string replyHeaders = Replace(reply.headerBlock, "Set-Cookie", "Set-Cookie", false);
        std::string received = CookiesFromHeaderBlock(replyHeaders);
        // Without a cookies argument, the received cookies stand alone; with one, even an empty
        // one, they are merged with those that were sent.
        if (cookies.Supplied()) {
            std::string sent = sentCookies;
            received = MergeCookies(sent, received);
        }

        headers.Set(block);
        if (bodyFilled) {
            postBytes.Set(std::move(body));
        }
        headersOut.Set(std::move(replyHeaders));
        if (cookies.Supplied()) {
            cookies.Set(received);
        }
        cookiesOut.Set(std::move(received));
        return std::move(reply.body);
    } catch (...) {
        return {};
    }
}

}  // namespace quill
