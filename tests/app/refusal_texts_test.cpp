// The Chinese explanations of the face service's refusals: every refusal the service can send
// has one, found from the reply itself, and a failed download names the address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/refusal_texts.h"
#include "service/replies.h"
#include "text/gbk_codec.h"

namespace quill {
namespace {

GbkText Gbk(const std::string& utf8) {
    return GbkFromUtf8(utf8);
}

TEST(RefusalTexts, EveryRefusalOfTheServiceIsExplainedFromItsReply) {
    for (const service::Failure failure : service::AllFailures()) {
        const std::string reply = service::ErrorReply(failure);
        const int code = service::FailureCode(failure);
        EXPECT_EQ(RefusalCode(Gbk(reply)), code) << reply;
        const std::string text = RefusalExplanationUtf8(code, {});
        EXPECT_NE(text.find("发生了什么"), std::string::npos) << code;
        EXPECT_NE(text.find("怎么办"), std::string::npos) << code;
        EXPECT_EQ(text.find("%ADDRESS%"), std::string::npos) << code;
        const GbkText shown = RefusalExplanation(Gbk(reply), {});
        EXPECT_EQ(shown.bytes().rfind("\r\n\r\n", 0), 0u) << code;
        EXPECT_EQ(shown, GbkText("\r\n\r\n") + Gbk(text)) << code;
    }
}

TEST(RefusalTexts, FailedDownloadsNameTheirAddresses) {
    const std::string address = "https://例子.example/照片.png";
    for (const service::Failure failure :
         {service::Failure::DownloadFailed, service::Failure::DownloadNotHttp,
          service::Failure::DownloadStatus, service::Failure::DownloadTooLarge,
          service::Failure::DownloadTimedOut}) {
        const GbkText reply = Gbk(service::ErrorReply(failure));
        const GbkText shown = RefusalExplanation(reply, {Gbk(address).bytes(), "http://b/c.jpg"});
        EXPECT_NE(shown.bytes().find(Gbk(address).bytes() + "\r\nhttp://b/c.jpg\r\n"),
                  std::string::npos)
            << shown.bytes();
        // No address known: no empty line where it would stand.
        const std::string alone = RefusalExplanationUtf8(service::FailureCode(failure), {});
        EXPECT_EQ(alone.find("\r\n\r\n"), std::string::npos) << alone;
    }
}

TEST(RefusalTexts, OtherRepliesGetNoExplanation) {
    const std::string cases[] = {
        "",
        R"({"errno":0,"msg":"success"})",
        R"({"errno":"400","msg":"pic not has face"})",
        R"({"errno":400.5})",
        R"({"errno":-400})",
        R"({"errno":999})",
        "<html>500</html>",
        R"({"errno":400,"padding":")" + std::string(20000, 'x') + R"("})",
    };
    for (const std::string& reply : cases) {
        EXPECT_TRUE(RefusalExplanation(Gbk(reply), {"http://a/b.png"}).empty())
            << reply.substr(0, 60);
    }
    // The code inside data wins over the top-level one.
    EXPECT_EQ(RefusalCode(Gbk(R"({"errno":1,"data":{"error_code":403}})")), 403);
}

}  // namespace
}  // namespace quill
