// Parsing of what the client sends: the face check's form body with its data URL, and the merge's
// JSON body. Pure functions over bytes, so they can be fuzzed on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/replies.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/percent.h"

namespace quill::service {

// The Base64 payload of a "data:<type>;base64,<payload>" address. Any media type is accepted,
// since senders label every picture image/png whatever it holds.
std::optional<std::string_view> DataUrlPayload(std::string_view dataUrl);

// Where the bytes of one image come from. The request parsers decode the body in place and
// `text` views the result inside it: the body must stay where it is, unchanged, while the request
// is in use.
struct ImageSource {
    enum class Kind { Base64, Url };
    Kind kind = Kind::Base64;
    std::string_view text;  // the Base64 payload or the address
};

struct FaceCheckRequest {
    ImageSource image;
};

// The form body of a face check: an `image` data URL (or bare Base64) or an `image_url`.
std::optional<Failure> ParseFaceCheck(std::string& body, FaceCheckRequest& request);

// Where in a picture the sender wants the face taken from, in the picture's pixels.
struct FaceRect {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
};

struct MergeRequest {
    ImageSource templateImage;
    ImageSource targetImage;
    // The face to use in each picture, when the sender picked one; absent for the service's own
    // choice.
    std::optional<FaceRect> templateFaceRect;
    std::optional<FaceRect> targetFaceRect;
    // How much of the target's face goes in, from 0 to 100; absent for the service's choice.
    std::optional<double> mergeDegree;
};

// The JSON body of a merge. Senders put Base64 texts and addresses between the quotes as they
// are, so a body that is not strict JSON is read once more with every byte inside the quotes
// taken as itself; and an address whose text strict JSON would change by its escapes is taken as
// written.
std::optional<Failure> ParseMerge(std::string& body, MergeRequest& request);

}  // namespace quill::service
