/*
 * Loads a dlib face detector from bytes built into the program and a 68-point landmark model from
 * a file. Load keeps them in a process-wide cache keyed by the landmark path and guarded by a
 * mutex. Each FaceAnalyzer copies the detector for itself and shares the predictor through
 * models_. Detect chooses a scale and runs DetectAt, trying once more at double size if nothing is
 * found. DetectAt resizes the picture, runs the detector, maps the boxes back and orders them by
 * score; Shape runs the predictor on one box.
 */
#include "service/face_models.h"

#include <algorithm>
#include <istream>
#include <map>
#include <mutex>
#include <streambuf>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include "service/embedded_face_detector.h"
#include "service/landmark_model.h"

namespace quill::service {

struct FaceModels::Impl {
    dlib::frontal_face_detector detector;
    LandmarkModel predictor;
};

namespace {

// A read-only stream over bytes that stay where they are.
struct ByteStreamBuffer : std::streambuf {
    // The get area spans the bytes and no put area is set, so the stream only reads; the
    // const_cast exists only because setg takes char*.
    ByteStreamBuffer(const unsigned char* data, std::size_t size) {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }
};

// dlib::deserialize throws on bad bytes; Load catches that.
dlib::frontal_face_detector EmbeddedDetector() {
    ByteStreamBuffer buffer(kFrontalFaceDetector, kFrontalFaceDetectorSize);
    std::istream in(&buffer);
    dlib::frontal_face_detector detector;
    dlib::deserialize(detector, in);
    return detector;
}

}  // namespace

struct FaceAnalyzer::Detector {
    dlib::frontal_face_detector detector;
};

FaceModels::FaceModels(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FaceModels::~FaceModels() = default;

std::optional<std::string> FaceModels::Load(const std::string& landmarkModelPath,
                                            std::shared_ptr<const FaceModels>& models) {
    // The lock is held for the whole load, so concurrent calls with the same path load it once. A
    // failed load is not stored, so the next call tries again.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const FaceModels>> loaded;
    const std::lock_guard<std::mutex> lock(mutex);
    if (auto found = loaded.find(landmarkModelPath); found != loaded.end()) {
        models = found->second;
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    if (auto problem = LandmarkModel::Read(landmarkModelPath, impl->predictor)) {
        return problem;
    }
    try {
        impl->detector = EmbeddedDetector();
    } catch (const std::exception& e) {
        // dlib reports by throwing; here that becomes the service's own kind of failure.
        return std::string("cannot load the face detector: ") + e.what();
    }
    // The check runs after both loads, and on failure nothing is cached.
    if (impl->predictor.NumParts() != 68) {
        return "the landmark model " + landmarkModelPath + " does not have 68 points";
    }
    // Uses new because the constructor is private and make_shared cannot reach it.
    models.reset(new FaceModels(std::move(impl)));
    loaded.emplace(landmarkModelPath, models);
    return std::nullopt;
}

FaceAnalyzer::FaceAnalyzer(std::shared_ptr<const FaceModels> models)
    : models_(std::move(models)), detector_(std::make_unique<Detector>()) {
    // Copies the detector, so analyzers on different threads each call their own.
    detector_->detector = models_->impl().detector;
}

FaceAnalyzer::~FaceAnalyzer() = default;

namespace {

// Pictures searched at less than this longer side are searched at twice the size, so that a
// face of 40 pixels is found; at 512 pixels and above the first search finds the faces that
// matter and costs a quarter.
constexpr int kEnlargeBelow = 400;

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
    std::vector<DetectedFace> faces = DetectAt(gray, scale);
    // Nothing found: try once more at twice the size, within the same bound.
    const double larger = 2.0 * scale;
    if (faces.empty() && (detectMaxSide <= 0 || longer * larger <= detectMaxSide)) {
        faces = DetectAt(gray, larger);
    }
    return faces;
}

std::vector<DetectedFace> FaceAnalyzer::DetectAt(const cv::Mat& gray, double scale) {
    cv::Mat searched = gray;
    if (scale != 1.0) {
        const cv::Size size(std::max(1, cvRound(gray.cols * scale)),
                            std::max(1, cvRound(gray.rows * scale)));
        cv::resize(gray, searched, size, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
    // Uses the actual factors after rounding, per axis, so the boxes map back exactly.
    const double scaleX = static_cast<double>(searched.cols) / gray.cols;
    const double scaleY = static_cast<double>(searched.rows) / gray.rows;
    std::vector<dlib::rect_detection> found;
    detector_->detector(dlib::cv_image<unsigned char>(searched), found, kMinFaceConfidence);
    std::vector<DetectedFace> faces;
    faces.reserve(found.size());
    for (const auto& hit : found) {
        // Drops any hit below kMinFaceConfidence, whatever the detector returns.
        if (hit.detection_confidence < kMinFaceConfidence) {
            continue;
        }
        const auto& r = hit.rect;
        DetectedFace face;
        // dlib's coordinates are longs, far inside double's exact range.
        auto back = [](long at, double factor) {
            return static_cast<int>(std::lround(static_cast<double>(at) / factor));
        };
        // dlib's right and bottom are inclusive, so adding 1 gives cv::Rect's exclusive corner.
        face.box = cv::Rect(cv::Point(back(r.left(), scaleX), back(r.top(), scaleY)),
                            cv::Point(back(r.right() + 1, scaleX), back(r.bottom() + 1, scaleY)));
        face.score = hit.detection_confidence;
        faces.push_back(face);
    }
    // Stable, so hits with equal scores keep the detector's order.
    std::stable_sort(faces.begin(), faces.end(), [](const DetectedFace& a, const DetectedFace& b) {
        return a.score > b.score;
    });
    return faces;
}

Landmarks FaceAnalyzer::Shape(const cv::Mat& gray, const cv::Rect& box) const {
    CV_Assert(gray.type() == CV_8UC1);
    // Turns the exclusive width and height into dlib's inclusive corners.
    const dlib::rectangle rect(box.x, box.y, box.x + box.width - 1, box.y + box.height - 1);
    const dlib::full_object_detection shape =
        models_->impl().predictor(dlib::cv_image<unsigned char>(gray), rect);
    Landmarks points;
    // Copies at most 68 parts; Load only accepts a 68-part model, so all 68 are filled.
    for (unsigned long i = 0; i < shape.num_parts() && i < points.size(); ++i) {
        points[i] = cv::Point2f(static_cast<float>(shape.part(i).x()),
                                static_cast<float>(shape.part(i).y()));
    }
    return points;
}

}  // namespace quill::service
