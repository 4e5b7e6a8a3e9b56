// dlib's CNN face detector behind a small door: the network's code stays in one file, which the
// build keeps optimised and out of the sanitizers' reach.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace quill::service {

struct CnnHit {
    cv::Rect box;
    double confidence = 0;
};

class CnnFaceNetwork {
  public:
    // Null with a message in `error` when the weights cannot be read.
    static std::unique_ptr<CnnFaceNetwork> Load(const std::string& path, std::string& error);
    ~CnnFaceNetwork();

    // A copy for another thread: the network keeps its layers' outputs between calls.
    std::unique_ptr<CnnFaceNetwork> Clone() const;

    // Faces of at least `threshold` in an 8-bit grey picture, in its coordinates.
    std::vector<CnnHit> Find(const cv::Mat& gray, double threshold);

  private:
    struct Net;
    explicit CnnFaceNetwork(std::unique_ptr<Net> net);
    std::unique_ptr<Net> net_;
};

}  // namespace quill::service
