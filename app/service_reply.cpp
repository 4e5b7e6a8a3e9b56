#include "app/service_reply.h"

#include "json/json_document.h"
#include "json/script_engine.h"
#include "text/text.h"

namespace quill {

std::string ServiceOrigin(const std::string& address) {
    const std::size_t scheme = address.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t pathStart = address.find_first_of("/?#", hostStart);
    return address.substr(0, pathStart);
}

GbkText ServiceErrorMessage(const GbkText& reply) {
    if (reply.empty()) {
        return {};
    }
    // Declared before the document, so the document's release is inside it too.
    const EngineDeadline deadline(CurrentEngineLimits().replyBudget);
    JsonDocument document;
    if (!document.Parse(reply.bytes())) {
        document.Destroy();
        return {};
    }
    std::string message;
    for (const char* name : {"data.error_msg", "msg", "error_msg"}) {
        if (document.TypeOf(name) != kJsonString) {
            continue;
        }
        std::string text = Trim(document.GetMemberText(name));
        if (!text.empty() && Lower(text) != "success") {
            message = std::move(text);
            break;
        }
    }
    document.Destroy();
    return GbkText(std::move(message));
}

bool ShowsRawReply(int checkBoxState, const GbkText& reply) {
    return checkBoxState == 1 && reply.bytes().size() <= kRawReplyBoxLimit;
}

GbkText ShortenForDisplay(const GbkText& shown, std::size_t limit) {
    const std::string& text = shown.bytes();
    if (text.size() <= limit) {
        return shown;
    }
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t step =
            IsGbkLeadByte(static_cast<unsigned char>(text[end])) && end + 1 < text.size() ? 2 : 1;
        if (end + step > limit) {
            break;
        }
        end += step;
    }
    return GbkText(text.substr(0, end) + "...");
}

}  // namespace quill
