#include "service/face_worker.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include <dlib/error.h>

#include <opencv2/imgproc.hpp>

#include "service/face_choice.h"
#include "service/face_merge.h"
#include "service/face_pick.h"
#include "service/image_decode.h"
#include "service/image_probe.h"

namespace quill::service {

namespace {

// A face the merge uses must reach this detector confidence: fainter faces are found, but
// their landmarks wander.
constexpr double kMinMergeConfidence = 0.5;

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

// OpenCV, dlib and the allocator report their failures by throwing. Each is a failure of the
// service, not of the request: logged, and answered as an internal error.
namespace {

template <typename Steps>
std::optional<Failure> Guarded(const char* action, Steps&& steps) {
    try {
        return steps();
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "quillmere-service: %s: OpenCV: %s\n", action, e.what());
    } catch (const dlib::error& e) {
        std::fprintf(stderr, "quillmere-service: %s: dlib: %s\n", action, e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "quillmere-service: %s: out of memory\n", action);
    }
    return Failure::Internal;
}

}  // namespace

std::optional<Failure> FaceWorker::Check(std::string_view imageBytes, FaceCheckResult& result) {
    return Guarded("face check", [&] { return CheckSteps(imageBytes, result); });
}

std::optional<Failure> FaceWorker::Merge(std::string_view templateBytes,
                                         std::string_view targetBytes, std::optional<double> degree,
                                         std::string& jpeg, const FacePicks& picks) {
    return Guarded("merge",
                   [&] { return MergeSteps(templateBytes, targetBytes, degree, jpeg, picks); });
}

std::optional<Failure> FaceWorker::CheckSteps(std::string_view imageBytes,
                                              FaceCheckResult& result) {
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
    // Told beside the faces, so that a client can show which one a merge takes.
    std::vector<DetectedFace> kept;
    for (const FaceBox& face : result.faces) {
        kept.push_back({cv::Rect(face.left, face.top, face.width, face.height), face.score});
    }
    result.chosen = MostProminentFace(kept, bgr.size());
    return std::nullopt;
}

std::optional<Failure> FaceWorker::FindFace(const cv::Mat& bgr, Failure noFace,
                                            ChosenFace& chosen,
                                            const std::optional<cv::Rect2d>& pick,
                                            Failure noPickedFace) {
    const cv::Mat gray = ToGray(bgr);
    const int longer = std::max(gray.cols, gray.rows);
    std::vector<DetectedFace> faces;
    // A picked face may be one of the small ones the coarse search passes over; the full search
    // is the one the face check made, whose boxes the sender picked from.
    if (!pick && longer > 2 * kCoarseSide && limits_.detectMaxSide > kCoarseSide) {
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
    if (faces.empty()) {
        return noFace;
    }
    const auto index = pick ? FaceAtRect(faces, *pick, bgr.size()) : MostProminentFace(faces, bgr.size());
    if (!index) {
        return pick ? noPickedFace : noFace;
    }
    const DetectedFace& face = faces[*index];
    if (std::min(face.box.width, face.box.height) < kMinMergeFaceSide) {
        return Failure::FaceTooSmall;
    }
    if (face.score < kMinMergeConfidence) {
        return Failure::FaceTooFaint;
    }
    chosen.points = analyzer_.Shape(gray, face.box);
    return std::nullopt;
}

std::optional<Failure> FaceWorker::MergeSteps(std::string_view templateBytes,
                                              std::string_view targetBytes,
                                              std::optional<double> degree, std::string& jpeg,
                                              const FacePicks& picks) {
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
    if (auto failure = FindFace(templ, Failure::TemplateNoFace, templFace, picks.templ,
                                Failure::TemplateRectNoFace)) {
        return failure;
    }
    std::optional<cv::Rect2d> targetPick = picks.target;
    if (targetPick) {
        // The rectangle is in the file's pixels; the target may have been read at a fraction.
        const ImageProbe probe = ProbeImage(targetBytes);
        const double fileLonger = std::max(probe.width, probe.height);
        if (fileLonger > 0) {
            const double scale = std::max(target.cols, target.rows) / fileLonger;
            targetPick = cv::Rect2d(targetPick->x * scale, targetPick->y * scale,
                                    targetPick->width * scale, targetPick->height * scale);
        }
    }
    if (auto failure = FindFace(target, Failure::TargetNoFace, targetFace, targetPick,
                                Failure::TargetRectNoFace)) {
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
