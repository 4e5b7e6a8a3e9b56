#include "service/request_parsing.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "service/json_scan.h"

namespace quill::service {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

namespace {

bool EqualsNoCase(std::string_view text, std::string_view lowerWord) {
    return text.size() == lowerWord.size() && StartsWithNoCase(text, lowerWord);
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeBase64Table() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr std::array<std::int8_t, 256> kBase64Table = MakeBase64Table();

}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lowerPrefix[i]) {
            return false;
        }
    }
    return true;
}

std::optional<std::size_t> PercentDecodeInPlace(char* text, std::size_t size) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == '+') {
            text[out++] = ' ';
        } else if (c == '%') {
            if (i + 2 >= size) {
                return std::nullopt;
            }
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            text[out++] = static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            text[out++] = c;
        }
    }
    return out;
}

bool PercentDecode(std::string_view text, std::string& out) {
    out.assign(text);
    const auto size = PercentDecodeInPlace(out.data(), out.size());
    out.resize(size.value_or(0));
    return size.has_value();
}

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = kBase64Alphabet[(v >> 6) & 63];
        out[o++] = kBase64Alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = in[i] << 16;
        if (rest == 2) {
            v |= in[i + 1] << 8;
        }
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

std::size_t Base64DecodedSizeBound(std::string_view text) {
    return text.size() / 4 * 3 + 3;
}

std::optional<std::size_t> DecodeBase64InPlace(char* text, std::size_t size) {
    std::size_t length = size;
    std::size_t padding = 0;
    while (length > 0 && text[length - 1] == '=' && padding < 2) {
        --length;
        ++padding;
    }
    // Padding, when present, completes the last group to four characters.
    if (padding > 0 && (length + padding) % 4 != 0) {
        return std::nullopt;
    }
    if (length % 4 == 1) {
        return std::nullopt;
    }
    // Three bytes come out for every four characters read, so writing never overtakes reading.
    std::size_t out = 0;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int value = kBase64Table[static_cast<unsigned char>(text[i])];
        if (value < 0) {
            return std::nullopt;
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            text[out++] = static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    // The bits left over in a short last group must be zero in canonical Base64; a sender that
    // set them made some other mistake, so refuse rather than guess.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

bool DecodeBase64(std::string_view text, std::string& out) {
    out.assign(text);
    const auto size = DecodeBase64InPlace(out.data(), out.size());
    out.resize(size.value_or(0));
    return size.has_value();
}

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
    std::size_t at = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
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
    char* start = body.data() + (text.data() - body.data());
    const auto size = PercentDecodeInPlace(start, text.size());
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
        if (!EscapesAreWellFormed(field)) {
            return Failure::BadRequest;
        }
        const std::size_t equals = field.find('=');
        const std::string_view name = field.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? field.substr(field.size())
                                                                        : field.substr(equals + 1);
        if (FormNameIs(name, "image")) {
            image = value;
        } else if (FormNameIs(name, "image_url")) {
            imageUrl = value;
        }
    }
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

struct ImageFields {
    bool seen = false;
    bool notObject = false;
    bool badField = false;
    std::optional<std::string_view> image;  // raw text between the quotes
    std::optional<std::string_view> imageType;
};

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
        if (raw.size() > kMaxWordRaw) {
            return {};
        }
        return reading_ == JsonReading::Strict ? UnescapeJson(raw) : std::string(raw);
    }

    void Key(std::string_view raw) override {
        if (depth_ == 1) {
            topKey_ = Word(raw);
        } else if (depth_ == 2) {
            innerKey_ = Word(raw);
        }
    }
    void String(std::string_view raw) override { Scalar(&raw, raw); }
    void OtherScalar(std::string_view raw) override { Scalar(nullptr, raw); }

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
            MarkBadField();
        }
        ++depth_;
    }
    void Close() override {
        --depth_;
        if (depth_ == 1) {
            imageIsObject_ = false;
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
        mergeDegree.reset();
        badMergeDegree = false;
        if (text != nullptr) {
            badMergeDegree = true;
        } else if (raw != "null") {
            double value = 0;
            const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
            badMergeDegree = raw == "true" || raw == "false" || error != std::errc() ||
                             end != raw.data() + raw.size();
            if (!badMergeDegree) {
                mergeDegree = value;
            }
        }
    }

    bool InImageObject() { return rootIsObject && imageIsObject_ && TopImage() != nullptr; }

    void MarkBadField() {
        if (innerKey_ == "image" || innerKey_ == "image_type") {
            TopImage()->badField = true;
        }
    }

    // A value that is not a container, at the current position.
    void Scalar(const std::string_view* raw, std::string_view written) {
        if (AtMergeDegree()) {
            return TakeMergeDegree(raw, written);
        }
        if (depth_ == 1 && rootIsObject) {
            if (ImageFields* fields = TopImage()) {
                *fields = ImageFields();
                fields->seen = true;
                fields->notObject = true;
            }
        } else if (depth_ == 2 && InImageObject()) {
            if (innerKey_ != "image" && innerKey_ != "image_type") {
                return;
            }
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
    std::string topKey_;
    std::string innerKey_;
};

std::optional<Failure> TakeImage(std::string& body, const MergeFields& sax, JsonReading reading,
                                 const ImageFields& fields, ImageSource& source) {
    if (!fields.seen || fields.notObject || (!fields.image && !fields.badField)) {
        return Failure::MissingImage;
    }
    if (fields.badField) {
        return Failure::BadRequest;
    }
    if (!fields.imageType) {
        return Failure::BadImageType;
    }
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
    if (sax.badMergeDegree ||
        (sax.mergeDegree && !(*sax.mergeDegree >= 0.0 && *sax.mergeDegree <= 100.0))) {
        return Failure::BadMergeDegree;
    }
    request.mergeDegree = sax.mergeDegree;
    return std::nullopt;
}

}  // namespace

std::optional<Failure> ParseMerge(std::string& body, MergeRequest& request) {
    for (const JsonReading reading : {JsonReading::Strict, JsonReading::Literal}) {
        MergeFields fields(reading);
        if (ScanJson(body, reading, kMaxJsonDepth, fields) == JsonScanResult::Ok) {
            return TakeMerge(body, fields, reading, request);
        }
    }
    return Failure::NotJson;
}

}  // namespace quill::service
