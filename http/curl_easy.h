// What every libcurl transfer of this program sets up the same way: the library's global state,
// owners for its handles, options whose every result is checked, and the safe defaults.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace quill {

// libcurl's global set-up, done once for the whole process; false when it failed.
bool CurlReady();

// Owners of what libcurl hands out, each released with its own function.
template <auto Release>
struct CurlRelease {
    template <class T>
    void operator()(T* owned) const {
        Release(owned);
    }
};
using EasyHandle = std::unique_ptr<CURL, CurlRelease<curl_easy_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, CurlRelease<curl_slist_free_all>>;
using UrlHandle = std::unique_ptr<CURLU, CurlRelease<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CurlRelease<curl_free>>;

// A fresh handle; null when libcurl is not ready or has no memory.
EasyHandle NewEasyHandle();

// Sets options one after another. Once libcurl refuses one, the rest are skipped and the
// transfer must not go ahead: a refused option may be a safety setting.
class CurlOptions {
  public:
    explicit CurlOptions(CURL* handle) : handle_(handle) {}

    template <class Value>
    CurlOptions& Set(CURLoption option, Value value) {
        if (code_ == CURLE_OK) {
            code_ = curl_easy_setopt(handle_, option, value);
            if (code_ != CURLE_OK) {
                refused_ = option;
            }
        }
        return *this;
    }

    bool ok() const { return code_ == CURLE_OK; }
    CURLcode code() const { return code_; }
    // "libcurl refused option <number>: <libcurl's text>", or empty.
    std::string Error() const;

  private:
    CURL* handle_;
    CURLcode code_ = CURLE_OK;
    CURLoption refused_{};
};

// What every transfer here shares: http and https only, no signals (transfers run on worker
// threads), peers and their host names verified, and a bound on connecting.
void SetSafeDefaults(CurlOptions& options, std::chrono::milliseconds connectTimeout);

}  // namespace quill
