/*
 * Turns a typed web address into wire form and fetches it through RunTransfer as one HTTP/1.0 GET.
 * HttpFileRead keeps only a complete transfer's body, and HttpFileTransfer keeps the whole result.
 */
#include "http/file_fetch.h"

#include <string>

#include "http/curl_transfer.h"
#include "http/web_request_parts.h"
#include "text/gbk_codec.h"
#include "text/percent.h"

namespace quill {
namespace {

// Typed addresses are GBK text; servers expect UTF-8 in percent-encoded form.
// Empty when the address cannot be sent as it stands.
std::string AddressForWire(std::string_view typed) {
    const std::string trimmed = Trim(typed);
    bool exact = true;
    // An address whose GBK bytes have no exact Unicode form is refused rather than sent with
    // substitutes.
    const std::string utf8 = Utf8FromGbk(GbkText(trimmed), &exact);
    if (!exact) {
        return {};
    }
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes such as CR, LF and tab are refused; bytes from 0x80 up belong to UTF-8
        // sequences and are left to the percent-encoding.
        if (byte < 0x20 || byte == 0x7F) {
            return {};
        }
    }
    std::string address = PercentEncode(utf8, PercentKeep::Printable);
    if (!address.empty() && address.find("://") == std::string::npos) {
        address.insert(0, "http://");
    }
    return address;
}

}  // namespace

Bytes HttpFileRead(std::string_view url) noexcept {
    TransferResult reply = HttpFileTransfer(url);
    if (!reply.complete) {
        return {};
    }
    return std::move(reply.body);
}

TransferResult HttpFileTransfer(std::string_view url) noexcept {
    TransferResult refused;
    try {
        const std::string address = AddressForWire(url);
        if (address.empty()) {
            refused.failure = TransferFailure::BadAddress;
            return refused;
        }
        const WebSettings settings = CurrentWebSettings();
        TransferPlan plan;
        plan.url = address;
        plan.verb = "GET";
        plan.headerLines = {"Accept: */*"};
        plan.userAgent = std::string(kDefaultUserAgent);
        plan.http10 = true;
        plan.bodyLimit = settings.fileReadLimit;
        return RunTransfer(plan, settings);
    } catch (...) {
        return refused;
    }
}

}  // namespace quill
