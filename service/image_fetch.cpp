/*
 * Downloads an image by address with libcurl into a caller's string, within the size, time and
 * redirect limits, and turns each way it can fail into a Failure. Create may load extra PEM
 * certificates; each TLS context of a download then trusts them besides the default store. A
 * download that is given a cancellation test runs through a multi handle, so that it can stop
 * between short waits. On every failure the output string is left empty.
 */
#include "service/image_fetch.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/curl_easy.h"
#include "service/request_parsing.h"

namespace quill::service {

// Owns the certificates that Create read and frees them with the fetcher. AddTrustedCerts reads
// the vector during each download, so it must outlive every Fetch.
struct ImageFetcher::TrustedCerts {
    std::vector<X509*> certs;
    ~TrustedCerts() {
        for (X509* cert : certs) {
            X509_free(cert);
        }
    }
};

namespace {

// The cap is limits_.maxImageBytes. The overflowed flag tells a refused write apart from other
// write errors, which libcurl reports the same way.
struct SinkState {
    std::string* bytes;
    std::size_t cap;
    bool overflowed = false;
};

std::size_t Sink(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<SinkState*>(user);
    const std::size_t length = size * count;
    // With a cap of 1000 bytes, 990 held and a chunk of 16, the chunk is refused. Nothing partial
    // is appended, and Fetch answers DownloadTooLarge.
    if (state->bytes->size() + length > state->cap) {
        state->overflowed = true;
        return 0;  // makes libcurl stop with a write error
    }
    state->bytes->append(data, length);
    return length;
}

// How often a download that waits on its peer looks whether it is still wanted.
constexpr int kCancelPollMs = 50;

using MultiHandle = std::unique_ptr<CURLM, CurlRelease<curl_multi_cleanup>>;

// Runs the transfer to its end, or until `cancelled` says nobody wants it any more, which is
// asked between waits of at most kCancelPollMs. The handle's own time-outs still apply.
CURLcode Perform(CURL* curl, const std::function<bool()>& cancelled, bool& wasCancelled) {
    wasCancelled = false;
    // Without a cancellation test the plain blocking transfer is enough.
    if (!cancelled) {
        return curl_easy_perform(curl);
    }
    MultiHandle multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        // Drains every queued message. Only CURLMSG_DONE carries the transfer's own result.
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) {
            break;
        }
        // The test runs after each step of work, so a cancellation is seen within about
        // kCancelPollMs of waiting.
        if (cancelled()) {
            wasCancelled = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    // Detaches the easy handle before the multi handle is cleaned up. Fetch still reads the
    // response code from it afterwards.
    curl_multi_remove_handle(multi.get(), curl);
    return result;
}

// libcurl calls this for each TLS context it sets up. The certificates join the context's store,
// not replace it.
CURLcode AddTrustedCerts(CURL*, void* sslContext, void* user) {
    const auto* certs = static_cast<const std::vector<X509*>*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (X509* cert : *certs) {
        // Fails harmlessly when the store already holds it.
        X509_STORE_add_cert(store, cert);
    }
    // Duplicate adds leave errors queued on this thread; clearing them keeps later OpenSSL calls
    // from seeing them.
    ERR_clear_error();
    return CURLE_OK;
}

}  // namespace

// Strips blanks, tabs, CR and LF from both ends before encoding. An all-blank address leaves
// nothing to encode.
std::string NormalizeUrl(const std::string& url) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t begin = 0;
    std::size_t end = url.size();
    while (begin < end && isSpace(url[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(url[end - 1])) {
        --end;
    }
    return PercentEncode(std::string_view(url).substr(begin, end - begin), PercentKeep::Printable);
}

std::optional<std::string> ImageFetcher::Create(const std::string& extraCertPath,
                                                const ServiceLimits& limits,
                                                std::unique_ptr<ImageFetcher>& fetcher) {
    if (!CurlReady()) {
        return "libcurl could not be set up";
    }
    auto certs = std::make_shared<TrustedCerts>();
    if (!extraCertPath.empty()) {
        FILE* file = std::fopen(extraCertPath.c_str(), "rb");
        if (file == nullptr) {
            return "cannot read the certificate " + extraCertPath;
        }
        // Reads certificates until the next one fails to parse. The failure at end of file is
        // cleared below.
        while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
            certs->certs.push_back(cert);
        }
        std::fclose(file);
        ERR_clear_error();
        // A file that yields no certificate is refused, rather than quietly adding no trust.
        if (certs->certs.empty()) {
            return "no certificate in " + extraCertPath;
        }
    }
    fetcher.reset(new ImageFetcher(std::move(certs), limits));
    return std::nullopt;
}

ImageFetcher::ImageFetcher(std::shared_ptr<TrustedCerts> certs, const ServiceLimits& limits)
    : certs_(std::move(certs)), limits_(limits) {}

ImageFetcher::~ImageFetcher() = default;

std::optional<Failure> ImageFetcher::Fetch(const std::string& url, std::string& bytes,
                                           const std::function<bool()>& cancelled) const {
    // Cleared first, so every failure path returns with no bytes.
    bytes.clear();
    const std::string address = NormalizeUrl(url);
    if (address.empty()) {
        return Failure::DownloadFailed;
    }
    // The scheme is checked case-insensitively here. CURLOPT_REDIR_PROTOCOLS_STR holds redirects
    // to the same two schemes.
    if (!StartsWithNoCase(address, "http://") && !StartsWithNoCase(address, "https://")) {
        return Failure::DownloadNotHttp;
    }
    EasyHandle handle = NewEasyHandle();
    if (!handle) {
        return Failure::Internal;
    }
    CURL* curl = handle.get();
    SinkState sink{&bytes, limits_.maxImageBytes};
    CurlOptions options(curl);
    SetSafeDefaults(options, limits_.fetchConnectTimeout);
    options.Set(CURLOPT_URL, address.c_str())
        .Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
        .Set(CURLOPT_FOLLOWLOCATION, 1L)
        .Set(CURLOPT_MAXREDIRS, static_cast<long>(limits_.maxRedirects))
        .Set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.fetchTotalTimeout.count()))
        .Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxImageBytes))
        .Set(CURLOPT_WRITEFUNCTION, &Sink)
        .Set(CURLOPT_WRITEDATA, static_cast<void*>(&sink))
        .Set(CURLOPT_USERAGENT, "Quillmere face service")
        .Set(CURLOPT_ACCEPT_ENCODING, "")
        // The sample addresses are on loopback; a proxy from the environment must not see them.
        .Set(CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    if (!certs_->certs.empty()) {
        options.Set(CURLOPT_SSL_CTX_FUNCTION, &AddTrustedCerts)
            .Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&certs_->certs));
    }
    // A refused option may be one that keeps the download safe: no download without it.
    if (!options.ok()) {
        std::fprintf(stderr, "quillmere-service: image download not set up: %s\n",
                     options.Error().c_str());
        return Failure::Internal;
    }

    bool wasCancelled = false;
    const CURLcode code = Perform(curl, cancelled, wasCancelled);
    // Tested before the result code, since a cancelled transfer reports CURLE_ABORTED_BY_CALLBACK.
    if (wasCancelled) {
        bytes.clear();
        // Nobody reads the answer.
        return Failure::Busy;
    }
    if (code != CURLE_OK) {
        bytes.clear();
        if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
            return Failure::DownloadTooLarge;
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            return Failure::DownloadTimedOut;
        }
        if (code == CURLE_UNSUPPORTED_PROTOCOL) {
            return Failure::DownloadNotHttp;
        }
        return Failure::DownloadFailed;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // This is the status of the last response after redirects. A 404, or a 3xx left once the
    // redirects ran out, ends as DownloadStatus and not as bytes.
    if (status < 200 || status > 299) {
        bytes.clear();
        return Failure::DownloadStatus;
    }
    return std::nullopt;
}

}  // namespace quill::service
