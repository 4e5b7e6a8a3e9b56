/*
 * Reads the face service's replies and prepares parts of them for the window. Each reading parses
 * the reply into a local JsonDocument, checks a member's type with TypeOf before reading it by its
 * dotted path, and calls Destroy on every way out. Beside the readers are small text helpers: the
 * service address shown in failure boxes, whether the raw reply may pop up, and cutting GBK text
 * for display without splitting a double-byte character.
 */
#include "app/service_reply.h"

#include <algorithm>
#include <cmath>
#include <optional>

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
    // The order sets precedence: a blank or "success" message is passed over, so a later name can
    // still give the real refusal text.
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

namespace {

// A whole number of the document, or nothing.
std::optional<int> WholeNumber(JsonDocument& document, const std::string& name) {
    if (document.TypeOf(name) != kJsonNumber) {
        return std::nullopt;
    }
    const double value = document.GetMemberNumber(name);
    // The negated range test also rejects NaN, and the ±1e7 bound keeps the cast to int defined; a
    // value such as 12.5 is refused as not whole.
    if (!(value >= -1e7 && value <= 1e7) || value != std::floor(value)) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

SlotFaces FacesFromCheckReply(const GbkText& reply) {
    SlotFaces result;
    if (reply.empty()) {
        return result;
    }
    JsonDocument document;
    if (!document.Parse(reply.bytes()) || document.TypeOf("data") != kJsonObject ||
        document.TypeOf("data.result") != kJsonObject ||
        document.TypeOf("data.result.face_list") != kJsonArray) {
        document.Destroy();
        return result;
    }
    const auto width = WholeNumber(document, "data.result.image_width");
    const auto height = WholeNumber(document, "data.result.image_height");
    if (!width || !height || *width <= 0 || *height <= 0) {
        document.Destroy();
        return result;
    }
    result.imageWidth = *width;
    result.imageHeight = *height;
    const auto chosen = WholeNumber(document, "data.result.merge_face_index");
    const int listed = std::min(document.Count("data.result.face_list"), kMaxListedFaces);
    for (int i = 0; i < listed; ++i) {
        const std::string at = "data.result.face_list[" + std::to_string(i) + "].location";
        if (document.TypeOf(at) != kJsonObject) {
            continue;
        }
        const auto left = WholeNumber(document, at + ".left");
        const auto top = WholeNumber(document, at + ".top");
        const auto w = WholeNumber(document, at + ".width");
        const auto h = WholeNumber(document, at + ".height");
        // A face must lie wholly inside the picture: with an image width of 100, left 60 plus w 50
        // reaches 110, so that face is dropped.
        if (!left || !top || !w || !h || *w <= 0 || *h <= 0 || *left < 0 || *top < 0 ||
            *left + *w > result.imageWidth || *top + *h > result.imageHeight) {
            continue;
        }
        // The service's list index becomes the face's place among those kept, so entries skipped
        // before it shift it down; an index that names no kept face leaves chosen unset.
        if (chosen && *chosen == i) {
            result.chosen = static_cast<int>(result.faces.size());
        }
        result.faces.push_back({*left, *top, *w, *h});
    }
    document.Destroy();
    // A service that does not say which face it takes takes the one it lists first.
    if (result.chosen < 0 && !result.faces.empty()) {
        result.chosen = 0;
    }
    return result;
}

GbkText ShortenForDisplay(const GbkText& shown, std::size_t limit) {
    const std::string& text = shown.bytes();
    if (text.size() <= limit) {
        return shown;
    }
    std::size_t end = 0;
    while (end < text.size()) {
        // A GBK lead byte takes two bytes unless it is the last byte. The loop stops before a step
        // would pass limit, so with limit 5 and a pair at bytes 4 and 5, the cut ends at 4 and
        // "..." follows.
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
