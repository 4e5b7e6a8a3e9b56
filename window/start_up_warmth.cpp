#include "window/start_up_warmth.h"

#include <QBuffer>
#include <QImage>
#include <chrono>
#include <string>

#include "app/listener_probe.h"
#include "app/merge_reply.h"
#include "app/picture_decode.h"
#include "http/reply_text.h"
#include "http/web_request.h"
#include "json/json_document.h"
#include "window/picture_box.h"

namespace quill {
namespace {

Bytes Encoded(const QImage& image, const char* format) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return Bytes(data.begin(), data.end());
}

}  // namespace

StartUpWarmth::StartUpWarmth(const AppContext& app)
    : thread_([this, address = app.addresses.templateSample, wait = app.serviceStartWait] {
          Run(address, wait);
      }) {}

StartUpWarmth::~StartUpWarmth() {
    cancel_.Cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void StartUpWarmth::Run(std::string sampleAddress, std::chrono::milliseconds serviceWait) {
    const TransferCancelScope scope(cancel_);
    try {
        // The code-page converter and the JSON engine: a merge reply's way to its picture.
        const std::string text = R"({"data":{"result":{"merge_image":"AA=="}},"msg":"success"})";
        const GbkText reply = Utf8ToLocal(Bytes(text.begin(), text.end()));
        JsonDocument json;
        (void)MergeImageText(json, reply.bytes());
        json.Destroy();
        // The picture readers: Qt's JPEG plugin and our PNG decoder.
        QImage tiny(8, 8, QImage::Format_RGB32);
        tiny.fill(Qt::gray);
        (void)DecodeStillPicture(Encoded(tiny, "JPEG"));
        (void)DecodeStillPicture(Encoded(tiny, "PNG"));
        // The TLS library and the trust in the service's certificate, on both sides of one
        // connection: a HEAD of a sample photograph, once the service listens.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + serviceWait;
        while (!TransferCancelled() && ConnectionRefused(sampleAddress) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        (void)WebRequest(sampleAddress, 2);
    } catch (...) {
        // Only time is lost: the action that needs the part pays for it.
    }
}

}  // namespace quill
