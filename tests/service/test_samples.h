// Sample photographs, the models and the service's configuration, shared by the service's tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "service/face_models.h"
#include "service/face_service.h"

namespace quill::service::testing {

inline std::string Sample(const std::string& name) {
    std::ifstream in(std::string(QUILL_SAMPLES_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `png` with one more chunk just after its header chunk, its checksum right.
inline std::string PngWithChunk(std::string png, std::string_view type, std::string_view data) {
    const auto big = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    const std::string body = std::string(type) + std::string(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : body) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    png.insert(8 + 25, big(static_cast<std::uint32_t>(data.size())) + body + big(~crc));
    return png;
}

// `png` made exactly `size` bytes long by a private chunk that decoders skip.
inline std::string PngOfSize(const std::string& png, std::size_t size) {
    return PngWithChunk(png, "quIl", std::string(size - png.size() - 12, 'q'));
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
    const auto error = FaceModels::Load(ServiceConfig::Defaults().modelPath, models);
    EXPECT_FALSE(error) << *error;
    return models;
}

}  // namespace quill::service::testing
