/*
 * Starts libcurl's global state once per process and gives out easy handles only after it
 * succeeded; SetSafeDefaults chains the shared options through CurlOptions, whose Error names the
 * first refused one.
 */
#include "http/curl_easy.h"

#include <algorithm>

namespace quill {

bool CurlReady() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

EasyHandle NewEasyHandle() {
    if (!CurlReady()) {
        return {};
    }
    return EasyHandle(curl_easy_init());
}

std::string CurlOptions::Error() const {
    if (ok()) {
        return {};
    }
    return "libcurl refused option " + std::to_string(static_cast<int>(refused_)) + ": " +
           curl_easy_strerror(code_);
}

void SetSafeDefaults(CurlOptions& options, std::chrono::milliseconds connectTimeout) {
    // Clamped to at least 1 ms: libcurl reads 0 as its own default.
    options.Set(CURLOPT_NOSIGNAL, 1L)
        .Set(CURLOPT_PROTOCOLS_STR, "http,https")
        .Set(CURLOPT_SSL_VERIFYPEER, 1L)
        .Set(CURLOPT_SSL_VERIFYHOST, 2L)
        .Set(CURLOPT_CONNECTTIMEOUT_MS,
             static_cast<long>(std::max<long long>(1, connectTimeout.count())));
}

}  // namespace quill
