// Who a face looks like: dlib's face recognition network turns a face into 128 numbers, and two
// faces closer than kSamePerson are taken for the same person. Used to judge merged pictures.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "service/face_models.h"

namespace quill::service::testing {

inline constexpr double kSamePerson = 0.6;

using FaceDescriptor = std::array<float, 128>;

class FaceIdentity {
  public:
    // Null with a message when the network's file cannot be read.
    static std::unique_ptr<FaceIdentity> Load(const std::string& networkPath, std::string& error);
    ~FaceIdentity();

    // The descriptor of the face at `points` in an 8-bit BGR picture.
    FaceDescriptor Describe(const cv::Mat& bgr, const cv::Rect& box, const Landmarks& points);

    static double Distance(const FaceDescriptor& a, const FaceDescriptor& b);

  private:
    struct Net;
    explicit FaceIdentity(std::unique_ptr<Net> net);
    std::unique_ptr<Net> net_;
};

// Where the network's file lives: the shared models folder given at configure time.
std::string RecognitionNetworkPath();

}  // namespace quill::service::testing
