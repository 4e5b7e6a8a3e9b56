#include "app/merge_faces.h"

#include <chrono>

#include "app/merge_reply.h"
#include "app/refusal_texts.h"
#include "app/service_reply.h"
#include "app/service_request.h"
#include "app/texts.h"
#include "http/reply_text.h"
#include "json/json_document.h"
#include "json/script_engine.h"
#include "text/base64.h"

namespace quill {
namespace {

// `,"face_rect":{...}` for a slot whose face the user picked, else nothing.
std::string FaceRectMember(const SlotFaces& faces) {
    if (faces.picked < 0 || faces.picked >= static_cast<int>(faces.faces.size())) {
        return {};
    }
    const FaceOutline& face = faces.faces[static_cast<std::size_t>(faces.picked)];
    return ",\"face_rect\":{\"left\":" + std::to_string(face.left) +
           ",\"top\":" + std::to_string(face.top) + ",\"width\":" + std::to_string(face.width) +
           ",\"height\":" + std::to_string(face.height) + "}";
}

// Without a pick and at the full degree this is the plain body, to the byte; the additions
// hold no placeholder, so the replacements below leave them alone.
std::string BodyTemplate(const AppContext& app) {
    std::string degree;
    if (app.mergeDegree != kFullMergeDegree) {
        degree = ",\"merge_degree\":" + std::to_string(app.mergeDegree);
    }
    return "{\"image_template\":{\"image\":\"@1\",\"image_type\":\"#1\"" +
           FaceRectMember(app.templateFaces) +
           "},\"image_target\":{\"image\":\"@2\",\"image_type\":\"#2\"" +
           FaceRectMember(app.targetFaces) + "},\"version\":\"2.0\"" + degree + "}";
}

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

// The longest service message quoted in a failure box.
constexpr std::size_t kQuotedMessageLimit = 600;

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
void ReportNoMerge(const AppContext& app, UiPort& ui, const GbkText& reply, bool replied,
                   std::chrono::steady_clock::time_point engineUntil) {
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
    ui.RunWhileBusy([&] {
        const EngineDeadline deadline(engineUntil);
        message = ServiceErrorMessage(reply);
    });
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
    std::string body = BodyTemplate(app);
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

    if (ShowsRawReply(ui.CheckBoxState(), reply)) {
        ui.MessageBox(texts.rawReply + reply, kStyleInformation);
    }
    if (Find(reply.view(), kMarkerDownloadFailed) != -1) {
        ui.MessageBox(texts.downloadFailed + RefusalExplanation(reply, FetchedAddresses(app)),
                      kStyleError);
        return;
    }
    // Whatever the reply, the action's engine work from here to the last engine release shares
    // one deadline: no reading of it, however many engine calls it takes, can add their budgets
    // up. Each busy run is a thread of its own, so each takes the deadline with it.
    const auto engineUntil = std::chrono::steady_clock::now() + CurrentEngineLimits().replyBudget;
    if (Find(reply.view(), kMarkerMerged) == -1) {
        ReportNoMerge(app, ui, reply, !replyHeaders.empty(), engineUntil);
        return;
    }

    Bytes picture;
    // Evaluating a large reply takes a moment; the window stays painted meanwhile.
    // Lenient: a picture is taken whether or not its encoder cleared the left-over bits.
    ui.RunWhileBusy([&] {
        const EngineDeadline deadline(engineUntil);
        picture = Base64Decode<Bytes>(MergeImageText(*app.json, reply.bytes()), Base64Tail::Lenient)
                      .value_or(Bytes{});
    });
    // An empty or undecodable picture still clears the box, so no earlier result stays.
    if (!ui.SetPicture(PictureBox::Merged, picture)) {
        ui.MessageBox(texts.mergeNoPicture, kStyleError);
    }
}

}  // namespace quill
