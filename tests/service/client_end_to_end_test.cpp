// The client's own face check and merge, with the recording fake UI, against the real reference
// service on loopback, trusted as the window trusts it: its certificate file, at its address.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/face_check.h"
#include "app/handlers.h"
#include "app/merge_faces.h"
#include "app/refusal_texts.h"
#include "app/texts.h"
#include "http/web_settings.h"
#include "json/json_document.h"
#include "service/face_service.h"
#include "tests/service/test_samples.h"
#include "tests/support/fake_ui.h"
#include "text/gbk_codec.h"

namespace quill {
namespace {

using testing::FakeUi;

// Reads a sample picture from QUILL_SAMPLES_DIR; a missing file gives empty bytes, which SetUp
// rejects.
Bytes Sample(const std::string& name) {
    std::ifstream in(std::string(QUILL_SAMPLES_DIR) + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One service thread serves every test in the suite, started once in SetUpTestSuite. Each test
// points the web settings at its loopback address and certificate, and TearDown restores the
// earlier settings.
class ClientAgainstServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = std::make_unique<service::ServiceThread>(service::testing::TestServiceConfig());
    }
    static void TearDownTestSuite() { service_.reset(); }

    void SetUp() override {
        // A service that failed to start stops each test and shows its error.
        ASSERT_TRUE(service_->ok()) << service_->error();
        const std::string host = "https://127.0.0.1:" + std::to_string(service_->Port());
        saved_ = CurrentWebSettings();
        WebSettings settings = saved_;
        settings.extraCertificateFile = QUILL_TEST_SERVICE_CERT;
        settings.extraCertificateAddress = host;
        SetWebSettings(settings);
        app_.addresses = ServiceAddresses::ForHost(host);
        app_.json = std::make_unique<JsonDocument>();
        for (const char* name : {"astronaut.png", "grace_hopper.png", "coffee.png"}) {
            // The fake UI hands out these bytes when a handler opens the /samples/ path, so no
            // real file is opened by the client.
            ui_.files[std::string("/samples/") + name] = Sample(name);
            ASSERT_FALSE(ui_.files[std::string("/samples/") + name].empty()) << name;
        }
    }
    void TearDown() override {
        app_.json->Destroy();
        SetWebSettings(saved_);
    }

    static std::unique_ptr<service::ServiceThread> service_;
    AppContext app_;
    FakeUi ui_;
    WebSettings saved_;
};

std::unique_ptr<service::ServiceThread> ClientAgainstServiceTest::service_;

// Two accepted pictures show no message. The refused one shows the noFace text, a blank line and
// the explanation for status 400, all as GBK bytes.
TEST_F(ClientAgainstServiceTest, FaceCheckAcceptsFacesAndRefusesOthers) {
    EXPECT_TRUE(FaceCheck(app_, ui_, "/samples/astronaut.png", "base"));
    EXPECT_TRUE(FaceCheck(app_, ui_, app_.addresses.targetSample, "url"));
    EXPECT_TRUE(ui_.messages.empty());

    EXPECT_FALSE(FaceCheck(app_, ui_, "/samples/coffee.png", "base"));
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0].text, GbkTexts().noFace.bytes() + "\r\n\r\n" +
                                        GbkFromUtf8(RefusalExplanationUtf8(400, {})).bytes());
}

// Each drop leaves its slot ready at 1; the merged picture must decode as 512 × 512, the
// template's size.
TEST_F(ClientAgainstServiceTest, DroppedFilesMergeIntoAPictureOfTheTemplatesSize) {
    SelectByDrop(app_, ui_, SlotId::Template, "/samples/astronaut.png");
    SelectByDrop(app_, ui_, SlotId::Target, "/samples/grace_hopper.png");
    ASSERT_EQ(app_.templateSlot.ready, 1);
    ASSERT_EQ(app_.targetSlot.ready, 1);

    MergeFaces(app_, ui_);
    EXPECT_TRUE(ui_.messages.empty());
    const std::optional<Bytes> merged = ui_.LastPicture(PictureBox::Merged);
    ASSERT_TRUE(merged.has_value());
    const cv::Mat picture = cv::imdecode(*merged, cv::IMREAD_COLOR);
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(picture.cols, 512);
    EXPECT_EQ(picture.rows, 512);
}

TEST_F(ClientAgainstServiceTest, SampleAddressesMergeAndAFailedDownloadIsReported) {
    // The fake UI answers the two address prompts in order and serves the template's bytes for its
    // address.
    ui_.inputAnswers = {app_.addresses.templateSample, app_.addresses.targetSample};
    ui_.webFiles[app_.addresses.templateSample] = Sample("astronaut.png");
    SelectByAddress(app_, ui_, SlotId::Template);
    SelectByAddress(app_, ui_, SlotId::Target);
    ASSERT_EQ(app_.templateSlot.kind, "url");
    ASSERT_EQ(app_.targetSlot.kind, "url");

    MergeFaces(app_, ui_);
    EXPECT_TRUE(ui_.messages.empty());
    ASSERT_TRUE(ui_.LastPicture(PictureBox::Merged).has_value());
    EXPECT_FALSE(cv::imdecode(*ui_.LastPicture(PictureBox::Merged), cv::IMREAD_COLOR).empty());

    // A template address that nothing serves: the service says so, and the picture stays.
    const std::size_t pictures = ui_.pictures.size();
    app_.templateSlot.source = "https://127.0.0.1:1/nothing.png";
    MergeFaces(app_, ui_);
    ASSERT_EQ(ui_.messages.size(), 1u);
    // Followed by what happened, with the address, and what to do.
    EXPECT_EQ(ui_.messages[0].text.rfind(GbkTexts().downloadFailed.bytes() + "\r\n\r\n", 0), 0u)
        << ui_.messages[0].text;
    EXPECT_NE(ui_.messages[0].text.find("https://127.0.0.1:1/nothing.png"), std::string::npos);
    // The count of pictures shown is unchanged, so the failed merge put up no picture.
    EXPECT_EQ(ui_.pictures.size(), pictures);
}

// A merge the service refuses shows the service's reason, and the earlier picture stays.
TEST_F(ClientAgainstServiceTest, RefusedMergeShowsTheServicesReason) {
    // Slots are filled directly with ready 1, the local kind text and a path, so no selection
    // handler runs.
    app_.templateSlot = {1, GbkTexts().kindLocal.bytes(), "/samples/coffee.png"};
    app_.targetSlot = {1, GbkTexts().kindLocal.bytes(), "/samples/grace_hopper.png"};
    MergeFaces(app_, ui_);
    ASSERT_EQ(ui_.messages.size(), 1u);
    // The service's own refusal text sits between the mergeRefused prefix and the explanation for
    // status 401.
    EXPECT_EQ(ui_.messages[0].text,
              GbkTexts().mergeRefused.bytes() + "pic not has face: image_template" + "\r\n\r\n" +
                  GbkFromUtf8(RefusalExplanationUtf8(401, {})).bytes());
    // No merge succeeded in this test, so no merged picture was ever shown.
    EXPECT_FALSE(ui_.LastPicture(PictureBox::Merged).has_value());
}

}  // namespace
}  // namespace quill
