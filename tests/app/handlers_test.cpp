// The selection handlers, the face check and the merge, driven through the recording fake UI
// against a scripted HTTPS face service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/face_check.h"
#include "app/handlers.h"
#include "app/merge_faces.h"
#include "app/refusal_texts.h"
#include "app/service_reply.h"
#include "app/texts.h"
#include "http/web_settings.h"
#include "json/json_document.h"
#include "tests/json/engine_limits.h"
#include "tests/support/fake_ui.h"
#include "tests/support/hostile_replies.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scripted_face_service.h"
#include "text/base64.h"
#include "text/gbk_codec.h"
#include "text/percent.h"

namespace quill {
namespace {

using testing::FakeUi;
using Message = FakeUi::Message;

}  // namespace
namespace testing {
// Google Test finds this PrintTo through the message type's namespace, so a failed comparison of
// recorded boxes prints each style with its text turned from GBK back into UTF-8, not as raw
// double-byte bytes.
void PrintTo(const FakeUi::Message& message, std::ostream* out) {
    *out << "{" << message.style << ", \"" << Utf8FromGbk(GbkText(message.text)) << "\"}";
}
}  // namespace testing
namespace {

// Expected texts are built in GBK, the encoding the texts and the fake UI hold, so they compare
// byte for byte with what the handlers show; a UTF-8 literal written straight in would never
// match.
std::string Gbk(const char* utf8) {
    return GbkFromUtf8(utf8).bytes();
}

// The Chinese explanation that follows a box's usual text for a refusal of our service.
std::string Explained(int code, const std::vector<std::string>& addresses = {}) {
    // The explanation is produced in UTF-8 and converted here; the two CRLF pairs set it apart
    // from the box's usual text. The addresses are those the refusal names, such as the checked
    // address for code 202 or both merge addresses for code 204.
    return "\r\n\r\n" + Gbk(RefusalExplanationUtf8(code, addresses).c_str());
}

using test::MergedReply;
using test::RecordedRequest;
// Short aliases for the shared canned replies: one the check accepts, one it reads as a picture
// without a face.
constexpr const char* kAccepted = test::kAcceptedReply;
constexpr const char* kNoFace = test::kNoFaceReply;
// The local-file form value starts with a percent-encoded data prefix and is followed by the
// file's Base64, itself percent-encoded; a file that cannot be read leaves this prefix as the
// whole body.
constexpr char kBodyPrefixBase[] =
    "type=face&image_type=BASE64&image=data%3Aimage%2Fpng%3Bbase64%2C";
// An address is sent as image_url, while image_type still reads BASE64, as the service's form
// expects.
constexpr char kBodyPrefixUrl[] = "type=face&image_type=BASE64&image_url=";

// Each test gets a scripted service with its own certificate, a fresh application context and a
// recording fake UI; the web settings are process-wide, so the fixture saves and restores them
// around each test.
class HandlersTest : public ::testing::Test {
  protected:
    // The scripted service is a member, so it is already listening when SetUp runs and its host
    // and certificate can be read. The 3 s connect and stall times bound a test that goes wrong
    // instead of letting it hang.
    void SetUp() override {
        saved_ = CurrentWebSettings();
        WebSettings settings = saved_;
        settings.connectTimeout = std::chrono::milliseconds(3000);
        settings.stallTime = std::chrono::milliseconds(3000);
        // Trust for the service's own certificate is given only for its host, so HTTPS to the
        // loopback service succeeds without touching the system's trust.
        settings.extraCertificatePem = service_.Certificate().certificatePem;
        settings.extraCertificateAddress = service_.Host();
        SetWebSettings(settings);
        app_.addresses = ServiceAddresses::ForHost(service_.Host());
        // A service that refuses connections is waited for this long before its box shows.
        app_.serviceStartWait = std::chrono::milliseconds(300);
        // Each test starts from an empty document; a merge leaves its parsed reply here, which
        // some tests then read.
        app_.json = std::make_unique<JsonDocument>();
    }
    // The document is destroyed before the settings are restored, so nothing from one test's parse
    // or trust is left for the next.
    void TearDown() override {
        app_.json->Destroy();
        SetWebSettings(saved_);
    }

    // The window's addresses and trust turned to a service that will come, if at all, on `port`
    // of loopback with the certificate returned; an action waits for it as long as a test needs.
    test::TestCertificate PointAtServiceToCome(int port) {
        test::TestCertificate certificate = test::MakeTestCertificate({"127.0.0.1"});
        const std::string host = "https://127.0.0.1:" + std::to_string(port);
        WebSettings settings = CurrentWebSettings();
        settings.extraCertificatePem = certificate.certificatePem;
        settings.extraCertificateAddress = host;
        SetWebSettings(settings);
        app_.addresses = ServiceAddresses::ForHost(host);
        app_.serviceStartWait = std::chrono::seconds(60);
        return certificate;
    }

    // Maps a slot name to the context's slot, so table-driven tests can check the named slot and
    // the other one.
    ImageSlot& Slot(SlotId slot) {
        return slot == SlotId::Template ? app_.templateSlot : app_.targetSlot;
    }
    // A ready flag of 1 with the given kind and source, as an accepted selection leaves it; merge
    // tests use it to skip the check.
    void Ready(ImageSlot& slot, const std::string& kind, const std::string& source) {
        slot = {1, kind, source};
    }

    // Declared first so it exists before the context that is pointed at it.
    test::ScriptedFaceService service_;
    AppContext app_;
    FakeUi ui_;
    WebSettings saved_;
    // Expected box texts come from the same GBK table the handlers use, so a change of wording
    // does not break the tests.
    const Texts& texts_ = GbkTexts();
};

// ---------------------------------------------------------------------------------------------
// Face check

// Stands in for the launcher that started the service and can start it again.
class FakeKeeper : public ServiceKeeper {
  public:
    bool starting = false;
    // Start counts every call and returns whatever the test's callback returns; with no callback a
    // start fails.
    std::function<bool()> start;
    int starts = 0;
    bool Starting() override { return starting; }
    bool Start() override {
        ++starts;
        return start ? start() : false;
    }
};

// The window opens before the service listens: a check that meets refused connections sends its
// request again once the service is up, within the one busy run, and shows no box.
TEST_F(HandlersTest, AnActionBeforeTheServiceListensWaitsForIt) {
    // With the keeper reporting that the service is still starting, the check must wait for it and
    // not call Start; starts stays at 0.
    auto keeper = std::make_shared<FakeKeeper>();
    keeper->starting = true;
    app_.serviceKeeper = keeper;
    // Nothing listens on this port, so the check's first connection is refused.
    const int port = test::ClosedLoopbackPort();
    const test::TestCertificate certificate = PointAtServiceToCome(port);
    // The check runs on another thread so that this one can bring the service up while the check
    // is waiting.
    auto check = std::async(std::launch::async,
                            [&] { return FaceCheck(app_, ui_, "https://h.example/p.png", "url"); });
    // Starts only once the check has been refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The late service uses the certificate already trusted for this port and has one accepted
    // reply queued.
    test::ScriptedFaceService late(certificate, port, {kAccepted});
    // One request reaching the late service, one busy run and no box show that the retry happened
    // inside the same action, unseen by the user.
    EXPECT_TRUE(check.get());
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_EQ(ui_.busyRuns, 1);
    EXPECT_EQ(late.Requests().size(), 1u);
    EXPECT_EQ(keeper->starts, 0);
}

// A service that has gone is started again when it is ours, within the action's one busy wait;
// when it is not ours, or the new start fails, the box comes at once, not after the wait for a
// service still starting.
TEST_F(HandlersTest, AGoneServiceIsStartedAgainOrReportedAtOnce) {
    // All three cases share a port with nothing on it, so each begins with a refused connection.
    const int port = test::ClosedLoopbackPort();
    const test::TestCertificate certificate = PointAtServiceToCome(port);
    const std::string host = "https://127.0.0.1:" + std::to_string(port);

    struct Case {
        const char* name;
        bool ours;
        bool starts;  // the keeper's start brings a service up
        bool accepted;
    };
    // Only the keeper's start can bring the service up; when the service is not ours no start is
    // tried, and a failed start gives the box at once.
    const Case cases[] = {
        {"not ours", false, false, false},
        {"ours, the start fails", true, false, false},
        {"ours, started again", true, true, true},
    };
    for (const Case& c : cases) {
        std::optional<test::ScriptedFaceService> revived;
        auto keeper = std::make_shared<FakeKeeper>();
        // The callback builds the revived service in place on the refused port with the trusted
        // certificate, so the retried request can reach it.
        keeper->start = [&] {
            if (c.starts) {
                revived.emplace(certificate, port, std::deque<std::string>{kAccepted});
            }
            return c.starts;
        };
        // A null keeper is how the context says that the service was not started by this window.
        app_.serviceKeeper = c.ours ? keeper : nullptr;
        FakeUi ui;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(FaceCheck(app_, ui, "https://h.example/p.png", "url"), c.accepted) << c.name;
        // The wait set up for a service still starting is 60 s, so finishing under 5 s shows that
        // the box did not wait it out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(keeper->starts, c.ours ? 1 : 0) << c.name;
        EXPECT_EQ(ui.busyRuns, 1) << c.name;
        if (c.accepted) {
            EXPECT_TRUE(ui.messages.empty()) << c.name;
            EXPECT_EQ(revived->Requests().size(), 1u) << c.name;
        } else {
            // The unreachable box names the service by its host, with no path.
            EXPECT_EQ(ui.messages,
                      (std::vector<Message>{{texts_.checkUnreachable.bytes() + host, kStyleError}}))
                << c.name;
        }
    }
    // Drops the last keeper, whose start callback refers to loop locals that no longer exist.
    app_.serviceKeeper = nullptr;
}

// Each case checks the exact body of one check request: the whole address is percent-encoded as a
// form value, and a local file is sent as Base64.
TEST_F(HandlersTest, FaceCheckSendsExactFormBodies) {
    // The file's bytes start like a JPEG, yet the body's prefix still says png, as the case below
    // shows.
    ui_.files["/photos/a.jpg"] = ToBytes("\xFF\xD8\xFF\xE0 jpeg bytes");
    struct Case {
        const char* name;
        std::string source;
        const char* kind;
        std::string body;
    };
    // A space becomes %20, the GBK bytes of the character are encoded one by one, and the %
    // already in the address becomes %25, so %41 is sent as written and not decoded.
    const Case cases[] = {
        {"address with space, GBK and %41", "https://h.example/a b/" + Gbk("中") + "%41.png", "url",
         std::string(kBodyPrefixUrl) + "https%3A%2F%2Fh.example%2Fa%20b%2F%D6%D0%2541.png"},
        {"unreserved characters stay", "x.-~!_*()'", "url",
         std::string(kBodyPrefixUrl) + "x.-~!_*()'"},
        // "/9j/4CBqcGVnIGJ5dGVz" with "/" and "+" encoded; the prefix says png whatever the file.
        {"local file", "/photos/a.jpg", "base",
         std::string(kBodyPrefixBase) +
             PercentEncode(Base64Encode(ui_.files["/photos/a.jpg"]), PercentKeep::FormValue)},
        {"unreadable file sends the prefix alone", "/photos/missing.png", "base", kBodyPrefixBase},
        {"other kind sends an empty body", "x", "file", ""},
    };
    for (const Case& c : cases) {
        // One reply is queued for each case; requests pile up, so the last recorded one belongs to
        // this case.
        service_.ReplyToCheck(kAccepted);
        EXPECT_TRUE(FaceCheck(app_, ui_, c.source, c.kind)) << c.name;
        const RecordedRequest request = service_.Requests().back();
        EXPECT_EQ(request.target, "/aidemo") << c.name;
        EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded") << c.name;
        EXPECT_EQ(request.body, c.body) << c.name;
    }
    // Pins the encoded value so that the expected body, computed with the same encoders, cannot
    // agree with a wrong result by sharing its fault.
    EXPECT_EQ(PercentEncode(Base64Encode(ui_.files["/photos/a.jpg"]), PercentKeep::FormValue),
              "%2F9j%2F4CBqcGVnIGJ5dGVz");
}

// The check accepts a reply only when it holds SUCCESS in capitals; the no-face marker gives its
// own box, and any other reply is quoted after the unknown-error text.
TEST_F(HandlersTest, FaceCheckVerdictByMarkers) {
    struct Case {
        const char* name;
        std::string reply;  // UTF-8 on the wire
        bool accepted;
        std::vector<Message> messages;
    };
    const std::string lowerOnly = R"({"msg":"success"})";
    const std::string ourNoFace =
        R"({"errno":400,"msg":"pic not has face","data":{"error_code":400,)"
        R"("error_msg":"pic not has face"}})";
    const std::string ourDownloadFailed =
        R"({"errno":202,"msg":"image download fail: the server answered with an error",)"
        R"("data":{"error_code":202}})";
    // With both markers present the reply is accepted, so SUCCESS is looked for before the no-face
    // marker.
    const Case cases[] = {
        {"SUCCESS", kAccepted, true, {}},
        {"both markers", "SUCCESS pic not has face", true, {}},
        {"no face", kNoFace, false, {{texts_.noFace.bytes(), kStyleError}}},
        {"lower-case success only",
         lowerOnly,
         false,
         {{texts_.unknownError.bytes() + lowerOnly, kStyleError}}},
        {"reply text converted from UTF-8",
         "错误 busy",
         false,
         {{texts_.unknownError.bytes() + Gbk("错误 busy"), kStyleError}}},
        {"a long reply is quoted in part",
         std::string(1 << 20, 'y'),
         false,
         {{texts_.unknownError.bytes() + std::string(2000, 'y') + "...", kStyleError}}},
        {"our service finds no face",
         ourNoFace,
         false,
         {{texts_.noFace.bytes() + Explained(400), kStyleError}}},
        {"our service cannot fetch the address",
         ourDownloadFailed,
         false,
         {{texts_.unknownError.bytes() + ourDownloadFailed +
               Explained(202, {"https://h.example/p.png"}),
           kStyleError}}},
    };
    for (const Case& c : cases) {
        FakeUi ui;
        service_.ReplyToCheck(c.reply);
        EXPECT_EQ(FaceCheck(app_, ui, "https://h.example/p.png", "url"), c.accepted) << c.name;
        EXPECT_EQ(ui.messages, c.messages) << c.name;
        EXPECT_EQ(ui.busyRuns, 1) << c.name;
    }
}

// With the check box ticked, the raw reply comes first as an information box and the verdict's
// error box follows.
TEST_F(HandlersTest, FaceCheckWithTickedBoxShowsRawReplyFirst) {
    ui_.checkBox = 1;
    service_.ReplyToCheck(kNoFace);
    EXPECT_FALSE(FaceCheck(app_, ui_, "https://h.example/p.png", "url"));
    const std::vector<Message> expected = {{texts_.rawReply.bytes() + kNoFace, kStyleInformation},
                                           {texts_.noFace.bytes(), kStyleError}};
    EXPECT_EQ(ui_.messages, expected);
}

// The check box's caption promises that a long reply does not pop up: the raw-reply box shows a
// reply of up to 64 KiB and none longer, for the check and the merge alike; the verdict's own box
// follows either way.
TEST_F(HandlersTest, RawReplyBoxOnlyForRepliesThatFit) {
    // The limit is 64 KiB, that is 65536 bytes; the loop tries exactly 65536 and 65537.
    const std::size_t limit = std::size_t{64} << 10;
    const std::string refusal = R"({"errno":7,"msg":"busy"})";
    for (const std::size_t size : {limit, limit + 1}) {
        // Spaces pad the canned reply to exactly the size under test; the limit counts all of the
        // reply's bytes, padding included.
        const std::string noFace = kNoFace + std::string(size - std::strlen(kNoFace), ' ');
        FakeUi check;
        check.checkBox = 1;
        service_.ReplyToCheck(noFace);
        EXPECT_FALSE(FaceCheck(app_, check, "https://h.example/p.png", "url"));
        std::vector<Message> expected;
        if (size <= limit) {
            expected.push_back({texts_.rawReply.bytes() + noFace, kStyleInformation});
        }
        expected.push_back({texts_.noFace.bytes(), kStyleError});
        EXPECT_EQ(check.messages, expected) << size;

        // Trailing spaces keep the refusal valid JSON, so the merge still finds its message, busy.
        const std::string refused = refusal + std::string(size - refusal.size(), ' ');
        FakeUi merge;
        merge.checkBox = 1;
        Ready(app_.templateSlot, "url", "https://h.example/t.png");
        Ready(app_.targetSlot, "url", "https://h.example/g.png");
        // The merge uses its own queue of replies on the service, apart from the check's.
        service_.ReplyToMerge(refused);
        MergeFaces(app_, merge);
        expected.clear();
        if (size <= limit) {
            expected.push_back({texts_.rawReply.bytes() + refused, kStyleInformation});
        }
        expected.push_back({texts_.mergeRefused.bytes() + "busy", kStyleError});
        EXPECT_EQ(merge.messages, expected) << size;
    }
}

// No reply at all names the service and where it was looked for; a reply, even an empty one,
// keeps the reference wording. The raw-reply box still comes first when ticked.
TEST_F(HandlersTest, FaceCheckTellsAnUnreachableServiceFromAnEmptyReply) {
    // Nothing is expected to listen on loopback port 1, so no reply comes at all.
    const std::string dead = "https://127.0.0.1:1";
    for (int checkBox : {0, 1}) {
        FakeUi ui;
        ui.checkBox = checkBox;
        app_.addresses = ServiceAddresses::ForHost(dead);
        EXPECT_FALSE(FaceCheck(app_, ui, "https://h.example/p.png", "url"));
        std::vector<Message> expected;
        if (checkBox == 1) {
            // With no reply, the raw-reply box still shows, holding only its heading text.
            expected.push_back({texts_.rawReply.bytes(), kStyleInformation});
        }
        expected.push_back({texts_.checkUnreachable.bytes() + dead, kStyleError});
        EXPECT_EQ(ui.messages, expected) << checkBox;

        FakeUi replied;
        replied.checkBox = checkBox;
        app_.addresses = ServiceAddresses::ForHost(service_.Host());
        // An empty but real reply leads to the plain unknown-error box, without the address that
        // an unreachable service gets.
        service_.ReplyToCheck("");
        EXPECT_FALSE(FaceCheck(app_, replied, "https://h.example/p.png", "url"));
        EXPECT_EQ(replied.messages.back(), (Message{texts_.unknownError.bytes(), kStyleError}))
            << checkBox;
    }
}

// Each local check stores its file's Base64 in the context, so after two local files it holds the
// second.
TEST_F(HandlersTest, FaceCheckKeepsTheLastFilesBase64) {
    ui_.files["/a.png"] = ToBytes("first");
    ui_.files["/b.png"] = ToBytes("second");
    service_.ReplyToCheck(kAccepted);
    service_.ReplyToCheck(kAccepted);
    FaceCheck(app_, ui_, "/a.png", "base");
    FaceCheck(app_, ui_, "/b.png", "base");
    EXPECT_EQ(app_.lastCheckBase64, Base64Encode(ToBytes("second")));
    // A check by address does not change the stored Base64.
    FaceCheck(app_, ui_, "https://h.example/c.png", "url");  // an address leaves it alone
    EXPECT_EQ(app_.lastCheckBase64, Base64Encode(ToBytes("second")));
}

// ---------------------------------------------------------------------------------------------
// Slot transitions

TEST_F(HandlersTest, AddressAcceptedFillsSlotAndShowsFetchedPicture) {
    // An accepted address fills the slot and shows the picture downloaded from that address; the
    // other slot and box stay untouched.
    const std::string address = "https://h.example/face.png";
    ui_.inputAnswers.push_back(address);
    ui_.webFiles[address] = ToBytes("picture");
    service_.ReplyToCheck(kAccepted);

    SelectByAddress(app_, ui_, SlotId::Target);

    ASSERT_EQ(ui_.inputs.size(), 1u);
    EXPECT_EQ(ui_.inputs[0].prompt, texts_.addressPrompt.bytes());
    // The input box opens with the sample address of the slot being filled.
    EXPECT_EQ(ui_.inputs[0].initial, app_.addresses.targetSample);
    EXPECT_EQ(app_.targetSlot.ready, 1);
    EXPECT_EQ(app_.targetSlot.kind, "url");
    EXPECT_EQ(app_.targetSlot.source, address);
    EXPECT_EQ(ui_.webReads, std::vector<std::string>{address});
    EXPECT_EQ(ui_.LastPicture(PictureBox::Target), ToBytes("picture"));
    EXPECT_FALSE(ui_.LastPicture(PictureBox::Template).has_value());
    EXPECT_EQ(app_.templateSlot.ready, 0);  // the other slot is never touched
    // The check and the picture download each run inside a busy span; the boxes never do.
    EXPECT_EQ(ui_.busyRuns, 2);
    EXPECT_EQ(ui_.callsWhileBusy, std::vector<std::string>{"HttpFileRead"});
}

TEST_F(HandlersTest, InputBoxAlwaysOffersTheSampleAddress) {
    // The second answer is a cancel; the point is that its prompt still offers the sample, not the
    // address given before.
    ui_.inputAnswers = {std::string("https://h.example/1.png"), std::nullopt};
    service_.ReplyToCheck(kAccepted);
    SelectByAddress(app_, ui_, SlotId::Template);
    SelectByAddress(app_, ui_, SlotId::Template);
    ASSERT_EQ(ui_.inputs.size(), 2u);
    EXPECT_EQ(ui_.inputs[1].initial, app_.addresses.templateSample);
    // Both sample addresses end in fixed paths under the service's host.
    EXPECT_TRUE(app_.addresses.templateSample.ends_with("/face-merge/tpl2.png"));
    EXPECT_TRUE(app_.addresses.targetSample.ends_with("/face-merge/tar2.png"));
}

// A cancel and an empty answer behave alike: the source is cleared, but the ready flag and kind
// stay as they were and no check is sent.
TEST_F(HandlersTest, CancelledOrEmptyAddressOnlyEmptiesTheSource) {
    for (const std::optional<std::string>& answer :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        FakeUi ui;
        Ready(app_.templateSlot, "url", "https://h.example/old.png");
        ui.inputAnswers.push_back(answer);
        SelectByAddress(app_, ui, SlotId::Template);
        EXPECT_EQ(app_.templateSlot.ready, 1);
        EXPECT_EQ(app_.templateSlot.kind, "url");
        EXPECT_EQ(app_.templateSlot.source, "");
        EXPECT_TRUE(ui.pictures.empty());
        EXPECT_TRUE(ui.messages.empty());
    }
    EXPECT_TRUE(service_.Requests().empty());
}

// An address of spaces only is not trimmed; it is checked as three encoded spaces and stored as
// typed, and the no-face reply leaves the slot not ready.
TEST_F(HandlersTest, SpacesOnlyAddressGoesToTheCheck) {
    ui_.inputAnswers.push_back(std::string("   "));
    service_.ReplyToCheck(kNoFace);
    SelectByAddress(app_, ui_, SlotId::Target);
    EXPECT_EQ(service_.Requests().back().body, std::string(kBodyPrefixUrl) + "%20%20%20");
    EXPECT_EQ(app_.targetSlot.source, "   ");
    EXPECT_EQ(app_.targetSlot.ready, 0);
}

// A refused selection clears the ready flag and sets the box to an empty picture, but keeps the
// slot's earlier kind even when the new source came by another way.
TEST_F(HandlersTest, RefusalClearsPictureAndKeepsKind) {
    struct Case {
        const char* name;
        std::string kindBefore;
        std::function<void(AppContext&, FakeUi&)> select;
        std::string refused;
    };
    // The kind text stored for a local file.
    const std::string local = Gbk("本地");
    const Case cases[] = {
        {"file after a file", local,
         [](AppContext& app, FakeUi& ui) {
             ui.dialogAnswers.push_back(std::string("/b.png"));
             SelectByDialog(app, ui, SlotId::Template);
         },
         "/b.png"},
        {"drop after an address", "url",
         [](AppContext& app, FakeUi& ui) { SelectByDrop(app, ui, SlotId::Template, "/c.png"); },
         "/c.png"},
        {"address after a file", local,
         [](AppContext& app, FakeUi& ui) {
             ui.inputAnswers.push_back(std::string("https://h.example/x.png"));
             SelectByAddress(app, ui, SlotId::Template);
         },
         "https://h.example/x.png"},
    };
    for (const Case& c : cases) {
        FakeUi ui;
        Ready(app_.templateSlot, c.kindBefore, "/earlier.png");
        service_.ReplyToCheck(kNoFace);
        c.select(app_, ui);
        EXPECT_EQ(app_.templateSlot.ready, 0) << c.name;
        EXPECT_EQ(app_.templateSlot.kind, c.kindBefore) << c.name;
        EXPECT_EQ(app_.templateSlot.source, c.refused) << c.name;
        // Empty bytes and not nullopt: the box is set to nothing, not left with its old picture.
        EXPECT_EQ(ui.LastPicture(PictureBox::Template), Bytes{}) << c.name;
        EXPECT_EQ(ui.messages, (std::vector<Message>{{texts_.noFace.bytes(), kStyleError}}))
            << c.name;
    }
}

// The dialog is opened with the image filter, and a chosen file fills the slot with the local
// kind.
TEST_F(HandlersTest, DialogUsesTheFilterAndAcceptsAFile) {
    const std::string path = Gbk("/照片/脸.png");
    ui_.dialogAnswers.push_back(path);
    ui_.files[path] = ToBytes("png bytes");
    service_.ReplyToCheck(kAccepted);

    SelectByDialog(app_, ui_, SlotId::Target);

    // The filter is sent as a single GBK string: pairs of caption and pattern separated by bars.
    EXPECT_EQ(
        ui_.filters,
        std::vector<std::string>{
            Gbk("图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.jpeg;*.bmp;*.png|任意文件（*.*）|*.*")});
    EXPECT_EQ(app_.targetSlot.ready, 1);
    EXPECT_EQ(app_.targetSlot.kind, Gbk("本地"));
    EXPECT_EQ(app_.targetSlot.source, path);
    // Read once for the check and once for the display.
    EXPECT_EQ(ui_.fileReads, (std::vector<std::string>{path, path}));
    EXPECT_EQ(ui_.LastPicture(PictureBox::Target), ToBytes("png bytes"));
}

// With no dialog answer queued the fake dialog is cancelled, and the slot, box and service are
// left as they were.
TEST_F(HandlersTest, CancelledDialogChangesNothing) {
    Ready(app_.targetSlot, "url", "https://h.example/keep.png");
    SelectByDialog(app_, ui_, SlotId::Target);
    EXPECT_EQ(app_.targetSlot.ready, 1);
    EXPECT_EQ(app_.targetSlot.source, "https://h.example/keep.png");
    EXPECT_TRUE(ui_.pictures.empty());
    EXPECT_TRUE(service_.Requests().empty());
}

// Text dropped with several names is taken as one path, CRLFs included; no such file exists, so
// the body is the prefix alone, and the no-face reply refuses it.
TEST_F(HandlersTest, SeveralDroppedFilesAreCheckedAsOneText) {
    const std::string text = "/a.png\r\n/b.png\r\n";
    ui_.files["/a.png"] = ToBytes("a");
    service_.ReplyToCheck(kNoFace);
    SelectByDrop(app_, ui_, SlotId::Template, text);
    EXPECT_EQ(app_.templateSlot.source, text);
    EXPECT_EQ(service_.Requests().back().body, kBodyPrefixBase);  // the joined text reads nothing
    EXPECT_EQ(app_.templateSlot.ready, 0);
}

// A file that disappears after its check is read as nothing for the display.
class VanishingFileUi : public FakeUi {
  public:
    Bytes ReadWholeFile(const GbkText& path) override {
        Bytes bytes = FakeUi::ReadWholeFile(path);
        files.erase(path.bytes());
        return bytes;
    }
};

// The slot stays ready from its accepted check even though the display read nothing; the box gets
// empty bytes and no message is shown.
TEST_F(HandlersTest, FileDeletedAfterItsCheckLeavesAReadySlotWithoutPicture) {
    VanishingFileUi ui;
    ui.files["/gone.png"] = ToBytes("bytes");
    service_.ReplyToCheck(kAccepted);
    SelectByDrop(app_, ui, SlotId::Target, "/gone.png");
    EXPECT_EQ(app_.targetSlot.ready, 1);
    EXPECT_EQ(app_.targetSlot.kind, Gbk("本地"));
    EXPECT_EQ(ui.LastPicture(PictureBox::Target), Bytes{});
    EXPECT_TRUE(ui.messages.empty());
}

// ---------------------------------------------------------------------------------------------
// Merge

std::string MergeBody(const std::string& templateImage, const char* templateType,
                      const std::string& targetImage, const char* targetType) {
    // Builds the plain merge body with no escaping, the same way the handler fills it in.
    return R"({"image_template":{"image":")" + templateImage + R"(","image_type":")" +
           templateType + R"("},"image_target":{"image":")" + targetImage + R"(","image_type":")" +
           targetType + R"("},"version":"2.0"})";
}

// With only the template ready, the merge says not ready and stops before any file read or
// request.
TEST_F(HandlersTest, MergeNeedsBothSlotsReady) {
    Ready(app_.templateSlot, "url", "https://h.example/t.png");
    MergeFaces(app_, ui_);
    EXPECT_EQ(ui_.messages, (std::vector<Message>{{texts_.notReady.bytes(), kStyleError}}));
    EXPECT_TRUE(service_.Requests().empty());
    EXPECT_TRUE(ui_.fileReads.empty());
}

// Each case fixes both slots and checks the exact JSON sent; an address goes as URL and a local
// file as the Base64 of its bytes.
TEST_F(HandlersTest, MergeBodies) {
    const std::string local = Gbk("本地");
    struct Case {
        const char* name;
        ImageSlot templateSlot;
        ImageSlot targetSlot;
        std::string body;
    };
    // Trace: the target image is put in first, so the @1 inside it is then replaced by the
    // template address, and every #1 and #2, those inside addresses included, becomes URL, which
    // yields the expected target image.
    const Case cases[] = {
        {"both by address",
         {1, "url", "https://h.example/t.png"},
         {1, "url", "https://h.example/g.png"},
         MergeBody("https://h.example/t.png", "URL", "https://h.example/g.png", "URL")},
        {"both local",
         {1, local, "/t.png"},
         {1, local, "/g.png"},
         MergeBody(Base64Encode(ToBytes("template")), "BASE64", Base64Encode(ToBytes("target")),
                   "BASE64")},
        // Later replacements scan what earlier ones inserted.
        {"placeholders inside addresses",
         {1, "url", "http://t.example/#1"},
         {1, "url", "http://g.example/#2@1#1"},
         MergeBody("http://t.example/URL", "URL", "http://g.example/URLhttp://t.example/URLURL",
                   "URL")},
        {"empty file and empty source",
         {1, "url", ""},
         {1, local, "/empty.png"},
         MergeBody("", "URL", "", "BASE64")},
        {"ready local slot with empty source",
         {1, local, ""},
         {1, "url", "https://h.example/g.png"},
         MergeBody("", "BASE64", "https://h.example/g.png", "URL")},
        {"quote in an address is sent as it is",
         {1, "url", "https://h.example/a\"b\\.png"},
         {1, "url", "https://h.example/g.png"},
         MergeBody("https://h.example/a\"b\\.png", "URL", "https://h.example/g.png", "URL")},
    };
    // Files are set up again in a fresh fake UI for each case, and an empty reply is queued so
    // that each merge ends on the empty-reply box.
    for (const Case& c : cases) {
        FakeUi ui;
        ui.files["/t.png"] = ToBytes("template");
        ui.files["/g.png"] = ToBytes("target");
        ui.files["/empty.png"] = {};
        app_.templateSlot = c.templateSlot;
        app_.targetSlot = c.targetSlot;
        service_.ReplyToMerge("");
        MergeFaces(app_, ui);
        const RecordedRequest request = service_.Requests().back();
        EXPECT_EQ(request.target, "/aidemo?type=merge&apiType=face") << c.name;
        EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded") << c.name;
        EXPECT_EQ(request.body, c.body) << c.name;
        EXPECT_EQ(ui.messages,
                  (std::vector<Message>{{texts_.mergeEmptyReply.bytes(), kStyleError}}))
            << c.name;
        EXPECT_TRUE(ui.pictures.empty()) << c.name;
    }
    // Slots of neither kind leave the body's placeholders as they are.
    FakeUi ui;
    // A kind that is neither address nor local replaces nothing: the body keeps @1, #1, @2 and #2,
    // and no file is read.
    app_.templateSlot = {1, "file", "/t.png"};
    app_.targetSlot = {1, "file", "/g.png"};
    EXPECT_EQ(MergeRequestBody(app_, ui), MergeBody("@1", "#1", "@2", "#2"));
    EXPECT_TRUE(ui.fileReads.empty());
}

// Every reply, with the check box off and on: the raw reply comes first when ticked, then the
// box of that reply. A merge that gives no new picture always says why.
TEST_F(HandlersTest, MergeRepliesByMarkers) {
    // The picture starts with the PNG signature and goes into the reply as Base64.
    const Bytes picture = ToBytes("\x89PNG\r\n\x1A\n merged picture bytes");
    const std::string full = MergedReply(Base64Encode(picture));
    const std::string failed = R"({"msg":"image download fail","x":"success"})";
    const std::string refused =
        R"({"errno":401,"msg":"pic not has face: image_template","data":{"error_code":401,)"
        R"("error_msg":"pic not has face: image_template"}})";
    const std::string refusedInChinese = R"({"errno":7,"msg":"服务繁忙"})";
    const std::string ourDownloadFailed =
        R"({"errno":204,"msg":"image download fail: timed out","data":{"error_code":204,)"
        R"("error_msg":"image download fail: timed out"}})";
    const std::string longMessage = R"({"msg":")" + std::string(5000, 'x') + R"("})";
    const std::string html = "<html><body>502 Bad Gateway</body></html>";
    const std::string capitalOnly = R"({"error_msg":"SUCCESS"})";
    // Messages are those after the optional raw box; picture nullopt means the merged box was
    // never set, empty bytes that it was cleared.
    struct Case {
        const char* name;
        std::string reply;
        std::vector<Message> messages;  // after the raw-reply box
        std::optional<Bytes> picture;   // nullopt: the merged box is not touched
        std::optional<bool> boxShows = std::nullopt;
    };
    // A failed download is looked for before success, so a reply with both markers counts as
    // failed.
    const Case cases[] = {
        {"full road", full, {}, picture},
        {"download failure wins over success",
         failed,
         {{texts_.downloadFailed.bytes(), kStyleError}},
         std::nullopt},
        {"our service's failed download names both addresses",
         ourDownloadFailed,
         {{texts_.downloadFailed.bytes() +
               Explained(204, {"https://h.example/t.png", "https://h.example/g.png"}),
           kStyleError}},
         std::nullopt},
        {"the service's own error",
         refused,
         {{texts_.mergeRefused.bytes() + "pic not has face: image_template" + Explained(401),
           kStyleError}},
         std::nullopt},
        {"the service's error in Chinese",
         refusedInChinese,
         {{texts_.mergeRefused.bytes() + Gbk("服务繁忙"), kStyleError}},
         std::nullopt},
        {"a very long message is shortened",
         longMessage,
         {{texts_.mergeRefused.bytes() + std::string(600, 'x') + "...", kStyleError}},
         std::nullopt},
        {"a reply that is no JSON",
         html,
         {{texts_.mergeUnrecognised.bytes() + html, kStyleError}},
         std::nullopt},
        {"capital SUCCESS only",
         capitalOnly,
         {{texts_.mergeUnrecognised.bytes() + capitalOnly, kStyleError}},
         std::nullopt},
        {"an empty reply", "", {{texts_.mergeEmptyReply.bytes(), kStyleError}}, std::nullopt},
        {"success that is no JSON",
         "success <html>",
         {{texts_.mergeNoPicture.bytes(), kStyleError}},
         Bytes{}},
        {"success without the picture",
         R"({"msg":"success","data":{}})",
         {{texts_.mergeNoPicture.bytes(), kStyleError}},
         Bytes{}},
        {"picture that is no Base64",
         MergedReply("not base64!"),
         {{texts_.mergeNoPicture.bytes(), kStyleError}},
         Bytes{}},
        {"picture the box cannot show",
         full,
         {{texts_.mergeNoPicture.bytes(), kStyleError}},
         picture,
         false},
    };
    for (const Case& c : cases) {
        for (int checkBox : {0, 1}) {
            FakeUi ui;
            ui.checkBox = checkBox;
            ui.picturesShow = c.boxShows;
            Ready(app_.templateSlot, "url", "https://h.example/t.png");
            Ready(app_.targetSlot, "url", "https://h.example/g.png");
            service_.ReplyToMerge(c.reply);
            MergeFaces(app_, ui);
            std::vector<Message> expected;
            if (checkBox == 1) {
                // The raw box shows the reply converted from UTF-8 to GBK, in full.
                expected.push_back(
                    {texts_.rawReply.bytes() + Gbk(c.reply.c_str()), kStyleInformation});
            }
            expected.insert(expected.end(), c.messages.begin(), c.messages.end());
            EXPECT_EQ(ui.messages, expected) << c.name << ", box " << checkBox;
            EXPECT_EQ(ui.LastPicture(PictureBox::Merged), c.picture) << c.name;
            EXPECT_FALSE(ui.LastPicture(PictureBox::Template).has_value()) << c.name;
        }
    }
}

// With no reply at all, the merge names the service by its origin after the unreachable text, and
// no picture box is touched.
TEST_F(HandlersTest, MergeWithoutAnyReplyNamesTheServiceAddress) {
    const std::string dead = "https://127.0.0.1:1";
    app_.addresses = ServiceAddresses::ForHost(dead);
    for (int checkBox : {0, 1}) {
        FakeUi ui;
        ui.checkBox = checkBox;
        Ready(app_.templateSlot, "url", "https://h.example/t.png");
        Ready(app_.targetSlot, "url", "https://h.example/g.png");
        MergeFaces(app_, ui);
        std::vector<Message> expected;
        if (checkBox == 1) {
            expected.push_back({texts_.rawReply.bytes(), kStyleInformation});
        }
        expected.push_back({texts_.mergeUnreachable.bytes() + dead, kStyleError});
        EXPECT_EQ(ui.messages, expected) << checkBox;
        EXPECT_TRUE(ui.pictures.empty());
    }
}

// Reading the service's message leaves the document of the last merge as it was.
TEST_F(HandlersTest, MergeFailureLeavesTheGlobalDocumentAlone) {
    Ready(app_.templateSlot, "url", "https://h.example/t.png");
    Ready(app_.targetSlot, "url", "https://h.example/g.png");
    service_.ReplyToMerge(MergedReply("QUJD"));
    MergeFaces(app_, ui_);
    service_.ReplyToMerge(R"({"errno":500,"msg":"service busy, try again"})");
    MergeFaces(app_, ui_);
    EXPECT_EQ(ui_.messages.back(),
              (Message{texts_.mergeRefused.bytes() + "service busy, try again" + Explained(500),
                       kStyleError}));
    EXPECT_EQ(app_.json->GetMemberText("data.result.merge_image"), "QUJD");
}

// A reply too long, or still arriving when its time is up, is cut off and fails like a broken
// one: no bytes, though the headers came. Both streams would end, much later and much larger.
TEST_F(HandlersTest, ServiceRepliesBeyondTheirBoundsFail) {
    using std::chrono::milliseconds;
    // The caps are 256 KiB and 1 s. One stream is sized to pass the byte cap and the other paced
    // to outlast the time cap, and both must fail as if nothing had come.
    app_.serviceReplyBytes = std::size_t{256} << 10;
    app_.serviceReplyTime = milliseconds(1000);
    struct Case {
        const char* name;
        test::StreamedReply stream;
    };
    const Case cases[] = {
        {"too long",
         {std::string(std::size_t{64} << 10, 'x'), milliseconds(0), std::size_t{8} << 20}},
        {"too slow", {std::string(16, 'x'), milliseconds(100), 1200}},
    };
    for (const Case& c : cases) {
        for (const bool merge : {false, true}) {
            FakeUi ui;
            const auto start = std::chrono::steady_clock::now();
            if (merge) {
                Ready(app_.templateSlot, "url", "https://h.example/t.png");
                Ready(app_.targetSlot, "url", "https://h.example/g.png");
                service_.StreamToMerge(c.stream);
                MergeFaces(app_, ui);
                EXPECT_EQ(ui.messages,
                          (std::vector<Message>{{texts_.mergeEmptyReply.bytes(), kStyleError}}))
                    << c.name;
            } else {
                service_.StreamToCheck(c.stream);
                EXPECT_FALSE(FaceCheck(app_, ui, "https://h.example/p.png", "url")) << c.name;
                EXPECT_EQ(ui.messages,
                          (std::vector<Message>{{texts_.unknownError.bytes(), kStyleError}}))
                    << c.name;
            }
            // Both the connect and stall times are 3 s, so finishing sooner shows that the reply's
            // own bounds cut it off.
            EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000))
                << c.name << (merge ? ", merge" : ", check");
        }
    }
}

// From the reply to the last engine release, a merge's reading of the reply has one deadline,
// whatever the reply: each engine step may run up to its own budget, but they cannot add up.
TEST_F(HandlersTest, MergeReplyReadingHasOneDeadline) {
    using std::chrono::milliseconds;
    // Each engine step may use up to 500 ms, but all reading of one reply shares 700 ms. Three
    // steps of 450 ms would add up to 1350 ms, over the 1300 ms bound checked below.
    const milliseconds replyBudget(700);
    ScopedEngineLimits limits({milliseconds(500), std::size_t{64} << 20, replyBudget});
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"refusal with slow getters and finalizer", test::SlowRefusalReply(450)},
        {"refusal with getters that never return", test::SlowRefusalReply(-1)},
        {"success with every step slow", test::SlowAtEveryStepReply(450)},
    };
    for (const Case& c : cases) {
        FakeUi ui;
        Ready(app_.templateSlot, "url", "https://h.example/t.png");
        Ready(app_.targetSlot, "url", "https://h.example/g.png");
        service_.ReplyToMerge(c.reply);
        const auto start = std::chrono::steady_clock::now();
        MergeFaces(app_, ui);
        EXPECT_LT(std::chrono::steady_clock::now() - start, replyBudget + milliseconds(600))
            << c.name;
        // Whatever stopped the reading, the user gets exactly one error box.
        ASSERT_EQ(ui.messages.size(), 1u) << c.name;
        EXPECT_EQ(ui.messages[0].style, kStyleError) << c.name;
    }
}

// Given time, the same slow refusal is read to its message: only the deadline stopped it above.
TEST_F(HandlersTest, SlowRefusalGivesItsMessageWithTimeEnough) {
    // At 50 ms a step the same refusal finishes well within the budget and its message, slow, is
    // shown.
    Ready(app_.templateSlot, "url", "https://h.example/t.png");
    Ready(app_.targetSlot, "url", "https://h.example/g.png");
    service_.ReplyToMerge(test::SlowRefusalReply(50));
    MergeFaces(app_, ui_);
    EXPECT_EQ(ui_.messages,
              (std::vector<Message>{{texts_.mergeRefused.bytes() + "slow", kStyleError}}));
}

// The origin is the scheme, host and port, with any path or query removed.
TEST(ServiceReply, OriginAndShortening) {
    EXPECT_EQ(ServiceOrigin("https://127.0.0.1:47815/aidemo?type=merge&apiType=face"),
              "https://127.0.0.1:47815");
    EXPECT_EQ(ServiceOrigin("https://h.example?x=1"), "https://h.example");
    EXPECT_EQ(ServiceOrigin("https://h.example"), "https://h.example");
    // Each character takes two bytes, so the text is 8 bytes long.
    const std::string chinese = Gbk("人脸服务");  // four double-byte characters
    const auto shorten = [](const std::string& text, std::size_t limit) {
        return ShortenForDisplay(GbkText(text), limit).bytes();
    };
    // The limit counts bytes and never splits a character: at 5 bytes only two characters fit;
    // after a one-byte a at 4 bytes only one fits.
    EXPECT_EQ(shorten(chinese, 8), chinese);
    EXPECT_EQ(shorten(chinese, 5), Gbk("人脸") + "...");
    EXPECT_EQ(shorten("a" + chinese, 4), "a" + Gbk("人") + "...");
    EXPECT_EQ(shorten("abcdef", 3), "abc...");
    const auto message = [](const char* reply) {
        return ServiceErrorMessage(GbkText(reply)).bytes();
    };
    // error_msg under data is taken even when msg says success, and a top-level error_msg is
    // trimmed; a msg that is not a string, or text that is not JSON, gives an empty message.
    EXPECT_EQ(message(R"({"msg":"success","data":{"error_msg":"bad"}})"), "bad");
    EXPECT_EQ(message(R"({"msg":"SUCCESS","error_msg":" late "})"), "late");
    EXPECT_EQ(message(R"({"msg":17})"), "");
    EXPECT_EQ(message("not json"), "");
}

// Local files are read again at each press, so a file changed between presses is sent as it now
// is.
TEST_F(HandlersTest, MergeReadsLocalFilesAgainAtEveryPress) {
    const std::string local = Gbk("本地");
    Ready(app_.templateSlot, local, "/t.png");
    Ready(app_.targetSlot, local, "/g.png");
    ui_.files["/t.png"] = ToBytes("one");
    ui_.files["/g.png"] = ToBytes("two");
    service_.ReplyToMerge("");
    MergeFaces(app_, ui_);
    ui_.files["/t.png"] = ToBytes("changed");
    service_.ReplyToMerge("");
    MergeFaces(app_, ui_);
    // Target first, then template, at each press.
    EXPECT_EQ(ui_.fileReads, (std::vector<std::string>{"/g.png", "/t.png", "/g.png", "/t.png"}));
    EXPECT_EQ(service_.Requests().back().body, MergeBody(Base64Encode(ToBytes("changed")), "BASE64",
                                                         Base64Encode(ToBytes("two")), "BASE64"));
}

// A successful merge leaves the parsed reply in the context's document and shows the decoded
// picture.
TEST_F(HandlersTest, MergeLeavesTheParsedReplyInTheGlobalDocument) {
    Ready(app_.templateSlot, "url", "https://h.example/t.png");
    Ready(app_.targetSlot, "url", "https://h.example/g.png");
    service_.ReplyToMerge(MergedReply("QUJD"));
    MergeFaces(app_, ui_);
    EXPECT_EQ(app_.json->GetMemberText("data.result.merge_image"), "QUJD");
    // QUJD in Base64 is the bytes ABC.
    EXPECT_EQ(ui_.LastPicture(PictureBox::Merged), ToBytes("ABC"));
}

// The request and the parse each run inside a busy span, and neither boxes nor the picture are set
// during one.
TEST_F(HandlersTest, RequestsRunWhileBusy) {
    Ready(app_.templateSlot, "url", "https://h.example/t.png");
    Ready(app_.targetSlot, "url", "https://h.example/g.png");
    service_.ReplyToMerge(MergedReply("QUJD"));
    MergeFaces(app_, ui_);
    // The request and the parse each run inside a busy span; the dialogs never do.
    EXPECT_EQ(ui_.busyRuns, 2);
    for (const std::string& call : ui_.callsWhileBusy) {
        EXPECT_NE(call, "MessageBox");
        EXPECT_NE(call, "SetPicture");
    }
}

// Each of the window's events fills the slot it names, and only that one.
TEST_F(HandlersTest, EachEventFillsItsOwnSlot) {
    const std::string address = "https://h.example/face.png";
    struct Case {
        const char* name;
        std::function<void(WindowEvents&, FakeUi&)> send;
        SlotId filled;
        const char* source;
    };
    const Case cases[] = {
        {"address, template",
         [&](WindowEvents& events, FakeUi& ui) {
             ui.inputAnswers.push_back(address);
             events.UrlTemplatePressed();
         },
         SlotId::Template, "https://h.example/face.png"},
        {"address, target",
         [&](WindowEvents& events, FakeUi& ui) {
             ui.inputAnswers.push_back(address);
             events.UrlTargetPressed();
         },
         SlotId::Target, "https://h.example/face.png"},
        {"local file, template",
         [](WindowEvents& events, FakeUi& ui) {
             ui.dialogAnswers.push_back(std::string("/chosen.png"));
             events.LocalTemplatePressed();
         },
         SlotId::Template, "/chosen.png"},
        {"local file, target",
         [](WindowEvents& events, FakeUi& ui) {
             ui.dialogAnswers.push_back(std::string("/chosen.png"));
             events.LocalTargetPressed();
         },
         SlotId::Target, "/chosen.png"},
        {"drop, template",
         [](WindowEvents& events, FakeUi&) { events.FilesDroppedTemplate(GbkText("/chosen.png")); },
         SlotId::Template, "/chosen.png"},
        {"drop, target",
         [](WindowEvents& events, FakeUi&) { events.FilesDroppedTarget(GbkText("/chosen.png")); },
         SlotId::Target, "/chosen.png"},
    };
    for (const Case& c : cases) {
        FakeUi ui;
        ui.files["/chosen.png"] = ToBytes("\x89PNG\r\n\x1A\n file");
        ui.webFiles[address] = ToBytes("\x89PNG\r\n\x1A\n fetched");
        // Both slots start empty, so a stray fill of the other slot would show.
        app_.templateSlot = {};
        app_.targetSlot = {};
        service_.ReplyToCheck(kAccepted);
        const std::unique_ptr<WindowEvents> events = MakeHandlers(app_, ui);
        c.send(*events, ui);

        const SlotId other = c.filled == SlotId::Template ? SlotId::Target : SlotId::Template;
        const PictureBox box =
            c.filled == SlotId::Template ? PictureBox::Template : PictureBox::Target;
        const PictureBox otherBox =
            c.filled == SlotId::Template ? PictureBox::Target : PictureBox::Template;
        EXPECT_EQ(Slot(c.filled).ready, 1) << c.name;
        EXPECT_EQ(Slot(c.filled).source, c.source) << c.name;
        EXPECT_EQ(Slot(other).ready, 0) << c.name;
        EXPECT_EQ(Slot(other).source, "") << c.name;
        EXPECT_TRUE(ui.LastPicture(box).has_value()) << c.name;
        EXPECT_FALSE(ui.LastPicture(otherBox).has_value()) << c.name;
        // Only the address events open the input box, and its sample must match the slot the event
        // names.
        if (!ui.inputs.empty()) {
            EXPECT_EQ(ui.inputs[0].initial, c.filled == SlotId::Template
                                                ? app_.addresses.templateSample
                                                : app_.addresses.targetSample)
                << c.name;
        }
    }
    // The merge press asks for both slots.
    FakeUi ui;
    // The target slot is still ready from the last case, so the not-ready box shows that the merge
    // asks for both slots.
    app_.templateSlot = {};
    MakeHandlers(app_, ui)->MergePressed();
    EXPECT_EQ(ui.messages, (std::vector<Message>{{texts_.notReady.bytes(), kStyleError}}));
}

}  // namespace
}  // namespace quill

// ---------------------------------------------------------------------------------------------
// Faces and merge degree

namespace quill {
namespace {

// A face check reply as the reference service writes it, with two faces.
constexpr char kTwoFaces[] =
    R"({"errno":0,"msg":"SUCCESS","data":{"error_code":0,"error_msg":"SUCCESS","result":)"
    R"({"face_num":2,"image_width":640,"image_height":400,"face_list":[)"
    R"({"location":{"left":400,"top":60,"width":120,"height":130},"score":1.2},)"
    R"({"location":{"left":80,"top":90,"width":100,"height":110},"score":0.9}],)"
    R"("merge_face_index":1}}})";

// The reader takes the picture's size, each listed face's outline and the service's chosen face;
// picked starts at -1, and Marked gives the pick if there is one, else the choice.
TEST(FacesFromCheckReply, ReadsTheListedFacesAndTheChoice) {
    const SlotFaces two = FacesFromCheckReply(GbkText(kTwoFaces));
    EXPECT_EQ(two.imageWidth, 640);
    EXPECT_EQ(two.imageHeight, 400);
    EXPECT_EQ(two.faces, (std::vector<FaceOutline>{{400, 60, 120, 130}, {80, 90, 100, 110}}));
    EXPECT_EQ(two.chosen, 1);
    EXPECT_EQ(two.picked, -1);
    EXPECT_EQ(two.Marked(), 1);

    auto reply = [](const std::string& faces, const std::string& extra = "") {
        return GbkText(R"({"msg":"SUCCESS","data":{"result":{"image_width":100,"image_height":80,)"
                       R"("face_list":[)" +
                       faces + "]" + extra + "}}}");
    };
    struct Case {
        const char* name;
        GbkText reply;
        std::size_t faces;
        int chosen;
    };
    // A missing or out-of-range choice falls back to the first face; an outline that lies outside
    // the picture, has zero width, holds a fraction or a text, or has no location is dropped, and
    // with no faces the choice is -1.
    const Case cases[] = {
        {"no choice named: the first listed",
         reply(R"({"location":{"left":1,"top":2,"width":3,"height":4}})"), 1, 0},
        {"a choice past the list: the first",
         reply(R"({"location":{"left":1,"top":2,"width":3,"height":4}})",
               R"(,"merge_face_index":7)"),
         1, 0},
        {"outside the picture", reply(R"({"location":{"left":90,"top":2,"width":30,"height":4}})"),
         0, -1},
        {"no width", reply(R"({"location":{"left":1,"top":2,"width":0,"height":4}})"), 0, -1},
        {"a fraction", reply(R"({"location":{"left":1.5,"top":2,"width":3,"height":4}})"), 0, -1},
        {"a text", reply(R"({"location":{"left":"1","top":2,"width":3,"height":4}})"), 0, -1},
        {"no location", reply(R"({"box":{"left":1,"top":2,"width":3,"height":4}})"), 0, -1},
        {"no JSON", GbkText("SUCCESS, but no JSON"), 0, -1},
        {"an older reply without faces", GbkText(kAccepted), 0, -1},
    };
    for (const Case& c : cases) {
        const SlotFaces faces = FacesFromCheckReply(c.reply);
        EXPECT_EQ(faces.faces.size(), c.faces) << c.name;
        EXPECT_EQ(faces.chosen, c.chosen) << c.name;
    }
    // A hostile list is cut short.
    std::string many;
    // Builds a list of 500 valid faces; only the first kMaxListedFaces are kept.
    for (int i = 0; i < 500; ++i) {
        many +=
            std::string(i ? "," : "") + R"({"location":{"left":1,"top":2,"width":3,"height":4}})";
    }
    EXPECT_EQ(FacesFromCheckReply(reply(many)).faces.size(), std::size_t{kMaxListedFaces});
}

// An accepted picture shows its faces with the service's choice marked; a refused one shows
// none, and its slot forgets the faces of the picture before.
TEST_F(HandlersTest, FaceCheckShowsTheFacesOfAnAcceptedPicture) {
    ui_.files["/two.png"] = ToBytes("\x89PNG\r\n\x1a\n two");
    service_.ReplyToCheck(kTwoFaces);
    SelectByDrop(app_, ui_, SlotId::Template, "/two.png");
    // An accepted check shows its faces once, with the service's choice marked, and stores them in
    // the slot's faces.
    ASSERT_EQ(ui_.faceShows.size(), 1u);
    EXPECT_EQ(ui_.faceShows[0].box, PictureBox::Template);
    EXPECT_EQ(ui_.faceShows[0].faces.faces.size(), 2u);
    EXPECT_EQ(ui_.faceShows[0].faces.Marked(), 1);
    EXPECT_EQ(app_.templateFaces, ui_.faceShows[0].faces);

    // Picking a face stores the pick and shows the faces again with the pick marked.
    PickFace(app_, ui_, SlotId::Template, 0);
    EXPECT_EQ(app_.templateFaces.picked, 0);
    EXPECT_EQ(ui_.faceShows.back().faces.Marked(), 0);
    // Out of range: nothing changes.
    PickFace(app_, ui_, SlotId::Template, 2);
    PickFace(app_, ui_, SlotId::Target, 0);
    EXPECT_EQ(ui_.faceShows.size(), 2u);

    // A refused picture shows no faces and resets the slot's faces, dropping the earlier ones and
    // their pick.
    service_.ReplyToCheck(kNoFace);
    SelectByDrop(app_, ui_, SlotId::Template, "/two.png");
    EXPECT_TRUE(ui_.faceShows.back().faces.faces.empty());
    EXPECT_EQ(app_.templateFaces, SlotFaces{});
}

// Without a pick and at 100% the body is the plain one, byte for byte; a pick adds face_rect to
// its image only, a degree adds merge_degree.
TEST_F(HandlersTest, MergeBodyCarriesPicksAndDegreeOnlyWhenChosen) {
    Ready(app_.templateSlot, "url", "https://h.example/t.png");
    Ready(app_.targetSlot, "url", "https://h.example/g.png");
    const std::string plain =
        MergeBody("https://h.example/t.png", "URL", "https://h.example/g.png", "URL");
    // Both slots know two faces, but with no pick and the full degree the body stays the plain
    // one.
    app_.templateFaces = FacesFromCheckReply(GbkText(kTwoFaces));
    app_.targetFaces = FacesFromCheckReply(GbkText(kTwoFaces));
    FakeUi ui;
    EXPECT_EQ(MergeRequestBody(app_, ui), plain);

    // A pick adds the outline of that face as face_rect inside its own image object only.
    app_.templateFaces.picked = 0;
    EXPECT_EQ(MergeRequestBody(app_, ui),
              R"({"image_template":{"image":"https://h.example/t.png","image_type":"URL",)"
              R"("face_rect":{"left":400,"top":60,"width":120,"height":130}},)"
              R"("image_target":{"image":"https://h.example/g.png","image_type":"URL"},)"
              R"("version":"2.0"})");
    app_.templateFaces.picked = -1;
    app_.targetFaces.picked = 1;
    // A degree other than full adds merge_degree after version.
    app_.mergeDegree = 70;
    EXPECT_EQ(MergeRequestBody(app_, ui),
              R"({"image_template":{"image":"https://h.example/t.png","image_type":"URL"},)"
              R"("image_target":{"image":"https://h.example/g.png","image_type":"URL",)"
              R"("face_rect":{"left":80,"top":90,"width":100,"height":110}},)"
              R"("version":"2.0","merge_degree":70})");
    app_.targetFaces.picked = -1;
    app_.mergeDegree = kFullMergeDegree;
    EXPECT_EQ(MergeRequestBody(app_, ui), plain);
}

// Choosing a degree merges again at once and keeps the degree for the merges after it; a value
// that is not one of the steps does nothing.
TEST_F(HandlersTest, ChosenMergeDegreeMergesAgainAndStays) {
    // Choosing a degree runs a merge at once with that degree and stores it, so the next press of
    // merge sends it again.
    Ready(app_.templateSlot, "url", "https://h.example/t.png");
    Ready(app_.targetSlot, "url", "https://h.example/g.png");
    auto handlers = MakeHandlers(app_, ui_);
    service_.ReplyToMerge(MergedReply("QUJD"));
    handlers->MergeDegreeChosen(50);
    ASSERT_EQ(service_.Requests().size(), 1u);
    EXPECT_NE(service_.Requests().back().body.find(R"(,"merge_degree":50})"), std::string::npos);
    service_.ReplyToMerge(MergedReply("QUJD"));
    handlers->MergePressed();
    ASSERT_EQ(service_.Requests().size(), 2u);
    EXPECT_NE(service_.Requests().back().body.find(R"(,"merge_degree":50})"), std::string::npos);
    // 42 is not one of the steps: no request is sent and the stored degree stays 50.
    handlers->MergeDegreeChosen(42);
    EXPECT_EQ(service_.Requests().size(), 2u);
    EXPECT_EQ(app_.mergeDegree, 50);
    service_.ReplyToMerge(MergedReply("QUJD"));
    // Choosing 100 merges again with the plain body, with no merge_degree.
    handlers->MergeDegreeChosen(100);
    ASSERT_EQ(service_.Requests().size(), 3u);
    EXPECT_EQ(service_.Requests().back().body,
              MergeBody("https://h.example/t.png", "URL", "https://h.example/g.png", "URL"));
}

}  // namespace
}  // namespace quill
