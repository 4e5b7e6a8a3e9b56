#include "service/face_models.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include "service/face_cnn.h"

namespace quill::service {

struct FaceModels::Impl {
    dlib::frontal_face_detector detector;
    std::unique_ptr<CnnFaceNetwork> cnn;
    dlib::shape_predictor predictor;
};

struct FaceAnalyzer::Detector {
    dlib::frontal_face_detector detector;
    std::unique_ptr<CnnFaceNetwork> cnn;
};

FaceModels::FaceModels(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FaceModels::~FaceModels() = default;

std::optional<std::string> FaceModels::Load(const std::string& landmarkModelPath,
                                            const std::string& detectorModelPath,
                                            std::shared_ptr<const FaceModels>& models) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<const FaceModels>>
        loaded;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_pair(landmarkModelPath, detectorModelPath);
    if (auto found = loaded.find(key); found != loaded.end()) {
        models = found->second;
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    try {
        impl->detector = dlib::get_frontal_face_detector();
        dlib::deserialize(landmarkModelPath) >> impl->predictor;
    } catch (const std::exception& e) {
        // dlib reports by throwing; here that becomes the service's own kind of failure.
        return "cannot load the landmark model " + landmarkModelPath + ": " + e.what();
    }
    if (impl->predictor.num_parts() != 68) {
        return "the landmark model " + landmarkModelPath + " does not have 68 points";
    }
    std::string error;
    impl->cnn = CnnFaceNetwork::Load(detectorModelPath, error);
    if (!impl->cnn) {
        return error;
    }
    models.reset(new FaceModels(std::move(impl)));
    loaded.emplace(key, models);
    return std::nullopt;
}

FaceAnalyzer::FaceAnalyzer(std::shared_ptr<const FaceModels> models)
    : models_(std::move(models)), detector_(std::make_unique<Detector>()) {
    detector_->detector = models_->impl().detector;
    detector_->cnn = models_->impl().cnn->Clone();
}

FaceAnalyzer::~FaceAnalyzer() = default;

namespace {

// Pictures searched at less than this longer side are searched at twice the size, so that a
// face of 40 pixels is found; at 512 pixels and above the first search finds the faces that
// matter and costs a quarter.
constexpr int kEnlargeBelow = 400;

// The surroundings of a candidate the network looks at: a square this many times the
// candidate's side, scaled so that the candidate is kCnnFaceSide pixels wide. The network's
// window is about 80 pixels; a little more leaves room for a box that sits off the face.
constexpr double kCnnContext = 2.0;
constexpr int kCnnFaceSide = 90;

// Candidates confirmed at most per search, best HOG score first; a crowd beyond this keeps its
// clearest faces.
constexpr std::size_t kMaxCandidates = 16;

double Iou(const cv::Rect& a, const cv::Rect& b) {
    const double both = (a & b).area();
    const double either = a.area() + b.area() - both;
    return either > 0 ? both / either : 0;
}

}  // namespace

std::vector<DetectedFace> FaceAnalyzer::Detect(const cv::Mat& gray, int detectMaxSide) {
    CV_Assert(gray.type() == CV_8UC1);
    const int longer = std::max(gray.cols, gray.rows);
    if (longer <= 0) {
        return {};
    }
    double scale = 1.0;
    if (detectMaxSide > 0 && longer > detectMaxSide) {
        scale = static_cast<double>(detectMaxSide) / longer;
    }
    if (longer * scale < kEnlargeBelow) {
        scale *= 2.0;
    }
    std::vector<DetectedFace> faces = Confirmed(gray, Candidates(gray, scale));
    // Nothing found: try once more at twice the size, within the same bound.
    const double larger = 2.0 * scale;
    if (faces.empty() && (detectMaxSide <= 0 || longer * larger <= detectMaxSide)) {
        faces = Confirmed(gray, Candidates(gray, larger));
    }
    return faces;
}

std::vector<DetectedFace> FaceAnalyzer::Candidates(const cv::Mat& gray, double scale) {
    cv::Mat searched = gray;
    if (scale != 1.0) {
        const cv::Size size(std::max(1, cvRound(gray.cols * scale)),
                            std::max(1, cvRound(gray.rows * scale)));
        cv::resize(gray, searched, size, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
    const double scaleX = static_cast<double>(searched.cols) / gray.cols;
    const double scaleY = static_cast<double>(searched.rows) / gray.rows;
    std::vector<dlib::rect_detection> found;
    detector_->detector(dlib::cv_image<unsigned char>(searched), found, kCandidateThreshold);
    std::vector<DetectedFace> faces;
    faces.reserve(found.size());
    for (const auto& hit : found) {
        const auto& r = hit.rect;
        DetectedFace face;
        face.box = cv::Rect(cv::Point(static_cast<int>(std::lround(r.left() / scaleX)),
                                      static_cast<int>(std::lround(r.top() / scaleY))),
                            cv::Point(static_cast<int>(std::lround((r.right() + 1) / scaleX)),
                                      static_cast<int>(std::lround((r.bottom() + 1) / scaleY))));
        face.score = hit.detection_confidence;
        faces.push_back(face);
    }
    std::stable_sort(faces.begin(), faces.end(), [](const DetectedFace& a, const DetectedFace& b) {
        return a.score > b.score;
    });
    if (faces.size() > kMaxCandidates) {
        faces.resize(kMaxCandidates);
    }
    return faces;
}

double FaceAnalyzer::CnnScore(const cv::Mat& gray, const cv::Rect& box) {
    // The square around the candidate, with what lies past the picture's edges grey, scaled so
    // that the candidate is kCnnFaceSide wide.
    const int side = std::max(box.width, box.height);
    const int reach = cvRound(side * kCnnContext);
    const cv::Rect around(box.x + box.width / 2 - reach / 2, box.y + box.height / 2 - reach / 2,
                          reach, reach);
    const cv::Rect inside = around & cv::Rect(0, 0, gray.cols, gray.rows);
    if (inside.empty()) {
        return kNoFace;
    }
    // Scaled first and padded after, so that a face filling a large picture costs no more
    // than a small one.
    const int crop = cvRound(kCnnContext * kCnnFaceSide);
    const double scale = static_cast<double>(crop) / reach;
    cv::Mat part;
    cv::resize(gray(inside), part,
               cv::Size(std::max(1, cvRound(inside.width * scale)),
                        std::max(1, cvRound(inside.height * scale))),
               0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    const int top = cvRound((inside.y - around.y) * scale);
    const int left = cvRound((inside.x - around.x) * scale);
    cv::Mat patch;
    cv::copyMakeBorder(part, patch, top, std::max(0, crop - top - part.rows), left,
                       std::max(0, crop - left - part.cols), cv::BORDER_CONSTANT, cv::Scalar(128));
    const cv::Rect expected(cvRound((box.x - around.x) * scale), cvRound((box.y - around.y) * scale),
                            cvRound(box.width * scale), cvRound(box.height * scale));
    double best = kNoFace;
    for (const CnnHit& hit : detector_->cnn->Find(patch, kCnnSearchThreshold)) {
        if (Iou(hit.box, expected) >= 0.3) {
            best = std::max(best, hit.confidence);
        }
    }
    return best;
}

std::vector<DetectedFace> FaceAnalyzer::Confirmed(const cv::Mat& gray,
                                                  std::vector<DetectedFace> candidates) {
    std::vector<DetectedFace> faces;
    for (DetectedFace& candidate : candidates) {
        // One box per face: a candidate on a face already confirmed adds nothing.
        const cv::Point middle(candidate.box.x + candidate.box.width / 2,
                               candidate.box.y + candidate.box.height / 2);
        const bool known = std::any_of(faces.begin(), faces.end(), [&](const DetectedFace& f) {
            return f.box.contains(middle) || Iou(f.box, candidate.box) > 0.3;
        });
        if (known) {
            continue;
        }
        const double cnn = CnnScore(gray, candidate.box);
        if (cnn < kCnnThreshold) {
            continue;
        }
        candidate.score = cnn;
        faces.push_back(candidate);
    }
    std::stable_sort(faces.begin(), faces.end(), [](const DetectedFace& a, const DetectedFace& b) {
        return a.score > b.score;
    });
    return faces;
}

Landmarks FaceAnalyzer::Shape(const cv::Mat& gray, const cv::Rect& box) const {
    CV_Assert(gray.type() == CV_8UC1);
    const dlib::rectangle rect(box.x, box.y, box.x + box.width - 1, box.y + box.height - 1);
    const dlib::full_object_detection shape =
        models_->impl().predictor(dlib::cv_image<unsigned char>(gray), rect);
    Landmarks points;
    for (unsigned long i = 0; i < shape.num_parts() && i < points.size(); ++i) {
        points[i] = cv::Point2f(static_cast<float>(shape.part(i).x()),
                                static_cast<float>(shape.part(i).y()));
    }
    return points;
}

}  // namespace quill::service
