// Turns image file bytes into pixels, refusing anything outside the limits before decoding.
#pragma once

#include <optional>
#include <string_view>

#include <opencv2/core.hpp>

#include "service/replies.h"
#include "service/service_limits.h"

namespace quill::service {

// Decodes JPEG, PNG or BMP bytes into an 8-bit BGR picture. A JPEG whose longer side is at
// least `shrinkFrom` pixels is decoded at a half, quarter or eighth of its size, as long as
// that leaves it `shrinkFrom` pixels or more; the decoder does that at a fraction of the cost.
// A JPEG comes out turned upright by its EXIF orientation, as the window shows it.
std::optional<Failure> DecodeImage(std::string_view bytes, const ServiceLimits& limits,
                                   cv::Mat& bgr, int shrinkFrom = 0);

// Encodes a BGR picture as a JPEG file, upright and with no orientation tag; empty on failure.
std::string EncodeJpeg(const cv::Mat& bgr, int quality = 92);

}  // namespace quill::service
