// Face detection and the 68-point landmark model. dlib's HOG frontal face detector proposes
// candidates generously; dlib's CNN face detector, run on each candidate's surroundings,
// decides which are faces.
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
    // The CNN's confidence that the box holds a face: at least kCnnThreshold; about 1 and above
    // for a plain, well-lit face.
    double score = 0;
};

// The HOG detector's own threshold is 0; below it, it also proposes faint, dim, sepia and
// turned faces, with many false ones that the CNN then turns down.
inline constexpr double kCandidateThreshold = -1.0;

// The CNN's confidence from which a candidate is a face: a little below the network's own
// operating point of 0, since it sees a candidate out of its picture's context. To be settled
// with bench/service detection_quality (faces found and false faces over degraded copies).
inline constexpr double kCnnThreshold = -0.3;

// The file name of the CNN detector's weights, installed with the samples' data.
inline constexpr const char* kDetectorModelFile = "mmod_human_face_detector.dat";

// The loaded models, shared read-only by every worker.
class FaceModels {
  public:
    // Loads the landmark model and the CNN face detector once per pair of paths for the whole
    // process; later calls share them. A message when a file cannot be read.
    static std::optional<std::string> Load(const std::string& landmarkModelPath,
                                           const std::string& detectorModelPath,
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

// One per worker thread: the detectors keep scratch state between calls.
class FaceAnalyzer {
  public:
    explicit FaceAnalyzer(std::shared_ptr<const FaceModels> models);
    ~FaceAnalyzer();
    FaceAnalyzer(const FaceAnalyzer&) = delete;
    FaceAnalyzer& operator=(const FaceAnalyzer&) = delete;

    // The faces of an 8-bit grey picture, one box each, best score first. Pictures whose
    // longer side exceeds `detectMaxSide` are searched at that size and the boxes scaled back.
    // Small pictures, and pictures where nothing is found at first, are searched enlarged too,
    // since the HOG detector needs faces of about 80 pixels.
    std::vector<DetectedFace> Detect(const cv::Mat& gray, int detectMaxSide);

    // The 68 landmarks of the face in `box` of an 8-bit grey picture.
    Landmarks Shape(const cv::Mat& gray, const cv::Rect& box) const;

  private:
    std::vector<DetectedFace> Candidates(const cv::Mat& gray, double scale);
    std::vector<DetectedFace> Confirmed(const cv::Mat& gray, std::vector<DetectedFace> candidates);
    // The CNN's best confidence for a face on `box`, kNoFace when it sees none there.
    double CnnScore(const cv::Mat& gray, const cv::Rect& box);

    static constexpr double kNoFace = -100;
    static constexpr double kCnnSearchThreshold = -1.0;

    struct Detector;
    std::shared_ptr<const FaceModels> models_;
    std::unique_ptr<Detector> detector_;
};

}  // namespace quill::service
