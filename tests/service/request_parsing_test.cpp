/*
 * Table-driven tests pin down how client request bodies are read: DataUrlPayload on data URLs,
 * ParseFaceCheck on form-encoded bodies, ScanJson's strict and literal JSON readings with
 * UnescapeJson, and ParseMerge on JSON bodies including merge_degree and face_rect. Each test
 * walks an array of cases and reports the input text with any failed expectation. ParseFaceCheck
 * and ParseMerge fill a caller's request object and return an optional Failure that is empty on
 * success, so every case builds a fresh request and its own modifiable copy of the body. The
 * Recorder handler turns ScanJson's callbacks into a short string, so the order of events can be
 * compared in one check.
 */
#include "service/request_parsing.h"
#include "service/json_scan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quill::service {
namespace {

// A payload comes back only after a case-insensitive "data:" prefix and a ";base64" marker
// followed by a comma. Everything after that first comma, later commas included, is returned
// unchanged. An empty media type or an empty payload is still accepted.
TEST(DataUrlTest, TakesBase64PayloadOfAnyMediaType) {
    struct Case {
        const char* url;
        bool ok;
        const char* payload;
    };
    const Case cases[] = {
        {"data:image/png;base64,QUJD", true, "QUJD"},
        {"DATA:image/jpeg;BASE64,QUJD", true, "QUJD"},
        {"data:;base64,", true, ""},
        {"data:image/png;base64,a,b", true, "a,b"},
        {"data:image/png,QUJD", false, ""},
        {"data:image/png;base64", false, ""},
        {"image/png;base64,QUJD", false, ""},
    };
    // The payload is compared only when one came back, so the payload column of a failing row is
    // never read.
    for (const Case& c : cases) {
        const auto payload = DataUrlPayload(c.url);
        EXPECT_EQ(payload.has_value(), c.ok) << c.url;
        if (payload) {
            EXPECT_EQ(*payload, c.payload) << c.url;
        }
    }
}

// Field names and values are percent-decoded, with '+' read as a space, before names are matched.
// A bad or truncated escape in any field, even one named "other", fails the whole body with
// BadRequest. A body with neither image nor image_url gives MissingImage.
TEST(ParseFaceCheckTest, ReadsWhatTheClientSends) {
    struct Case {
        std::string body;
        std::optional<Failure> failure;
        ImageSource::Kind kind;
        std::string text;
    };
    // Worked example from the second row: %2520 is decoded once to %20 and stays that way, and
    // %B2%E2 become raw bytes that need not form text. In the seventh row the last image_url,
    // b%2B%20+, gives 'b', then '+', a space from %20 and a space from '+'. An empty image field
    // still counts as present and wins over image_url.
    const Case cases[] = {
        {"type=face&image_type=BASE64&image=data%3Aimage%2Fpng%3Bbase64%2CiVBO%2B%2F%3D",
         std::nullopt, ImageSource::Kind::Base64, "iVBO+/="},
        {"type=face&image_type=BASE64&image_url=https%3A%2F%2Fh%2F%B2%E2%2520.png%3Fa%3D1%26b",
         std::nullopt, ImageSource::Kind::Url, "https://h/\xb2\xe2%20.png?a=1&b"},
        {"type=face&image_type=BASE64&image_url=%20%20", std::nullopt, ImageSource::Kind::Url,
         "  "},
        // An inline image wins over an address; bare Base64 is taken too.
        {"image_url=http%3A%2F%2Fh%2F&image=QUJD", std::nullopt, ImageSource::Kind::Base64, "QUJD"},
        {"type=face&image_type=BASE64&image=data%3Aimage%2Fpng%3Bbase64%2C", std::nullopt,
         ImageSource::Kind::Base64, ""},
        // Names are decoded before they are compared; the last field of a name wins.
        {"%69mage_url=a&image%5Furl=b&ima+ge=c&image=&flag", std::nullopt,
         ImageSource::Kind::Base64, ""},
        {"%69mage_url=a&image%5Furl=b%2B%20+&imagex=c", std::nullopt, ImageSource::Kind::Url,
         "b+  "},
        {"type=face&image_type=BASE64", Failure::MissingImage, {}, ""},
        {"", Failure::MissingImage, {}, ""},
        {"image=%ZZ", Failure::BadRequest, {}, ""},
        {"image=QUJD&other=%G1", Failure::BadRequest, {}, ""},
        {"image=QUJD&other=%4", Failure::BadRequest, {}, ""},
        {"image=data%3Aimage%2Fpng%2CQUJD", Failure::BadRequest, {}, ""},
    };
    // Kind and text are checked only on success; the failure rows leave those columns at their
    // defaults.
    for (const Case& c : cases) {
        FaceCheckRequest request;
        std::string body = c.body;
        EXPECT_EQ(ParseFaceCheck(body, request), c.failure) << c.body;
        if (!c.failure) {
            EXPECT_EQ(request.image.kind, c.kind) << c.body;
            EXPECT_EQ(request.image.text, c.text) << c.body;
        }
    }
}

// Records each ScanJson callback as a token. Keys and strings keep their raw, still-escaped text,
// and scalars other than strings collapse to v. Every close is written as ']', whatever opened it.
class Recorder : public JsonHandler {
  public:
    std::string events;
    void Key(std::string_view raw) override { events += "k(" + std::string(raw) + ")"; }
    void String(std::string_view raw) override { events += "s(" + std::string(raw) + ")"; }
    void OtherScalar(std::string_view) override { events += "v"; }
    void Open(bool isObject) override { events += isObject ? "{" : "["; }
    void Close() override { events += "]"; }
};

TEST(JsonScanTest, StrictAndLiteralReadings) {
    using R = JsonScanResult;
    struct Case {
        std::string text;
        R strict;
        R literal;
    };
    const Case cases[] = {
        {R"( {"a" : [1, -0.5e+3, 0, 2E7, true, false, null, "x"], "b": {}} )", R::Ok, R::Ok},
        {"\xEF\xBB\xBF[]", R::Ok, R::Ok},
        {R"(["\q"])", R::Invalid, R::Ok},
        {R"(["a\"])", R::Invalid, R::Ok},
        {"[\"\xc8\xcb\"]", R::Invalid, R::Ok},
        {"[\"a\x01\"]", R::Invalid, R::Ok},
        {"[\"\xe4\xb8\xad\xf0\x9f\x98\x80\"]", R::Ok, R::Ok},
        {"[\"\xed\xa0\x80\"]", R::Invalid, R::Ok},
        {"[\"\xf4\x90\x80\x80\"]", R::Invalid, R::Ok},
        {"[\"\xe0\x80\xaf\"]", R::Invalid, R::Ok},
        {R"(["\ud83d\ude00"])", R::Ok, R::Ok},
        {R"(["\ud83d"])", R::Invalid, R::Ok},
        {R"(["\ud83dx"])", R::Invalid, R::Ok},
        {R"(["\ude00"])", R::Invalid, R::Ok},
        {R"(["\u12G4"])", R::Invalid, R::Ok},
        {"[01]", R::Invalid, R::Invalid},
        {"[1.]", R::Invalid, R::Invalid},
        {"[-]", R::Invalid, R::Invalid},
        {"[.5]", R::Invalid, R::Invalid},
        {"[1e]", R::Invalid, R::Invalid},
        {"[1.null]", R::Invalid, R::Invalid},
        {"[-true]", R::Invalid, R::Invalid},
        {"[1e+false]", R::Invalid, R::Invalid},
        {"[tru]", R::Invalid, R::Invalid},
        {R"({"a":1,})", R::Invalid, R::Invalid},
        {R"({"a" 1})", R::Invalid, R::Invalid},
        {R"({1:1})", R::Invalid, R::Invalid},
        {"[1] x", R::Invalid, R::Invalid},
        {"[1,]", R::Invalid, R::Invalid},
        {"", R::Invalid, R::Invalid},
        {"[\"abc", R::Invalid, R::Invalid},
        {std::string(32, '[') + std::string(32, ']'), R::Ok, R::Ok},
        {std::string(33, '[') + std::string(33, ']'), R::TooDeep, R::TooDeep},
    };
    for (const Case& c : cases) {
        // This handler's output is discarded; only the result codes are compared.
        Recorder ignore;
        EXPECT_EQ(ScanJson(c.text, JsonReading::Strict, 32, ignore), c.strict) << c.text;
        EXPECT_EQ(ScanJson(c.text, JsonReading::Literal, 32, ignore), c.literal) << c.text;
    }
    Recorder recorder;
    // Traced: the object gives '{', the key arrives raw as k\"1, the array gives '[', and the
    // string arrives raw as a\\b. The empty object gives '{' then ']', the 2 gives v, and two
    // closes end the text.
    ASSERT_EQ(ScanJson(R"({"k\"1":["a\\b",{},2]})", JsonReading::Strict, 32, recorder), R::Ok);
    EXPECT_EQ(recorder.events, R"({k(k\"1)[s(a\\b){]v]])");
    EXPECT_EQ(UnescapeJson(R"(a\"\\\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00\u0000z)"),
              std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80") + '\0' + "z");
}

// Splices the values between quotes with no escaping, so a quote or backslash in a value changes
// the JSON itself; several cases depend on this.
std::string MergeBody(const std::string& templateImage, const std::string& templateType,
                      const std::string& targetImage, const std::string& targetType) {
    return R"({"image_template":{"image":")" + templateImage + R"(","image_type":")" +
           templateType + R"("},"image_target":{"image":")" + targetImage + R"(","image_type":")" +
           targetType + R"("},"version":"2.0"})";
}

// Every body here must parse without failure. image_type is matched without regard to case, and a
// data URL under BASE64 is reduced to its payload.
TEST(ParseMergeTest, ReadsTheClientsUnescapedBody) {
    struct Case {
        std::string body;
        std::string templateText;
        ImageSource::Kind templateKind;
        std::string targetText;
        ImageSource::Kind targetKind;
    };
    using K = ImageSource::Kind;
    const Case cases[] = {
        {MergeBody("QUJD", "BASE64", "https://h/t.png", "URL"), "QUJD", K::Base64,
         "https://h/t.png", K::Url},
        // Backslashes and local-code-page bytes travel unescaped and come out as they went in.
        {MergeBody("http://h/a\\b\\q.png", "URL", "http://h/\xc8\xcb.png", "url"),
         "http://h/a\\b\\q.png", K::Url, "http://h/\xc8\xcb.png", K::Url},
        // A properly escaped Base64 text from another sender is read as JSON; an address whose
        // escapes would change it is taken as written.
        {MergeBody("http://h/a\\b\\u0041\\/\\\\.png", "URL", "QU\\/\\u0041\\u00e9", "base64"),
         "http://h/a\\b\\u0041\\/\\\\.png", K::Url, "QU/A\xc3\xa9", K::Base64},
        // Unless the text as written holds a quote: only the escaped reading is whole then.
        {MergeBody("http://h/a\\\"b\\u0041", "URL", "QUJD", "BASE64"), "http://h/a\"bA", K::Url,
         "QUJD", K::Base64},
        // Escaped names and types are compared after decoding.
        {R"({"image\u005ftemplate":{"image":"u0","image_type":"\u0055RL"},)"
         R"("image_target":{"image":"u1","image_type":"URL"}})",
         "u0", K::Url, "u1", K::Url},
        {MergeBody("data:image/png;base64,QUJD", "BASE64", "", "BASE64"), "QUJD", K::Base64, "",
         K::Base64},
        // Member order, extra members and white space do not matter; a repeated member wins.
        {R"( { "version" : 2, "extra": {"image_template": {"image":"no"}, "a":[1,{"b":null}]},
              "image_target" : { "image_type" : "URL", "image" : "u1", "more": [true] },
              "image_template" : { "image" : "old", "image_type" : "URL" },
              "image_template" : { "image" : "new", "image_type" : "URL" } } )",
         "new", K::Url, "u1", K::Url},
    };
    for (const Case& c : cases) {
        MergeRequest request;
        std::string body = c.body;
        // ASSERT stops the test at the first body that fails, since the field checks below would
        // mean nothing after that.
        ASSERT_EQ(ParseMerge(body, request), std::nullopt) << c.body;
        EXPECT_EQ(request.templateImage.text, c.templateText) << c.body;
        EXPECT_EQ(request.templateImage.kind, c.templateKind) << c.body;
        EXPECT_EQ(request.targetImage.text, c.targetText) << c.body;
        EXPECT_EQ(request.targetImage.kind, c.targetKind) << c.body;
    }
}

// Each failure code stands for one kind of fault. Text that does not scan as JSON gives NotJson,
// and so does nesting far past the depth limit. A top-level non-object or a non-string image gives
// BadRequest. A missing image object or image member gives MissingImage, and an unknown or absent
// image_type gives BadImageType.
TEST(ParseMergeTest, RefusesBrokenBodies) {
    struct Case {
        std::string body;
        Failure failure;
    };
    const Case cases[] = {
        {"", Failure::NotJson},
        {"type=face&image=QUJD", Failure::NotJson},
        // An address holding a double quote ends its string early.
        {MergeBody("http://h/a\"b.png", "URL", "QUJD", "BASE64"), Failure::NotJson},
        {MergeBody("QUJD", "BASE64", "QUJD", "BASE64") + "}", Failure::NotJson},
        {std::string(100000, '[') + std::string(100000, ']'), Failure::NotJson},
        {"[1,2]", Failure::BadRequest},
        {R"({"image_template":{"image":"QUJD","image_type":"BASE64"}})", Failure::MissingImage},
        {R"({"image_template":"QUJD","image_target":{"image":"QUJD","image_type":"BASE64"}})",
         Failure::MissingImage},
        {R"({"image_template":{"image_type":"URL"},"image_target":{"image":"a","image_type":"URL"}})",
         Failure::MissingImage},
        {R"({"image_template":{"image":1,"image_type":"URL"},"image_target":{"image":"a","image_type":"URL"}})",
         Failure::BadRequest},
        {R"({"image_template":{"image":["a"],"image_type":"URL"},"image_target":{"image":"a","image_type":"URL"}})",
         Failure::BadRequest},
        {MergeBody("QUJD", "FILE", "QUJD", "BASE64"), Failure::BadImageType},
        {R"({"image_template":{"image":"a"},"image_target":{"image":"a","image_type":"URL"}})",
         Failure::BadImageType},
        {MergeBody("data:image/png,QUJD", "BASE64", "QUJD", "BASE64"), Failure::BadRequest},
    };
    for (const Case& c : cases) {
        MergeRequest request;
        std::string body = c.body;
        // Only the first 200 characters are printed, since one body is 200000 brackets long.
        EXPECT_EQ(ParseMerge(body, request), c.failure) << c.body.substr(0, 200);
    }
}

// merge_degree is optional; when present it must be a number from 0 to 100.
TEST(ParseMergeTest, ReadsTheMergeDegree) {
    // withDegree drops the final '}' of a complete body, appends the merge_degree member and
    // closes the object again, so the member sits at top level.
    const std::string body = MergeBody("QUJD", "BASE64", "QUJD", "BASE64");
    const auto withDegree = [&](const std::string& value) {
        return body.substr(0, body.size() - 1) + R"(,"merge_degree":)" + value + "}";
    };
    struct Case {
        std::string body;
        std::optional<Failure> failure;
        std::optional<double> degree;
    };
    // Accepted values are JSON numbers from 0 to 100 inclusive; exponents are allowed, so 5e1
    // gives 50, and null counts as absent. -1 and 100.5 fall outside the range, and 1e400 is
    // beyond a double's range and is refused. Any string, boolean, array or object is refused,
    // even when it holds a valid number.
    const Case cases[] = {
        {body, std::nullopt, std::nullopt},
        {withDegree("null"), std::nullopt, std::nullopt},
        {withDegree("0"), std::nullopt, 0.0},
        {withDegree("100"), std::nullopt, 100.0},
        {withDegree("37.5"), std::nullopt, 37.5},
        {withDegree("5e1"), std::nullopt, 50.0},
        {withDegree("-1"), Failure::BadMergeDegree, std::nullopt},
        {withDegree("100.5"), Failure::BadMergeDegree, std::nullopt},
        {withDegree("1e400"), Failure::BadMergeDegree, std::nullopt},
        {withDegree(R"("50")"), Failure::BadMergeDegree, std::nullopt},
        {withDegree("true"), Failure::BadMergeDegree, std::nullopt},
        {withDegree("[50]"), Failure::BadMergeDegree, std::nullopt},
        {withDegree(R"({"value":50})"), Failure::BadMergeDegree, std::nullopt},
        // The member inside an image object is not the merge's.
        {R"({"image_template":{"image":"QUJD","image_type":"BASE64","merge_degree":-5},)"
         R"("image_target":{"image":"QUJD","image_type":"BASE64"}})",
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        MergeRequest request;
        std::string text = c.body;
        EXPECT_EQ(ParseMerge(text, request), c.failure) << c.body;
        if (!c.failure) {
            // An absent or null degree leaves mergeDegree empty.
            EXPECT_EQ(request.mergeDegree, c.degree) << c.body;
        }
    }
}

// face_rect is optional in each image object; when present it names a rectangle in pixels.
TEST(ParseMergeTest, ReadsTheFaceRectangles) {
    // Builds a body that appends a face_rect member to either image object; an empty argument
    // leaves that member out.
    const auto body = [](const std::string& templateRect, const std::string& targetRect = "") {
        return R"({"image_template":{"image":"QUJD","image_type":"BASE64")" +
               (templateRect.empty() ? "" : R"(,"face_rect":)" + templateRect) +
               R"(},"image_target":{"image":"QUJD","image_type":"BASE64")" +
               (targetRect.empty() ? "" : R"(,"face_rect":)" + targetRect) + "}}";
    };
    // This is the reference rectangle; its fractional top of 20.5 shows that values are not
    // rounded.
    const std::string whole = R"({"left":10,"top":20.5,"width":30,"height":40})";
    struct Case {
        const char* name;
        std::string body;
        std::optional<Failure> failure;
        bool templateRect;
        bool targetRect;
    };
    // All four members are required and must be numbers. Width and height must be above zero, and
    // 1e300 is refused as beyond any picture. A later face_rect of null clears an earlier
    // rectangle.
    const Case cases[] = {
        {"none", body(""), std::nullopt, false, false},
        {"template only", body(whole), std::nullopt, true, false},
        {"target only", body("", whole), std::nullopt, false, true},
        {"both, members in any order, others ignored",
         body(whole, R"({"height":40,"width":30,"score":1,"top":20.5,"left":10})"), std::nullopt,
         true, true},
        {"null is none", body("null"), std::nullopt, false, false},
        {"the last one counts", body(whole + R"(,"face_rect":null)"), std::nullopt, false, false},
        {"a missing member", body(R"({"left":10,"top":20,"width":30})"), Failure::BadFaceRect,
         false, false},
        {"a width of 0", body(R"({"left":10,"top":20,"width":0,"height":40})"),
         Failure::BadFaceRect, false, false},
        {"a negative height", body("", R"({"left":10,"top":20,"width":3,"height":-4})"),
         Failure::BadFaceRect, false, false},
        {"a text", body(R"({"left":"10","top":20,"width":30,"height":40})"), Failure::BadFaceRect,
         false, false},
        {"true", body(R"({"left":true,"top":20,"width":30,"height":40})"), Failure::BadFaceRect,
         false, false},
        {"beyond any picture", body(R"({"left":1e300,"top":20,"width":30,"height":40})"),
         Failure::BadFaceRect, false, false},
        {"a nested object", body(R"({"left":{"x":1},"top":20,"width":30,"height":40})"),
         Failure::BadFaceRect, false, false},
        {"an array", body("[10,20,30,40]"), Failure::BadFaceRect, false, false},
        {"a string", body(R"("10,20,30,40")"), Failure::BadFaceRect, false, false},
    };
    for (const Case& c : cases) {
        MergeRequest request;
        std::string text = c.body;
        // Failing rows stop here, so their two rect flags are never read.
        EXPECT_EQ(ParseMerge(text, request), c.failure) << c.name;
        if (c.failure) {
            continue;
        }
        EXPECT_EQ(request.templateFaceRect.has_value(), c.templateRect) << c.name;
        EXPECT_EQ(request.targetFaceRect.has_value(), c.targetRect) << c.name;
        // Every passing row uses the same values, so any rectangle that is present must equal the
        // reference one.
        for (const auto& rect : {request.templateFaceRect, request.targetFaceRect}) {
            if (rect) {
                EXPECT_EQ(rect->left, 10.0) << c.name;
                EXPECT_EQ(rect->top, 20.5) << c.name;
                EXPECT_EQ(rect->width, 30.0) << c.name;
                EXPECT_EQ(rect->height, 40.0) << c.name;
            }
        }
        // A face_rect beside the image must not change how the image itself is read.
        EXPECT_EQ(request.templateImage.text, "QUJD") << c.name;
    }
}

}  // namespace
}  // namespace quill::service
