// dlib's frontal face detector, serialized at build time by tools/embed_face_detector.cpp.
#pragma once

#include <cstddef>

namespace quill::service {

extern const unsigned char kFrontalFaceDetector[];
extern const std::size_t kFrontalFaceDetectorSize;

}  // namespace quill::service
