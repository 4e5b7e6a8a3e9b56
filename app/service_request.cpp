#include "app/service_request.h"

#include <chrono>
#include <thread>

#include "app/listener_probe.h"
#include "http/transfer_cancel.h"
#include "http/web_request.h"

namespace quill {

Bytes ServiceRequest(const AppContext& app, const std::string& url, const std::string& body,
                     std::string& replyHeaders) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kRetryStep = std::chrono::milliseconds(50);
    const auto deadline = Clock::now() + app.serviceStartWait;
    bool startedAgain = false;
    for (;;) {
        Bytes reply = WebRequestWithin({app.serviceReplyBytes, app.serviceReplyTime}, url, 1, body,
                                       {}, {}, {}, replyHeaders);
        if (!replyHeaders.empty() || TransferCancelled() || app.serviceKeeper == nullptr ||
            !ConnectionRefused(url)) {
            return reply;
        }
        // The refused connection was nothing sent: the request goes again once it may. A
        // service still starting is waited for; one that is gone is started once more.
        if (app.serviceKeeper->Starting() && Clock::now() < deadline) {
            std::this_thread::sleep_for(kRetryStep);
            continue;
        }
        if (startedAgain || !app.serviceKeeper->Start()) {
            return reply;
        }
        startedAgain = true;
    }
}

}  // namespace quill
