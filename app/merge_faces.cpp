#include "app/merge_faces.h"

#include "app/merge_reply.h"
#include "app/refusal_texts.h"
#include "app/service_reply.h"
#include "app/service_request.h"
#include "app/texts.h"
#include "http/reply_text.h"
#include "json/json_document.h"
#include "text/base64.h"

namespace quill {
namespace {

constexpr char kBodyTemplate[] =
    "{\"image_template\":{\"image\":\"@1\",\"image_type\":\"#1\"},"
    "\"image_target\":{\"image\":\"@2\",\"image_type\":\"#2\"},\"version\":\"2.0\"}";

void FillSlot(std::string& body, const ImageSlot& slot, UiPort& ui, const char* data,
              const char* type) {
    // Two separate tests: a kind that is neither leaves the placeholders in place.
    if (slot.kind == GbkTexts().kindLocal.bytes()) {
        body = Replace(body, data, Base64Encode(ui.ReadWholeFile(GbkText(slot.source))));
        body = Replace(body, type, "BASE64");
    }
    if (slot.kind == kKindUrl) {
        body = Replace(body, data, slot.source);
        body = Replace(body, type, "URL");
    }
}

// The longest service message and reply quoted in a failure box; the raw-reply box shows all.
constexpr std::size_t kQuotedMessageLimit = 600;
constexpr std::size_t kQuotedReplyLimit = 2000;

// The addresses the service was asked to fetch, which a failed download names.
std::vector<std::string> FetchedAddresses(const AppContext& app) {
    std::vector<std::string> addresses;
    for (const ImageSlot* slot : {&app.templateSlot, &app.targetSlot}) {
        if (slot->kind == kKindUrl) {
            addresses.push_back(slot->source);
        }
    }
    return addresses;
}

// A reply without the success marker: the run gives no picture, so say why.
void ReportNoMerge(const AppContext& app, UiPort& ui, const GbkText& reply, bool replied) {
    const Texts& texts = GbkTexts();
    if (!replied) {
        ui.MessageBox(texts.mergeUnreachable + GbkText(ServiceOrigin(app.addresses.merge)),
                      kStyleError);
        return;
    }
    if (reply.empty()) {
        ui.MessageBox(texts.mergeEmptyReply, kStyleError);
        return;
    }
    GbkText message;
    ui.RunWhileBusy([&] { message = ServiceErrorMessage(reply); });
    if (!message.empty()) {
        ui.MessageBox(texts.mergeRefused + ShortenForDisplay(message, kQuotedMessageLimit) +
                          RefusalExplanation(reply, FetchedAddresses(app)),
                      kStyleError);
    } else {
        ui.MessageBox(texts.mergeUnrecognised + ShortenForDisplay(reply, kQuotedReplyLimit),
                      kStyleError);
    }
}

}  // namespace

std::string MergeRequestBody(const AppContext& app, UiPort& ui) {
    std::string body = kBodyTemplate;
    FillSlot(body, app.targetSlot, ui, "@2", "#2");
    FillSlot(body, app.templateSlot, ui, "@1", "#1");
    return body;
}

void MergeFaces(AppContext& app, UiPort& ui) {
    const Texts& texts = GbkTexts();
    if (app.templateSlot.ready != 1 || app.targetSlot.ready != 1) {
        ui.MessageBox(texts.notReady, kStyleError);
        return;
    }
    const std::string body = MergeRequestBody(app, ui);
    GbkText reply;
    // Only read to tell "no reply at all" from an empty one; the request itself is unchanged.
    std::string replyHeaders;
    ui.RunWhileBusy(
        [&] { reply = Utf8ToLocal(ServiceRequest(app, app.addresses.merge, body, replyHeaders)); });

    if (ui.CheckBoxState() == 1) {
        ui.MessageBox(texts.rawReply + reply, kStyleInformation);
    }
    if (Find(reply.view(), kMarkerDownloadFailed) != -1) {
        ui.MessageBox(texts.downloadFailed + RefusalExplanation(reply, FetchedAddresses(app)),
                      kStyleError);
        return;
    }
    if (Find(reply.view(), kMarkerMerged) == -1) {
        ReportNoMerge(app, ui, reply, !replyHeaders.empty());
        return;
    }

    Bytes picture;
    // Evaluating a large reply takes a moment; the window stays painted meanwhile.
    // Lenient: a picture is taken whether or not its encoder cleared the left-over bits.
    ui.RunWhileBusy([&] {
        picture = Base64Decode<Bytes>(MergeImageText(*app.json, reply.bytes()), Base64Tail::Lenient)
                      .value_or(Bytes{});
    });
    // An empty or undecodable picture still clears the box, so no earlier result stays.
    if (!ui.SetPicture(PictureBox::Merged, picture)) {
        ui.MessageBox(texts.mergeNoPicture, kStyleError);
    }
}

}  // namespace quill
