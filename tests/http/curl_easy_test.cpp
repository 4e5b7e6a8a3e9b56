#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "http/curl_easy.h"

namespace quill {
namespace {

TEST(CurlOptions, TheFirstRefusedOptionStopsTheRest) {
    EasyHandle handle = NewEasyHandle();
    ASSERT_TRUE(handle);
    CurlOptions options(handle.get());
    SetSafeDefaults(options, std::chrono::milliseconds(0));
    ASSERT_TRUE(options.ok()) << options.Error();
    EXPECT_EQ(options.Error(), "");

    options.Set(CURLOPT_PROTOCOLS_STR, "http,no-such-protocol");
    const CURLcode refused = options.code();
    EXPECT_FALSE(options.ok());
    EXPECT_NE(refused, CURLE_OK);
    // A later, valid option neither runs nor hides the refusal.
    options.Set(CURLOPT_MAXREDIRS, 3L);
    EXPECT_EQ(options.code(), refused);
    const std::string error = options.Error();
    EXPECT_NE(error.find(std::to_string(static_cast<int>(CURLOPT_PROTOCOLS_STR))),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(curl_easy_strerror(refused)), std::string::npos) << error;
}

}  // namespace
}  // namespace quill
