/*
 * Builds the face service's endpoint addresses from one host text. Compilation fails unless
 * QUILL_FACE_SERVICE_HOST is defined, and the sample addresses append QUILL_TEMPLATE_SAMPLE_PATH
 * and QUILL_TARGET_SAMPLE_PATH.
 */
#include "app/app_state.h"

#include <string_view>

#ifndef QUILL_FACE_SERVICE_HOST
#error "QUILL_FACE_SERVICE_HOST must name the face service's scheme, host and port"
#endif

namespace quill {

ServiceAddresses ServiceAddresses::ForHost(const std::string& host) {
    // A host written with a trailing slash must not give "//aidemo".
    std::string base = host;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    ServiceAddresses addresses;
    addresses.host = base;
    addresses.faceCheck = base + "/aidemo";
    addresses.merge = base + "/aidemo?type=merge&apiType=face";
    addresses.templateSample = base + QUILL_TEMPLATE_SAMPLE_PATH;
    addresses.targetSample = base + QUILL_TARGET_SAMPLE_PATH;
    return addresses;
}

ServiceAddresses ServiceAddresses::Default() {
    return ForHost(QUILL_FACE_SERVICE_HOST);
}

}  // namespace quill
