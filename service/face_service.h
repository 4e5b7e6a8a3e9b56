// The reference face service: HTTPS on loopback, with the face check, the merge and the two
// sample photographs.
//
// In a test, either run it in-process with ServiceThread (port 0 picks a free port), or spawn
// the quillmere-service executable with --port, --cert and --key and poll a sample address until
// it answers.
//
// Failures, throughout the service: a step that can fail returns why, or nothing, and hands its
// results back through reference parameters. Why is a Failure on the request path (it becomes
// the reply) and a message at start-up (for whoever started the service). Exceptions carry none
// of the service's own failures: where OpenCV or dlib throw, the call is caught where it is made
// and turned into one; two last guards only keep anything else from ending a thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service/service_limits.h"

namespace quill::service {

inline constexpr std::string_view kTemplateSamplePath =
    "/portal-pc-node/dist/1610627249473/images/technology/face-merge/tpl2.png";
inline constexpr std::string_view kTargetSamplePath =
    "/portal-pc-node/dist/1610627249473/images/technology/face-merge/tar2.png";

struct ServiceConfig {
    int port = 0;  // 0: any free port
    std::string certPath;
    std::string keyPath;
    std::string assetsDir;  // holds astronaut.png and grace_hopper.png
    std::string modelPath;  // the 68-point landmark model
    // dlib's CNN face detector; empty: models/mmod_human_face_detector.dat beside the samples'
    // folder, where the project and an install keep it.
    std::string detectorModelPath;
    int workers = 2;        // requests decoded, searched and merged at once
    // Image downloads at once; 0 picks 4 per worker, at least 8. Downloads wait on the network,
    // so they have threads of their own and never hold a worker.
    int fetchers = 0;
    // One line per request on standard error; `requestLog`, when set, takes the lines instead.
    bool logRequests = false;
    std::function<void(const std::string&)> requestLog;
    ServiceLimits limits;
    // Runs on the model loader's thread before the model is read; a test holds the load back
    // here to send requests while it has not ended.
    std::function<void()> beforeModelLoad;

    // The values compiled into this build: the fixed port, the landmark model of libdlib-data
    // and a number of workers for this machine. No certificate and no samples: the executable
    // finds those at run time (the user's own certificate, the install's samples), a test
    // brings its own.
    static ServiceConfig Defaults();
};

// The CNN face detector's file `config` names, or the one beside its samples.
std::string DetectorModelPath(const ServiceConfig& config);

class FaceService {
  public:
    explicit FaceService(ServiceConfig config);
    ~FaceService();
    FaceService(const FaceService&) = delete;
    FaceService& operator=(const FaceService&) = delete;

    // Reads the samples and binds 127.0.0.1, so that it answers at once; a message on any
    // failure. The landmark model, which takes seconds to read, loads in the background:
    // face checks and merges that come meanwhile wait for it. A model that turns out unreadable
    // then is logged, and those requests are answered as an internal failure.
    std::optional<std::string> Start();
    int Port() const;
    // Answers requests until Stop(); returns once the requests under way have ended.
    void Serve();
    // From any thread, also before Serve() has begun.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A service answering on a background thread from construction until destruction.
class ServiceThread {
  public:
    explicit ServiceThread(ServiceConfig config);
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int Port() const { return service_.Port(); }

  private:
    FaceService service_;
    std::string error_;
    std::thread thread_;
};

}  // namespace quill::service
