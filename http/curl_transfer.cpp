#include "http/curl_transfer.h"

#include "http/curl_easy.h"
#include "http/transfer_cancel.h"
#include "text/ascii.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quill {
namespace {

using Clock = std::chrono::steady_clock;

// A Location value longer than this is not followed.
constexpr std::size_t kLocationLimit = 16 * 1024;
// A declared Content-Length is trusted for reserving memory only up to this much.
constexpr curl_off_t kReserveLimit = curl_off_t{256} << 20;

// The name of a header line, before its colon (or the ';' libcurl reads as an empty value).
std::string_view HeaderName(std::string_view line) {
    std::size_t end = line.find(':');
    if (end == std::string_view::npos) {
        end = line.find(';');
    }
    return end == std::string_view::npos ? std::string_view{} : line.substr(0, end);
}

bool HasHeader(const std::vector<std::string>& lines, std::string_view name) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return EqualsNoCase(HeaderName(line), name);
    });
}

// Everything one hop collects; the callbacks write here and never throw.
struct Hop {
    CURL* handle = nullptr;
    const WebSettings* settings = nullptr;
    // This hop goes to the address where the extra certificate is trusted.
    bool atTrustedAddress = false;
    Bytes body;
    std::string headerBlock;
    bool headersDone = false;
    bool headerOverflow = false;
    std::string location;
    bool interimReply = false;
    // A HEAD that carries a body goes out as a POST would; its reply has no body, so the hop
    // ends at the blank line after the final reply's headers.
    bool endAtHeaders = false;
    bool endedAtHeaders = false;
    // Why the callbacks stopped the hop, if they did.
    bool cancelled = false;
    bool stalled = false;
    bool overLimit = false;
    bool tooSlow = false;
    std::size_t bodyLimit = 0;
    // When the whole transfer must have ended; unset without a time limit.
    std::optional<Clock::time_point> endBy;
    curl_off_t headerBytes = 0;
    // Stall window.
    Clock::time_point windowStart;
    curl_off_t windowStartBytes = 0;
    std::chrono::milliseconds stallTime{};
    curl_off_t stallBytes = 0;

    void Reset() {
        body.clear();
        headerBlock.clear();
        headersDone = false;
        headerOverflow = false;
        location.clear();
        interimReply = false;
        endedAtHeaders = false;
        cancelled = false;
        stalled = false;
        overLimit = false;
        tooSlow = false;
        headerBytes = 0;
        windowStart = Clock::now();
        windowStartBytes = 0;
    }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
    Hop& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    hop.headerBytes += static_cast<curl_off_t>(n);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new reply: an interim 1xx one is replaced by what follows it.
        hop.body.clear();
        hop.headerBlock.clear();
        hop.headersDone = false;
        hop.headerOverflow = false;
        hop.location.clear();
        const std::size_t space = line.find(' ');
        hop.interimReply =
            space != std::string_view::npos && line.substr(space + 1).starts_with('1');
    } else if (hop.headersDone) {
        return n;  // trailers of a chunked body are no part of the header block
    }
    try {
        if (!hop.headerOverflow) {
            if (hop.headerBlock.size() + line.size() + 2 <= kReplyHeaderLimit) {
                hop.headerBlock.append(line);
                hop.headerBlock.append("\r\n");
            } else {
                hop.headerOverflow = true;
            }
        }
        if (EqualsNoCase(HeaderName(line), "Location") && line[HeaderName(line).size()] == ':') {
            hop.location = Trim(line.substr(9));
            while (!hop.location.empty() && hop.location.back() == '\t') {
                hop.location.pop_back();
            }
        }
    } catch (...) {
        return 0;
    }
    if (line.empty()) {
        hop.headersDone = true;
        if (hop.endAtHeaders && !hop.interimReply) {
            hop.endedAtHeaders = true;
            return 0;  // stops the transfer: nothing more belongs to this reply
        }
    }
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
    Hop& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    if (hop.bodyLimit != 0 && n > hop.bodyLimit - std::min(hop.bodyLimit, hop.body.size())) {
        hop.overLimit = true;
        return 0;
    }
    try {
        if (hop.body.empty()) {
            curl_off_t declared = -1;
            if (curl_easy_getinfo(hop.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
                    CURLE_OK &&
                declared > 0) {
                curl_off_t reserve = std::min(declared, kReserveLimit);
                if (hop.bodyLimit != 0) {
                    reserve = std::min(reserve, static_cast<curl_off_t>(hop.bodyLimit));
                }
                hop.body.reserve(static_cast<size_t>(reserve));
            }
        }
        hop.body.insert(hop.body.end(), data, data + n);
    } catch (...) {
        return 0;
    }
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t,
               curl_off_t uploaded) noexcept {
    Hop& hop = *static_cast<Hop*>(user);
    if (TransferCancelled()) {
        hop.cancelled = true;
        return 1;
    }
    const Clock::time_point now = Clock::now();
    if (hop.endBy && now >= *hop.endBy) {
        hop.tooSlow = true;
        return 1;
    }
    if (now - hop.windowStart < hop.stallTime) {
        return 0;
    }
    const curl_off_t moved = downloaded + uploaded + hop.headerBytes;
    if (moved - hop.windowStartBytes < hop.stallBytes) {
        hop.stalled = true;
        return 1;
    }
    hop.windowStart = now;
    hop.windowStartBytes = moved;
    return 0;
}

// The extra certificate's PEM text: as given, or read from its file.
std::string ExtraCertificatePem(const WebSettings& settings) {
    constexpr std::streamsize kLimit = 64 * 1024;
    if (!settings.extraCertificatePem.empty() || settings.extraCertificateFile.empty()) {
        return settings.extraCertificatePem;
    }
    std::ifstream in(settings.extraCertificateFile, std::ios::binary);
    std::string pem(static_cast<std::size_t>(kLimit), '\0');
    in.read(pem.data(), kLimit);
    pem.resize(static_cast<std::size_t>(in.gcount()));
    return pem;
}

// At the trusted address the store holds the extra certificate and nothing else, so that no
// certificate of the system store passes for the face service there. Elsewhere the store that
// libcurl filled from the system's stays as it is.
CURLcode OnSslContext(CURL*, void* context, void* user) noexcept {
    const Hop& hop = *static_cast<const Hop*>(user);
    if (!hop.atTrustedAddress) {
        return CURLE_OK;
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    // The certificate is the trust anchor itself: a leaf, which no chain may lead up to.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // Owned by the context from here on; libcurl's own store goes with it.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), store);
    std::string pem;
    try {
        pem = ExtraCertificatePem(*hop.settings);
    } catch (...) {
        pem.clear();
    }
    // No certificate leaves the store empty, and the handshake fails as it should.
    if (BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); bio != nullptr) {
        if (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
        }
        BIO_free(bio);
    }
    // An unreadable certificate leaves an error that libcurl must not pick up.
    ERR_clear_error();
    return CURLE_OK;
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    CurlText owner(text);
    return std::string(text);
}

std::optional<Origin> OriginOf(CURLU* url) {
    auto scheme = UrlPart(url, CURLUPART_SCHEME);
    auto host = UrlPart(url, CURLUPART_HOST);
    auto port = UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        return std::nullopt;
    }
    return Origin{Lower(*scheme), Lower(*host), *port};
}

std::optional<Origin> OriginOf(const std::string& address) {
    UrlHandle url(curl_url());
    if (!url || address.empty() ||
        curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    return OriginOf(url.get());
}

// The address the first hop's relative redirects resolve against.
std::string FirstHopAddress(const TransferPlan& plan) {
    if (plan.requestTarget.empty()) {
        return plan.url;
    }
    if (plan.requestTarget.front() != '/') {
        return plan.requestTarget;  // absolute form, as sent to a proxy
    }
    std::string base = plan.url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + plan.requestTarget;
}

constexpr unsigned int kUrlFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;

UrlHandle ParseAddress(const std::string& address, const std::string& fallback) {
    UrlHandle url(curl_url());
    if (!url) {
        return {};
    }
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), kUrlFlags) == CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, fallback.c_str(), 0) == CURLUE_OK) {
        return url;
    }
    return {};
}

bool IsFollowedStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HeaderList MakeHeaderList(const std::vector<std::string>& lines, bool dropCredentials) {
    HeaderList list;
    auto add = [&list](const char* line) {
        curl_slist* grown = curl_slist_append(list.get(), line);
        if (grown == nullptr) {
            return false;
        }
        (void)list.release();
        list.reset(grown);
        return true;
    };
    for (const std::string& line : lines) {
        const std::string_view name = HeaderName(line);
        if (dropCredentials &&
            (EqualsNoCase(name, "Cookie") || EqualsNoCase(name, "Authorization") ||
             EqualsNoCase(name, "Host"))) {
            continue;
        }
        // libcurl drops a "Name:" line with a blank value; "Name;" is how it sends one.
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos &&
            line.find_first_not_of(" \t", colon + 1) == std::string::npos) {
            const std::string empty = line.substr(0, colon) + ";";
            if (!add(empty.c_str())) {
                return {};
            }
        } else if (!add(line.c_str())) {
            return {};
        }
    }
    // Never wait for a "100 Continue": the body goes out at once. A caller's own Expect line
    // comes first and wins.
    if (!add("Expect:")) {
        return {};
    }
    // Only the block's own lines go out: libcurl adds these two of its own when no line bears
    // their name, even where the text appears inside another line's value.
    for (const char* name : {"Accept", "Content-Type"}) {
        if (!HasHeader(lines, name) && !add((std::string(name) + ":").c_str())) {
            return {};
        }
    }
    return list;
}

bool SetBaseOptions(CURL* handle, Hop& hop, const TransferPlan& plan, const WebSettings& settings,
                    const std::string& agent, curl_slist* proxyHeaders) {
    CurlOptions options(handle);
    auto set = [&](CURLoption option, auto value) { options.Set(option, value); };
    SetSafeDefaults(options, settings.connectTimeout);
    set(CURLOPT_HTTP_VERSION,
        plan.http10 ? long{CURL_HTTP_VERSION_1_0} : long{CURL_HTTP_VERSION_1_1});
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&hop));
    set(CURLOPT_HEADERFUNCTION, &OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&hop));
    set(CURLOPT_WRITEFUNCTION, &OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&hop));
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&hop));
#if LIBCURL_VERSION_NUM >= 0x075700
    // Every connection gets a store of its own, which the trust hook may replace.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    // Bytes exactly as they came; only the transfer encoding is undone.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADEROPT, long{CURLHEADER_SEPARATE});
    set(CURLOPT_PROXYHEADER, proxyHeaders);
    set(CURLOPT_NOPROXY, "");
    if (!agent.empty()) {
        set(CURLOPT_USERAGENT, agent.c_str());
    }
    if (plan.bodyLimit != 0) {
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(plan.bodyLimit));
    }
    return options.ok();
}

bool SetMethod(CURL* handle, Hop& hop, const std::string& verb, bool sendBody,
               std::string_view body) {
    CurlOptions options(handle);
    auto set = [&](CURLoption option, auto value) { options.Set(option, value); };
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    set(CURLOPT_HTTPGET, 1L);
    hop.endAtHeaders = false;
    if (sendBody) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        if (verb != "POST") {
            set(CURLOPT_CUSTOMREQUEST, verb.c_str());
            hop.endAtHeaders = verb == "HEAD";
        }
    } else if (verb == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    }
    return options.ok();
}

// Why a hop that libcurl ended early gave no reply.
TransferFailure FailureOf(const Hop& hop, CURLcode code) {
    if (hop.cancelled) {
        return TransferFailure::Cancelled;
    }
    if (hop.stalled) {
        return TransferFailure::Stalled;
    }
    // libcurl's own timer may see the end before the progress callback does.
    if (hop.tooSlow || (hop.endBy && Clock::now() >= *hop.endBy)) {
        return TransferFailure::TooSlow;
    }
    if (hop.overLimit || code == CURLE_FILESIZE_EXCEEDED) {
        return TransferFailure::BodyTooLarge;
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
            return TransferFailure::Unreachable;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return TransferFailure::BadAddress;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return TransferFailure::Untrusted;
        default:
            return TransferFailure::Broken;
    }
}

// One transfer: the handle and what carries over from one hop to the next. Each hop is set up,
// performed, and then either ends the transfer or becomes a redirect to the next address.
class Transfer {
  public:
    Transfer(const TransferPlan& plan, const WebSettings& settings)
        : plan_(plan),
          settings_(settings),
          verb_(plan.verb),
          sendBody_(plan.sendBody),
          url_(plan.url),
          proxy_(plan.proxy) {}

    TransferResult Run() {
        TransferResult result;
        if (!SetUp()) {
            result.failure = TransferFailure::Setup;
            return result;
        }
        for (int redirects = 0;; ++redirects) {
            if (const auto failure = RunHop(redirects == 0, result)) {
                result.failure = *failure;
                return result;
            }
            if (!FollowRedirect(redirects)) {
                result.complete = true;
                result.failure = TransferFailure::None;
                result.body = std::move(hop_.body);
                return result;
            }
        }
    }

  private:
    // The handle and the options every hop shares.
    bool SetUp() {
        handle_ = NewEasyHandle();
        if (!handle_) {
            return false;
        }
        hop_.handle = handle_.get();
        hop_.settings = &settings_;
        trustedOrigin_ = OriginOf(settings_.extraCertificateAddress);
        hop_.bodyLimit = plan_.bodyLimit;
        if (plan_.timeLimit.count() > 0) {
            hop_.endBy = Clock::now() + plan_.timeLimit;
        }
        hop_.stallTime = std::max(settings_.stallTime, std::chrono::milliseconds{1});
        hop_.stallBytes = static_cast<curl_off_t>(settings_.stallBytes);

        // The agent goes out only when the caller's lines name none, and never with a line break.
        std::string agent;
        if (!HasHeader(plan_.headerLines, "User-Agent")) {
            agent = plan_.userAgent.substr(0, plan_.userAgent.find_first_of("\r\n"));
        }
        proxyHeaders_.reset(curl_slist_append(nullptr, "Proxy-Connection:"));
        if (!proxyHeaders_ ||
            !SetBaseOptions(handle_.get(), hop_, plan_, settings_, agent, proxyHeaders_.get())) {
            return false;
        }
        current_ = ParseAddress(FirstHopAddress(plan_), plan_.url);
        return true;
    }

    // Sets up and performs the hop to `url_`. The header block of its final reply, when one
    // arrived, goes to `result` even when the hop then fails.
    std::optional<TransferFailure> RunHop(bool firstHop, TransferResult& result) {
        lists_.push_back(MakeHeaderList(plan_.headerLines, crossedOrigin_));
        if (!lists_.back()) {
            return TransferFailure::Setup;
        }
        CurlOptions options(handle_.get());
        options.Set(CURLOPT_URL, url_.c_str())
            .Set(CURLOPT_REQUEST_TARGET,
                 firstHop && !plan_.requestTarget.empty() ? plan_.requestTarget.c_str() : nullptr)
            .Set(CURLOPT_PROXY, proxy_.c_str())
            .Set(CURLOPT_HTTPHEADER, lists_.back().get());
        if (hop_.endBy) {
            // What is left of the whole transfer's time, so that even a connect cannot outlast it.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *hop_.endBy - Clock::now());
            options.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(
                                                left.count(), 1)));
        }
        if (!options.ok() || !SetMethod(handle_.get(), hop_, verb_, sendBody_, plan_.body)) {
            return TransferFailure::Setup;
        }
        if (TransferCancelled()) {
            return TransferFailure::Cancelled;
        }
        hop_.Reset();
        hop_.atTrustedAddress = trustedOrigin_ && OriginOf(url_) == trustedOrigin_;
        const CURLcode code = curl_easy_perform(handle_.get());
        result.headerBlock = hop_.headersDone ? hop_.headerBlock : std::string{};
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && hop_.endedAtHeaders)) {
            return FailureOf(hop_, code);
        }
        return std::nullopt;
    }

    // Moves on to where the reply redirects, when that is followed; false when the reply is
    // the final one.
    bool FollowRedirect(int redirects) {
        long status = 0;
        curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
        const bool follow = plan_.followRedirects && IsFollowedStatus(status) &&
                            !hop_.location.empty() && hop_.location.size() <= kLocationLimit &&
                            redirects < settings_.maxRedirects && current_;
        const std::optional<Origin> from = follow ? OriginOf(current_.get()) : std::nullopt;
        UrlHandle next;
        std::optional<Origin> to;
        if (from) {
            next.reset(curl_url_dup(current_.get()));
            if (next && curl_url_set(next.get(), CURLUPART_URL, hop_.location.c_str(),
                                     CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK) {
                to = OriginOf(next.get());
            }
        }
        // Only http and https, and never from https down to plain http.
        const bool allowed = to && (to->scheme == "http" || to->scheme == "https") &&
                             !(from->scheme == "https" && to->scheme == "http");
        std::optional<std::string> address =
            allowed ? UrlPart(next.get(), CURLUPART_URL) : std::nullopt;
        if (!address) {
            return false;
        }

        crossedOrigin_ = crossedOrigin_ || !(*from == *to);
        if (plan_.proxy.empty() || (to->scheme == "https" && !plan_.proxyServesHttps)) {
            proxy_.clear();
        } else {
            proxy_ = plan_.proxy;
        }
        if ((status == 303 && verb_ != "HEAD") ||
            ((status == 301 || status == 302) && verb_ == "POST")) {
            verb_ = "GET";
            sendBody_ = false;
        }
        url_ = std::move(*address);
        current_ = std::move(next);
        return true;
    }

    const TransferPlan& plan_;
    const WebSettings& settings_;
    EasyHandle handle_;
    HeaderList proxyHeaders_;
    std::vector<HeaderList> lists_;  // alive until the handle is gone
    Hop hop_;
    std::optional<Origin> trustedOrigin_;
    // The next hop: its method, address (also parsed, to resolve a relative Location against)
    // and proxy, and whether an earlier hop left the first one's origin.
    std::string verb_;
    bool sendBody_;
    std::string url_;
    UrlHandle current_;
    std::string proxy_;
    bool crossedOrigin_ = false;
};

}  // namespace

bool IsPlainHostName(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

TransferResult RunTransfer(const TransferPlan& plan) noexcept {
    try {
        return RunTransfer(plan, CurrentWebSettings());
    } catch (...) {
        return {};
    }
}

TransferResult RunTransfer(const TransferPlan& plan, const WebSettings& settings) noexcept {
    try {
        return Transfer(plan, settings).Run();
    } catch (...) {
        TransferResult result;
        result.failure = TransferFailure::Setup;
        return result;
    }
}

}  // namespace quill
