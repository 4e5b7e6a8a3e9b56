// The tool's global state: two image slots, the JSON document, the last-check Base64 text, and
// the face service's addresses. One instance lives for the whole run; tests make their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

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

// One face the face check found, in the pixels of the picture the service decoded.
struct FaceOutline {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const FaceOutline&) const = default;
};

// The faces of an accepted picture and which one a merge takes.
struct SlotFaces {
    int imageWidth = 0;  // the picture's size as the service decoded it
    int imageHeight = 0;
    std::vector<FaceOutline> faces;
    int chosen = -1;  // the service's own choice; -1 when it said none
    int picked = -1;  // the user's pick; -1 leaves the choice to the service

    // The face a merge takes: the user's pick, else the service's choice.
    int Marked() const { return picked >= 0 ? picked : chosen; }
    bool operator==(const SlotFaces&) const = default;
};

// The merge degree steps the window offers, in percent; 100 sends no merge_degree member.
inline constexpr int kMergeDegreeSteps[] = {30, 50, 70, 85, 100};
inline constexpr int kFullMergeDegree = 100;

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
    // The faces the latest accepted face check listed, and those of each slot's picture.
    SlotFaces lastCheckFaces;
    SlotFaces templateFaces;
    SlotFaces targetFaces;
    // How much of the target's face a merge asks for, in percent, for this run only.
    int mergeDegree = kFullMergeDegree;
    ServiceAddresses addresses;
    // How long an action waits for a face service that refuses connections while the one started
    // for the window is still on its way up: the launcher opens the window while the service is
    // still starting, and the service listens within a second of its start, also on a busy
    // machine.
    std::chrono::milliseconds serviceStartWait{10000};
    // Bounds on one reply of the face service. The body cap stands well above the Base64 of a
    // 12-megapixel merge (a JPEG of a few megabytes); the window's peak while it reads a reply
    // grows about six bytes for each byte of it (the copies, the engine's, the decoded picture),
    // and at this cap it stays under 300 MB. The time is the service's own deadline for a reply,
    // so a reply trickling in cannot hold an action for ever.
    std::size_t serviceReplyBytes = std::size_t{24} << 20;
    std::chrono::milliseconds serviceReplyTime{60000};
    // Null when the service is not ours to start: a refused connection is then reported at once.
    std::shared_ptr<ServiceKeeper> serviceKeeper;
};

}  // namespace quill
