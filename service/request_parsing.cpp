/*
 * Reads the two request bodies into views over the body string itself: the face check's
 * form-encoded fields and the merge's JSON object. The face check splits on '&', matches names
 * without allocating and decodes only the chosen value in place. The merge streams the JSON
 * through MergeFields, which records where each wanted member lies; TakeMerge then checks them in
 * a fixed order and unescapes in place. Every resulting view points into `body`, so `body` must
 * stay alive and unmodified while the request is used.
 */
#include "service/request_parsing.h"

#include <charconv>
#include <cmath>

#include "service/json_scan.h"

namespace quill::service {

// Matches "data:" and ";base64" without regard to case: "data:image/png;base64,AAAA" has the
// header "image/png;base64" and yields "AAAA". A data URL without ";base64" right before the comma
// is refused.
std::optional<std::string_view> DataUrlPayload(std::string_view dataUrl) {
    if (!StartsWithNoCase(dataUrl, "data:")) {
        return std::nullopt;
    }
    const std::size_t comma = dataUrl.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view header = dataUrl.substr(5, comma - 5);
    constexpr std::string_view marker = ";base64";
    if (header.size() < marker.size() ||
        !EqualsNoCase(header.substr(header.size() - marker.size()), marker)) {
        return std::nullopt;
    }
    return dataUrl.substr(comma + 1);
}

namespace {

// Whether a form name, still percent-encoded, decodes to `word`; nothing is allocated, since a
// hostile name can be megabytes long.
bool FormNameIs(std::string_view encoded, std::string_view word) {
    // `at` counts the decoded characters matched so far; "image%5Furl" decodes its escape to '_'
    // and so matches "image_url".
    std::size_t at = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // A '%' needs two characters after it; ParseFaceCheck has already checked they are hex
            // digits before this is called.
            if (i + 2 >= encoded.size()) {
                return false;
            }
            c = static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
            i += 2;
        }
        if (at >= word.size() || word[at] != c) {
            return false;
        }
        ++at;
    }
    return at == word.size();
}

// Each step jumps past the two hex digits, so in "%25%41" the second '%' is found at index 3, not
// as a digit of the first escape.
bool EscapesAreWellFormed(std::string_view encoded) {
    for (std::size_t i = encoded.find('%'); i != std::string_view::npos;
         i = encoded.find('%', i + 3)) {
        if (i + 2 >= encoded.size() || HexValue(encoded[i + 1]) < 0 ||
            HexValue(encoded[i + 2]) < 0) {
            return false;
        }
    }
    return true;
}

// Decodes the part of `body` that `text` views, over itself, and views the result.
bool PercentDecodeView(std::string& body, std::string_view& text) {
    // Rebuilt from `body` because the view is const; decoding only ever shrinks the text, so it
    // stays inside its own field.
    char* start = body.data() + (text.data() - body.data());
    const auto size = PercentDecodeInPlace(start, text.size(), PercentPlus::Space);
    if (!size) {
        return false;
    }
    text = std::string_view(start, *size);
    return true;
}

}  // namespace

std::optional<Failure> ParseFaceCheck(std::string& body, FaceCheckRequest& request) {
    // The last field of each name wins; a malformed escape anywhere refuses the body.
    std::optional<std::string_view> image;
    std::optional<std::string_view> imageUrl;
    const std::string_view all(body);
    std::size_t start = 0;
    // `<=` lets a body ending in '&' yield one last empty field, which is skipped; an empty body
    // yields just one empty field and then MissingImage.
    while (start <= all.size()) {
        std::size_t end = all.find('&', start);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        const std::string_view field = all.substr(start, end - start);
        start = end + 1;
        if (field.empty()) {
            continue;
        }
        // Checked on the whole field, name and value, before FormNameIs reads escapes, so a bad
        // escape refuses the body even in a field that is not used.
        if (!EscapesAreWellFormed(field)) {
            return Failure::BadRequest;
        }
        const std::size_t equals = field.find('=');
        const std::string_view name = field.substr(0, equals);
        // A field without '=' has an empty value, viewed at the field's end so that it still
        // points into `body`.
        const std::string_view value = equals == std::string_view::npos ? field.substr(field.size())
                                                                        : field.substr(equals + 1);
        if (FormNameIs(name, "image")) {
            image = value;
        } else if (FormNameIs(name, "image_url")) {
            imageUrl = value;
        }
    }
    // `image` is taken over `image_url` whichever comes first, and decoding waits until here so
    // that only the chosen value is decoded.
    if (image) {
        std::string_view text = *image;
        PercentDecodeView(body, text);
        if (StartsWithNoCase(text, "data:")) {
            const auto payload = DataUrlPayload(text);
            if (!payload) {
                return Failure::BadRequest;
            }
            text = *payload;
        }
        request.image = {ImageSource::Kind::Base64, text};
        return std::nullopt;
    }
    if (imageUrl) {
        std::string_view text = *imageUrl;
        PercentDecodeView(body, text);
        request.image = {ImageSource::Kind::Url, text};
        return std::nullopt;
    }
    return Failure::MissingImage;
}

namespace {

// Deeper nesting than this is no merge request.
constexpr std::size_t kMaxJsonDepth = 32;

// A name or type is compared after its escapes are decoded; a raw text longer than this cannot
// spell any of the words looked for.
constexpr std::size_t kMaxWordRaw = 96;

// Face rectangles beyond this many pixels from the origin lie outside any picture we decode.
constexpr double kMaxFaceRectPixels = 1e6;

// What one of image_template or image_target held: `seen` once the member appeared, `notObject` if
// it was no object, `badField` if image or image_type held something other than a string.
struct ImageFields {
    bool seen = false;
    bool notObject = false;
    bool badField = false;
    std::optional<std::string_view> image;  // raw text between the quotes
    std::optional<std::string_view> imageType;
    // face_rect: its four numbers as they come, and whether anything in it was not one of them.
    bool hasFaceRect = false;
    bool badFaceRect = false;
    std::optional<double> rectLeft;
    std::optional<double> rectTop;
    std::optional<double> rectWidth;
    std::optional<double> rectHeight;
};

// Only a full match counts: "12px" leaves characters over and is refused, as are the JSON
// literals.
std::optional<double> JsonNumber(std::string_view raw) {
    if (raw == "true" || raw == "false" || raw == "null") {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (error != std::errc() || end != raw.data() + raw.size()) {
        return std::nullopt;
    }
    return value;
}

// Keeps where the members a merge needs lie in the body; nothing is copied.
class MergeFields : public JsonHandler {
  public:
    explicit MergeFields(JsonReading reading) : reading_(reading) {}

    ImageFields templateImage;
    ImageFields targetImage;
    std::optional<double> mergeDegree;
    bool badMergeDegree = false;
    bool rootIsObject = false;

    // The text of a name or short value as the reading gives it.
    std::string Word(std::string_view raw) const {
        // A longer raw text yields no word, so it matches none of the names compared against, and
        // nothing megabytes long is unescaped.
        if (raw.size() > kMaxWordRaw) {
            return {};
        }
        // In the Literal reading escapes are left as written, so a name spelt with escapes matches
        // nothing there.
        return reading_ == JsonReading::Strict ? UnescapeJson(raw) : std::string(raw);
    }

    // depth_ counts open containers: root members are keyed at 1, members of an image object at 2
    // and members of face_rect at 3.
    void Key(std::string_view raw) override {
        if (depth_ == 1) {
            topKey_ = Word(raw);
        } else if (depth_ == 2) {
            innerKey_ = Word(raw);
        } else if (depth_ == 3) {
            rectKey_ = Word(raw);
        }
    }
    void String(std::string_view raw) override { Scalar(&raw, raw); }
    void OtherScalar(std::string_view raw) override { Scalar(nullptr, raw); }

    // Each branch runs before depth_ is raised, so depth_ here is the depth of the member whose
    // value this container is.
    void Open(bool isObject) override {
        if (depth_ == 0) {
            rootIsObject = isObject;
        } else if (AtMergeDegree()) {
            mergeDegree.reset();
            badMergeDegree = true;
        } else if (depth_ == 1 && rootIsObject) {
            if (ImageFields* fields = TopImage()) {
                // A repeated member replaces the earlier one.
                *fields = ImageFields();
                fields->seen = true;
                fields->notObject = !isObject;
                imageIsObject_ = isObject;
            }
        } else if (depth_ == 2 && InImageObject()) {
            if (innerKey_ == "face_rect") {
                // A repeated face_rect replaces the earlier one.
                ImageFields& fields = *TopImage();
                fields.hasFaceRect = true;
                fields.badFaceRect = !isObject;
                fields.rectLeft = fields.rectTop = fields.rectWidth = fields.rectHeight =
                    std::nullopt;
                inFaceRect_ = isObject;
            } else {
                // A container under image or image_type marks the field bad; containers under
                // other names are ignored.
                MarkBadField();
            }
        } else if (depth_ == 3 && inFaceRect_) {
            // Nesting inside face_rect, such as "left":[1], makes the rectangle bad.
            TopImage()->badFaceRect = true;
        }
        ++depth_;
    }
    // Leaving an image object or face_rect ends the state that only holds inside it, so a later
    // member at that depth is not read as belonging to it.
    void Close() override {
        --depth_;
        if (depth_ == 1) {
            imageIsObject_ = false;
        } else if (depth_ == 2) {
            inFaceRect_ = false;
        }
    }

  private:
    ImageFields* TopImage() {
        if (topKey_ == "image_template") {
            return &templateImage;
        }
        if (topKey_ == "image_target") {
            return &targetImage;
        }
        return nullptr;
    }

    bool AtMergeDegree() const { return depth_ == 1 && rootIsObject && topKey_ == "merge_degree"; }

    // merge_degree takes a number; null is the same as leaving the member out.
    void TakeMergeDegree(const std::string_view* text, std::string_view raw) {
        // Each merge_degree replaces the previous one: a string is bad, null clears it, and "50"
        // gives 50.
        mergeDegree.reset();
        badMergeDegree = false;
        if (text != nullptr) {
            badMergeDegree = true;
        } else if (raw != "null") {
            double value = 0;
            const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
            // from_chars would also parse "nan" or "inf", if the scanner lets such a token
            // through; TakeMerge's range check then refuses NaN.
            badMergeDegree = raw == "true" || raw == "false" || error != std::errc() ||
                             end != raw.data() + raw.size();
            if (!badMergeDegree) {
                mergeDegree = value;
            }
        }
    }

    void TakeRectMember(const std::string_view* text, std::string_view raw) {
        ImageFields& fields = *TopImage();
        // Members other than the four are skipped.
        std::optional<double>* member = rectKey_ == "left"     ? &fields.rectLeft
                                        : rectKey_ == "top"    ? &fields.rectTop
                                        : rectKey_ == "width"  ? &fields.rectWidth
                                        : rectKey_ == "height" ? &fields.rectHeight
                                                               : nullptr;
        if (member == nullptr) {
            return;
        }
        *member = text != nullptr ? std::nullopt : JsonNumber(raw);
        if (!*member) {
            fields.badFaceRect = true;
        }
    }

    // Only while inside an object that is the current value of image_template or image_target.
    bool InImageObject() { return rootIsObject && imageIsObject_ && TopImage() != nullptr; }

    void MarkBadField() {
        if (innerKey_ == "image" || innerKey_ == "image_type") {
            TopImage()->badField = true;
        }
    }

    // A value that is not a container, at the current position.
    void Scalar(const std::string_view* raw, std::string_view written) {
        // `raw` is non-null only when the value was a JSON string, so the callee can tell "5" the
        // string from 5 the number.
        if (AtMergeDegree()) {
            return TakeMergeDegree(raw, written);
        }
        if (depth_ == 3 && inFaceRect_) {
            return TakeRectMember(raw, written);
        }
        if (depth_ == 1 && rootIsObject) {
            if (ImageFields* fields = TopImage()) {
                *fields = ImageFields();
                fields->seen = true;
                fields->notObject = true;
            }
        } else if (depth_ == 2 && InImageObject()) {
            if (innerKey_ == "face_rect") {
                // null is the same as leaving it out; anything else is no rectangle.
                ImageFields& fields = *TopImage();
                // Literal null means no rectangle; a string, even "null", or a number makes one
                // that is bad.
                fields.hasFaceRect = written != "null" || raw != nullptr;
                fields.badFaceRect = fields.hasFaceRect;
                return;
            }
            if (innerKey_ != "image" && innerKey_ != "image_type") {
                return;
            }
            // A number or literal as image or image_type makes the body bad.
            if (raw == nullptr) {
                return MarkBadField();
            }
            auto& slot = innerKey_ == "image" ? TopImage()->image : TopImage()->imageType;
            slot = *raw;
        }
    }

    JsonReading reading_;
    std::size_t depth_ = 0;
    bool imageIsObject_ = false;
    bool inFaceRect_ = false;
    std::string topKey_;
    std::string innerKey_;
    std::string rectKey_;
};

// A rectangle needs all four numbers, a size above 0 and a place near enough any picture.
std::optional<Failure> TakeFaceRect(const ImageFields& fields, std::optional<FaceRect>& rect) {
    rect.reset();
    if (!fields.hasFaceRect) {
        return std::nullopt;
    }
    if (fields.badFaceRect || !fields.rectLeft || !fields.rectTop || !fields.rectWidth ||
        !fields.rectHeight) {
        return Failure::BadFaceRect;
    }
    const FaceRect taken{*fields.rectLeft, *fields.rectTop, *fields.rectWidth, *fields.rectHeight};
    // Written as !(<=) so that NaN fails too; 1e7 as left is refused.
    for (const double value : {taken.left, taken.top, taken.width, taken.height}) {
        if (!(std::abs(value) <= kMaxFaceRectPixels)) {
            return Failure::BadFaceRect;
        }
    }
    // A width or height of 0 or below is refused, e.g. {"left":0,"top":0,"width":0,"height":10}.
    if (!(taken.width > 0 && taken.height > 0)) {
        return Failure::BadFaceRect;
    }
    rect = taken;
    return std::nullopt;
}

std::optional<Failure> TakeImage(std::string& body, const MergeFields& sax, JsonReading reading,
                                 const ImageFields& fields, ImageSource& source) {
    // An absent member, a non-object, or an object without image, answers MissingImage; a bad
    // image field wins over that and is a BadRequest.
    if (!fields.seen || fields.notObject || (!fields.image && !fields.badField)) {
        return Failure::MissingImage;
    }
    if (fields.badField) {
        return Failure::BadRequest;
    }
    if (!fields.imageType) {
        return Failure::BadImageType;
    }
    // Compared after unescaping in the Strict reading and without regard to case, so "BASE64",
    // "base64" and "Url" all pass.
    const std::string type = sax.Word(*fields.imageType);
    std::string_view text = *fields.image;
    const bool escaped =
        reading == JsonReading::Strict && text.find('\\') != std::string_view::npos;
    if (EqualsNoCase(type, "base64")) {
        source.kind = ImageSource::Kind::Base64;
    } else if (EqualsNoCase(type, "url")) {
        source.kind = ImageSource::Kind::Url;
    } else {
        return Failure::BadImageType;
    }
    // The client writes an address between the quotes as it is, so where the escapes would change
    // it the text as written is the address; unless that text holds a quote, which only an escape
    // can put there.
    const bool literalAddress =
        source.kind == ImageSource::Kind::Url && text.find('"') == std::string_view::npos;
    // Unescaping happens in `body` itself and shrinks the text, so the view is cut to the returned
    // length.
    if (escaped && !literalAddress) {
        char* start = body.data() + (text.data() - body.data());
        text = std::string_view(start, UnescapeJsonInPlace(start, text.size()));
    }
    // A data URL is taken too, as the face check takes it.
    if (source.kind == ImageSource::Kind::Base64 && StartsWithNoCase(text, "data:")) {
        const auto payload = DataUrlPayload(text);
        if (!payload) {
            return Failure::BadRequest;
        }
        text = *payload;
    }
    source.text = text;
    return std::nullopt;
}

// Checks go template image, target image, template rectangle, target rectangle, then merge_degree;
// the first failure is the one answered.
std::optional<Failure> TakeMerge(std::string& body, const MergeFields& sax, JsonReading reading,
                                 MergeRequest& request) {
    if (!sax.rootIsObject) {
        return Failure::BadRequest;
    }
    if (auto failure = TakeImage(body, sax, reading, sax.templateImage, request.templateImage)) {
        return failure;
    }
    if (auto failure = TakeImage(body, sax, reading, sax.targetImage, request.targetImage)) {
        return failure;
    }
    if (auto failure = TakeFaceRect(sax.templateImage, request.templateFaceRect)) {
        return failure;
    }
    if (auto failure = TakeFaceRect(sax.targetImage, request.targetFaceRect)) {
        return failure;
    }
    // !(>= && <=) also refuses NaN; 100 is allowed, 100.5 is not.
    if (sax.badMergeDegree ||
        (sax.mergeDegree && !(*sax.mergeDegree >= 0.0 && *sax.mergeDegree <= 100.0))) {
        return Failure::BadMergeDegree;
    }
    request.mergeDegree = sax.mergeDegree;
    return std::nullopt;
}

}  // namespace

std::optional<Failure> ParseMerge(std::string& body, MergeRequest& request) {
    // A body that scans in the Strict reading is never read Literally; each reading starts from a
    // fresh MergeFields, so nothing from a failed scan carries over.
    for (const JsonReading reading : {JsonReading::Strict, JsonReading::Literal}) {
        MergeFields fields(reading);
        if (ScanJson(body, reading, kMaxJsonDepth, fields) == JsonScanResult::Ok) {
            return TakeMerge(body, fields, reading, request);
        }
    }
    return Failure::NotJson;
}

}  // namespace quill::service
