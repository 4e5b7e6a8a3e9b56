#include "app/face_check.h"

#include "app/refusal_texts.h"
#include "app/service_reply.h"
#include "app/service_request.h"
#include "app/texts.h"
#include "http/reply_text.h"
#include "text/base64.h"
#include "text/percent.h"

namespace quill {

std::string FaceCheckBody(AppContext& app, UiPort& ui, const std::string& source,
                          const std::string& kind) {
    std::string body;
    if (kind == kKindUrl) {
        body = "type=face&image_type=BASE64&image_url=" +
               PercentEncode(source, PercentKeep::FormValue);
    }
    if (kind == kKindBase) {
        app.lastCheckBase64 = Base64Encode(ui.ReadWholeFile(GbkText(source)));
        // The media type is always image/png, whatever the file holds; the service sniffs it.
        body = "type=face&image_type=BASE64&image=data%3Aimage%2Fpng%3Bbase64%2C" +
               PercentEncode(app.lastCheckBase64, PercentKeep::FormValue);
    }
    return body;
}

bool FaceCheck(AppContext& app, UiPort& ui, const std::string& source, const std::string& kind) {
    const std::string body = FaceCheckBody(app, ui, source, kind);
    GbkText reply;
    // Only read to tell "no reply at all" from an empty one; the request itself is unchanged.
    std::string replyHeaders;
    app.lastCheckFaces = {};
    ui.RunWhileBusy([&] {
        reply = Utf8ToLocal(ServiceRequest(app, app.addresses.faceCheck, body, replyHeaders));
        if (Find(reply.view(), kMarkerAccepted) != -1) {
            app.lastCheckFaces = FacesFromCheckReply(reply);
        }
    });

    const Texts& texts = GbkTexts();
    if (ShowsRawReply(ui.CheckBoxState(), reply)) {
        ui.MessageBox(texts.rawReply + reply, kStyleInformation);
    }
    if (Find(reply.view(), kMarkerAccepted) != -1) {
        return true;
    }
    if (replyHeaders.empty()) {
        ui.MessageBox(texts.checkUnreachable + GbkText(ServiceOrigin(app.addresses.faceCheck)),
                      kStyleError);
        return false;
    }
    // Our service says in its code what went wrong; the user reads it in Chinese after the
    // usual text.
    std::vector<std::string> fetched;
    if (kind == kKindUrl) {
        fetched.push_back(source);
    }
    const GbkText explanation = RefusalExplanation(reply, fetched);
    if (Find(reply.view(), kMarkerNoFace) != -1) {
        ui.MessageBox(texts.noFace + explanation, kStyleError);
    } else {
        // Quoted in part, like the merge's: a long reply would hold the window as long as the
        // raw-reply box would.
        ui.MessageBox(texts.unknownError + ShortenForDisplay(reply, kQuotedReplyLimit) + explanation,
                      kStyleError);
    }
    return false;
}

}  // namespace quill
