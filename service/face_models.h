// Face detection (dlib's HOG frontal face detector) and the 68-point landmark model.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace quill::service {

using Landmarks = std::array<cv::Point2f, 68>;

struct DetectedFace {
    cv::Rect box;  // may reach past the picture's edges
    double score = 0;
};

// The detector's confidence below which a hit is not a face. Measured on our sample photos at
// 256 to 4096 pixels, PNG and JPEG 75 to 95: real faces score 0.55 to 2.1, the false faces
// (a mission patch, a chin, JPEG noise) 0.25 at most.
inline constexpr double kMinFaceConfidence = 0.4;

// The loaded models, shared read-only by every worker.
class FaceModels {
  public:
    // Loads the landmark model once per path for the whole process; later calls share it.
    // A message when the file cannot be read.
    static std::optional<std::string> Load(const std::string& landmarkModelPath,
                                           std::shared_ptr<const FaceModels>& models);

    ~FaceModels();
    FaceModels(const FaceModels&) = delete;
    FaceModels& operator=(const FaceModels&) = delete;

    struct Impl;
    const Impl& impl() const { return *impl_; }

  private:
    explicit FaceModels(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One per worker thread: the detector keeps scratch state between calls.
class FaceAnalyzer {
  public:
    explicit FaceAnalyzer(std::shared_ptr<const FaceModels> models);
    ~FaceAnalyzer();
    FaceAnalyzer(const FaceAnalyzer&) = delete;
    FaceAnalyzer& operator=(const FaceAnalyzer&) = delete;

    // Faces of at least kMinFaceConfidence in an 8-bit grey picture, best score first.
    // Pictures whose longer side exceeds `detectMaxSide` are searched at that size and the
    // boxes scaled back. Small pictures, and pictures where nothing is found at first, are
    // searched enlarged too, since the detector needs faces of about 80 pixels.
    std::vector<DetectedFace> Detect(const cv::Mat& gray, int detectMaxSide);

    // The 68 landmarks of the face in `box` of an 8-bit grey picture.
    Landmarks Shape(const cv::Mat& gray, const cv::Rect& box) const;

  private:
    std::vector<DetectedFace> DetectAt(const cv::Mat& gray, double scale);

    struct Detector;
    std::shared_ptr<const FaceModels> models_;
    std::unique_ptr<Detector> detector_;
};

}  // namespace quill::service
