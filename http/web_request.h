// The program's one general HTTP routine.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/optional_arg.h"
#include "text/text.h"

namespace quill {

// Sends one GET (method 0, and any number outside 0..2), POST (1) or HEAD (2) request and
// returns the reply body exactly as received, whatever its status. Every failure gives no bytes.
//
// Host, port and path come from UrlHost, UrlPort and UrlPath alone. Default request headers are
// added to what the caller wrote; the block that went out comes back in `headers`.
// `cookies`, when supplied (even empty), is sent and then merged with what the reply set;
// `cookiesOut` receives the reply's cookies (merged the same way). `headersOut` receives the raw
// header block of the final reply. `postBytes` wins over `postText` and, when empty for a POST or
// HEAD, receives the bytes of `postText`. `proxy` is "host:port"; with an http address it carries
// plain http only.
//
// Nothing is written back when the request cannot even be formed (no host, a port outside
// 1..65535, a control byte in the path). Never throws, never shows anything.
Bytes WebRequest(std::string_view url, OptionalArg<int> method = {},
                 OptionalArg<std::string_view> postText = {}, OptionalRef<std::string> cookies = {},
                 OptionalRef<std::string> cookiesOut = {}, OptionalRef<std::string> headers = {},
                 OptionalRef<std::string> headersOut = {}, OptionalArg<bool> noRedirect = {},
                 OptionalRef<Bytes> postBytes = {},
                 OptionalArg<std::string_view> proxy = {}) noexcept;

// Bounds a caller puts on one reply, on top of the settings every request shares.
struct ReplyLimits {
    // Longest reply body taken; a longer one is cut off and fails the request. 0: no limit.
    std::size_t bodyBytes = 0;
    // The whole request ends by this long after it went out, however steadily its reply comes;
    // then it fails. 0: no limit beyond the stall rule.
    std::chrono::milliseconds wholeTime{0};
};

// WebRequest within `limits`: a reply that breaks them fails like a broken one (no bytes), its
// header block still written back when it had arrived.
Bytes WebRequestWithin(const ReplyLimits& limits, std::string_view url,
                       OptionalArg<int> method = {}, OptionalArg<std::string_view> postText = {},
                       OptionalRef<std::string> cookies = {},
                       OptionalRef<std::string> cookiesOut = {},
                       OptionalRef<std::string> headers = {},
                       OptionalRef<std::string> headersOut = {},
                       OptionalArg<bool> noRedirect = {}, OptionalRef<Bytes> postBytes = {},
                       OptionalArg<std::string_view> proxy = {}) noexcept;

}  // namespace quill
