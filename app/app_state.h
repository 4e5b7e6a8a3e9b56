// The tool's global state: two image slots, the JSON document, the last-check Base64 text, and
// the face service's addresses. One instance lives for the whole run; tests make their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quill {

class JsonDocument;

// Brings back the face service a launcher started for this window, should it go away.
class ServiceKeeper {
  public:
    virtual ~ServiceKeeper() = default;
    // True while the service started for this window may still be on its way up.
    virtual bool Starting() = 0;
    // Starts the service again, the way the launcher does, and waits until it answers; false
    // when it cannot be started (or the wait was cancelled). Runs inside an action's busy wait.
    virtual bool Start() = 0;
};

struct ImageSlot {
    int ready = 0;       // 1 once the latest checked selection was accepted
    std::string kind;    // "", "url" or "本地" (GBK)
    std::string source;  // web address or file path of the latest selection (GBK)
};

struct ServiceAddresses {
    std::string host;            // scheme, host and port, e.g. "https://127.0.0.1:47815"
    std::string faceCheck;       // host + "/aidemo"
    std::string merge;           // host + "/aidemo?type=merge&apiType=face"
    std::string templateSample;  // sample address ending in "tpl2.png"
    std::string targetSample;    // sample address ending in "tar2.png"

    // The addresses of the compiled-in face service host.
    static ServiceAddresses Default();
    // The same paths on another host, e.g. "https://127.0.0.1:40123".
    static ServiceAddresses ForHost(const std::string& host);
};

struct AppContext {
    ImageSlot templateSlot;
    ImageSlot targetSlot;
    std::unique_ptr<JsonDocument> json;
    std::string lastCheckBase64;
    ServiceAddresses addresses;
    // How long an action waits for a face service that refuses connections while the one started
    // for the window is still on its way up: the launcher opens the window while the service is
    // still starting, and the service listens within a second of its start, also on a busy
    // machine.
    std::chrono::milliseconds serviceStartWait{10000};
    // Null when the service is not ours to start: a refused connection is then reported at once.
    std::shared_ptr<ServiceKeeper> serviceKeeper;
};

}  // namespace quill
