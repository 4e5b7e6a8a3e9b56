// The work behind the two endpoints, from image file bytes to the reply's content. One worker is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/face_models.h"
#include "service/replies.h"
#include "service/service_limits.h"

namespace quill::service {

struct FaceCheckResult {
    int width = 0;
    int height = 0;
    std::vector<FaceBox> faces;  // best first, at most the limit's count, clipped to the picture
    std::optional<std::size_t> chosen;  // the face a merge takes unless told otherwise
};

// The faces a sender picked, each by a rectangle in its picture's pixels; absent for the
// service's own choice.
struct FacePicks {
    std::optional<cv::Rect2d> templ;
    std::optional<cv::Rect2d> target;
};

class FaceWorker {
  public:
    FaceWorker(std::shared_ptr<const FaceModels> models, const ServiceLimits& limits);

    // Both catch what OpenCV, dlib and the allocator throw, as an internal failure.

    // Decodes the image and finds its faces. No face is a result, not a failure.
    std::optional<Failure> Check(std::string_view imageBytes, FaceCheckResult& result);

    // The target's face on the template photograph, as a JPEG file of the template's size.
    // `degree` runs from 0 (the template unchanged) to 100 (the target's face in full); without
    // it the merge's own default applies.
    // A picked face is the detected face that best overlaps its rectangle; a rectangle that
    // holds no face refuses the merge.
    std::optional<Failure> Merge(std::string_view templateBytes, std::string_view targetBytes,
                                 std::optional<double> degree, std::string& jpeg,
                                 const FacePicks& picks = {});

  private:
    std::optional<Failure> CheckSteps(std::string_view imageBytes, FaceCheckResult& result);
    std::optional<Failure> MergeSteps(std::string_view templateBytes, std::string_view targetBytes,
                                      std::optional<double> degree, std::string& jpeg,
                                      const FacePicks& picks);
    struct ChosenFace;
    // `pick` is in the pixels of `bgr`.
    std::optional<Failure> FindFace(const cv::Mat& bgr, Failure noFace, ChosenFace& chosen,
                                    const std::optional<cv::Rect2d>& pick = std::nullopt,
                                    Failure noPickedFace = Failure::NoFace);

    ServiceLimits limits_;
    FaceAnalyzer analyzer_;
};

}  // namespace quill::service
