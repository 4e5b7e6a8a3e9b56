// Every parser of the service's requests on the same input, with the invariants that tie them
// together checked as it goes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/image_probe.h"
#include "service/json_scan.h"
#include "service/request_parsing.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// True when `view` lies inside `owner`.
bool Inside(std::string_view view, const std::string& owner) {
    return view.empty() || (view.data() >= owner.data() &&
                            view.data() + view.size() <= owner.data() + owner.size());
}

class Ignore : public quill::service::JsonHandler {
  public:
    void Key(std::string_view) override {}
    void String(std::string_view) override {}
    void OtherScalar(std::string_view) override {}
    void Open(bool) override {}
    void Close() override {}
};

// Accepts like a full JSON parser, building nothing.
class Acceptor : public nlohmann::json_sax<nlohmann::json> {
  public:
    int errorId = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        errorId = error.id;
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quill::service;
    using namespace quill;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string faceCheckBody(input);
    FaceCheckRequest faceCheck;
    if (!ParseFaceCheck(faceCheckBody, faceCheck)) {
        Check(Inside(faceCheck.image.text, faceCheckBody));
    }

    std::string mergeBody(input);
    MergeRequest merge;
    if (!ParseMerge(mergeBody, merge)) {
        Check(Inside(merge.templateImage.text, mergeBody));
        Check(Inside(merge.targetImage.text, mergeBody));
    }

    // The strict reading accepts what a full JSON parser accepts, and nothing else; numbers
    // too large for a double are the one leniency. That parser takes a zero byte for the end of
    // the text, which the reading does not.
    Ignore ignore;
    const JsonScanResult strict = ScanJson(input, JsonReading::Strict, 32, ignore);
    if (strict != JsonScanResult::TooDeep && input.find('\0') == std::string_view::npos) {
        Acceptor acceptor;
        const bool parsed = nlohmann::json::sax_parse(input.begin(), input.end(), &acceptor);
        constexpr int kNumberOverflow = 406;
        Check(parsed == (strict == JsonScanResult::Ok) || acceptor.errorId == kNumberOverflow);
    }

    const auto lenient = Base64Decode(input, Base64Tail::Lenient);
    if (const auto decoded = Base64Decode(input, Base64Tail::Strict)) {
        Check(decoded->size() <= Base64DecodedSizeBound(input));
        // Canonical Base64 only: encoding gives the same text back, padding aside.
        const std::string again = Base64Encode(*decoded);
        Check(again.compare(0, input.size(), input) == 0);
        Check(again.size() - input.size() <= 2);
        // The lenient rule takes every canonical text, to the same bytes.
        Check(lenient == decoded);
    }
    if (lenient) {
        Check(lenient->size() <= Base64DecodedSizeBound(input));
    }

    for (const PercentPlus plus : {PercentPlus::Space, PercentPlus::Itself}) {
        if (const auto plain = PercentDecode(input, plus)) {
            Check(plain->size() <= input.size());
        }
    }

    if (const auto payload = DataUrlPayload(input)) {
        Check(payload->size() < input.size());
    }

    const ImageProbe probe = ProbeImage(input);
    if (probe.wellFormed) {
        Check(probe.format != ImageFormat::Unknown && probe.width > 0 && probe.height > 0);
    }
    return 0;
}
