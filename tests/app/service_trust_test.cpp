// The window trusts the face service's own certificate from the user's data folder, and nothing
// else at the service's address.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/app_lifetime.h"
#include "app/face_check.h"
#include "http/web_settings.h"
#include "json/json_document.h"
#include "tests/support/fake_ui.h"
#include "tests/support/scripted_face_service.h"

namespace quill {
namespace {

class ServiceTrustTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = CurrentWebSettings();
        if (const char* old = std::getenv("XDG_DATA_HOME")) {
            savedDataHome_ = old;
        }
        dataHome_ = std::filesystem::path(::testing::TempDir()) /
                    ("quill_trust_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dataHome_);
        setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
        app_.addresses = ServiceAddresses::ForHost(service_.Host());
        app_.json = std::make_unique<JsonDocument>();
        TrustFaceService(app_);
    }
    void TearDown() override {
        app_.json->Destroy();
        SetWebSettings(saved_);
        if (savedDataHome_) {
            setenv("XDG_DATA_HOME", savedDataHome_->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        std::filesystem::remove_all(dataHome_);
    }

    // What the service writes on its first start.
    void WriteServiceCertificate(const std::string& pem) {
        std::filesystem::create_directories(dataHome_ / "quillmere");
        std::ofstream(dataHome_ / "quillmere" / "service.crt", std::ios::trunc) << pem;
    }
    bool Check() {
        service_.ReplyToCheck(test::kAcceptedReply);
        return FaceCheck(app_, ui_, "https://h.example/p.png", "url");
    }

    test::ScriptedFaceService service_;
    AppContext app_;
    testing::FakeUi ui_;
    WebSettings saved_;
    std::optional<std::string> savedDataHome_;
    std::filesystem::path dataHome_;
};

TEST_F(ServiceTrustTest, OnlyTheCertificateInTheDataFolderPassesAtTheServicesAddress) {
    // No certificate yet: nothing passes, not even the service's own.
    EXPECT_FALSE(Check());
    // Another certificate for the same address, as a stranger on the port would show.
    WriteServiceCertificate(test::MakeTestCertificate({"127.0.0.1"}, {"localhost"}).certificatePem);
    EXPECT_FALSE(Check());
    EXPECT_TRUE(service_.Requests().empty()) << "a request went out to an untrusted peer";
    // The service's own, made after the window started: it counts at once.
    WriteServiceCertificate(service_.Certificate().certificatePem);
    EXPECT_TRUE(Check());
    EXPECT_EQ(service_.Requests().size(), 1u);
}

}  // namespace
}  // namespace quill
