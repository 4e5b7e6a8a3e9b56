#include "service/face_worker.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "service/face_choice.h"
#include "service/face_merge.h"
#include "service/image_decode.h"

namespace quill::service {

namespace {

// Smallest face side, in pixels, that gives a merge worth showing.
constexpr int kMinMergeFaceSide = 40;

// A merge first searches a copy of this longer side. The detector finds faces of about 80
// pixels; when the largest face found there is over twice that, every face the coarse search
// missed is less than half its size, and the choice passes over such faces anyway.
constexpr int kCoarseSide = 640;
constexpr int kCoarseEnough = 176;

// Target JPEGs longer than twice this are decoded at a half (or less) of their size.
constexpr int kTargetShrinkFrom = 1920;

cv::Mat ToGray(const cv::Mat& bgr) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    return gray;
}

}  // namespace

struct FaceWorker::ChosenFace {
    Landmarks points;
};

FaceWorker::FaceWorker(std::shared_ptr<const FaceModels> models, const ServiceLimits& limits)
    : limits_(limits), analyzer_(std::move(models)) {}

std::optional<Failure> FaceWorker::Check(std::string_view imageBytes, FaceCheckResult& result) {
    cv::Mat bgr;
    if (auto failure = DecodeImage(imageBytes, limits_, bgr)) {
        return failure;
    }
    result.width = bgr.cols;
    result.height = bgr.rows;
    result.faces.clear();
    const cv::Rect picture(0, 0, bgr.cols, bgr.rows);
    for (const auto& face : analyzer_.Detect(ToGray(bgr), limits_.detectMaxSide)) {
        if (static_cast<int>(result.faces.size()) >= limits_.maxFaces) {
            break;
        }
        const cv::Rect box = face.box & picture;
        if (box.empty()) {
            continue;
        }
        result.faces.push_back({box.x, box.y, box.width, box.height, face.score});
    }
    return std::nullopt;
}

std::optional<Failure> FaceWorker::FindFace(const cv::Mat& bgr, Failure noFace,
                                            ChosenFace& chosen) {
    const cv::Mat gray = ToGray(bgr);
    const int longer = std::max(gray.cols, gray.rows);
    std::vector<DetectedFace> faces;
    if (longer > 2 * kCoarseSide && limits_.detectMaxSide > kCoarseSide) {
        faces = analyzer_.Detect(gray, kCoarseSide);
        int largest = 0;
        for (const auto& face : faces) {
            largest = std::max(largest, std::min(face.box.width, face.box.height));
        }
        if (static_cast<double>(largest) * kCoarseSide / longer < kCoarseEnough) {
            faces.clear();
        }
    }
    if (faces.empty()) {
        faces = analyzer_.Detect(gray, limits_.detectMaxSide);
    }
    const auto index = MostProminentFace(faces, bgr.size());
    if (!index) {
        return noFace;
    }
    const DetectedFace& face = faces[*index];
    if (std::min(face.box.width, face.box.height) < kMinMergeFaceSide) {
        return Failure::FaceTooSmall;
    }
    chosen.points = analyzer_.Shape(gray, face.box);
    return std::nullopt;
}

std::optional<Failure> FaceWorker::Merge(std::string_view templateBytes,
                                         std::string_view targetBytes, std::optional<double> degree,
                                         std::string& jpeg) {
    cv::Mat templ;
    cv::Mat target;
    if (auto failure = DecodeImage(templateBytes, limits_, templ)) {
        return failure;
    }
    // The target's face is shown at most at the template face's size; a large JPEG is read
    // at a fraction of its size, which still leaves well over the detector's own.
    if (auto failure = DecodeImage(targetBytes, limits_, target, kTargetShrinkFrom)) {
        return failure;
    }
    ChosenFace templFace;
    ChosenFace targetFace;
    if (auto failure = FindFace(templ, Failure::TemplateNoFace, templFace)) {
        return failure;
    }
    if (auto failure = FindFace(target, Failure::TargetNoFace, targetFace)) {
        return failure;
    }
    if (auto failure = PlaceFace(templ, templFace.points, target, targetFace.points,
                                 degree.value_or(kDefaultMergeDegree))) {
        return failure;
    }
    jpeg = EncodeJpeg(templ);
    if (jpeg.empty()) {
        return Failure::Internal;
    }
    return std::nullopt;
}

}  // namespace quill::service
