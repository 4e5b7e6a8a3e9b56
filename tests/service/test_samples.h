// Sample photographs, the models and the service's configuration, shared by the service's tests.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/face_models.h"
#include "service/face_service.h"

namespace quill::service::testing {

inline std::string Sample(const std::string& name) {
    std::ifstream in(std::string(QUILL_SAMPLES_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline const char* const kFacePhotos[] = {"astronaut.png", "grace_hopper.png"};
inline const char* const kNoFacePhotos[] = {"coffee.png", "chelsea.png", "rocket.jpg"};

// The compiled-in defaults with any free port, the photographs of the source tree and the test
// certificate made when the build was configured.
inline ServiceConfig TestServiceConfig() {
    ServiceConfig config = ServiceConfig::Defaults();
    config.port = 0;
    config.assetsDir = QUILL_SAMPLES_DIR;
    config.certPath = QUILL_TEST_SERVICE_CERT;
    config.keyPath = QUILL_TEST_SERVICE_KEY;
    return config;
}

inline std::shared_ptr<const FaceModels> Models() {
    std::shared_ptr<const FaceModels> models;
    const auto error = FaceModels::Load(ServiceConfig::Defaults().modelPath,
                                        DetectorModelPath(TestServiceConfig()), models);
    EXPECT_FALSE(error) << *error;
    return models;
}

}  // namespace quill::service::testing
