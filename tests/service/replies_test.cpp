#include "service/replies.h"

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quill::service {
namespace {

bool Contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

// The client reads replies by substring; an error reply must never pass for a success.
TEST(RepliesTest, ErrorRepliesCarryOnlyTheirOwnMarker) {
    for (const Failure failure : AllFailures()) {
        const std::string reply = ErrorReply(failure);
        const auto json = nlohmann::json::parse(reply);
        EXPECT_EQ(json["errno"], FailureCode(failure)) << reply;
        EXPECT_NE(FailureCode(failure), 0) << reply;
        EXPECT_EQ(json["data"]["error_msg"], json["msg"]) << reply;
        EXPECT_FALSE(Contains(reply, "success")) << reply;
        EXPECT_FALSE(Contains(reply, "SUCCESS")) << reply;
        const bool noFace = failure == Failure::NoFace || failure == Failure::TemplateNoFace ||
                            failure == Failure::TargetNoFace;
        EXPECT_EQ(Contains(reply, "pic not has face"), noFace) << reply;
        const bool download =
            failure == Failure::DownloadFailed || failure == Failure::DownloadNotHttp ||
            failure == Failure::DownloadStatus || failure == Failure::DownloadTooLarge ||
            failure == Failure::DownloadTimedOut;
        EXPECT_EQ(Contains(reply, "image download fail"), download) << reply;
    }
}

// The HTTP status of each refusal: a request the service cannot take is a client error, its
// own trouble a server error, and what it found in the images a success that carries the code.
TEST(RepliesTest, EachFailureHasItsStatus) {
    std::map<Failure, int> expected = {
        {Failure::BadRequest, 400},      {Failure::NotJson, 400},
        {Failure::MissingImage, 400},    {Failure::BadImageType, 400},
        {Failure::RequestTooLarge, 413}, {Failure::RequestTimedOut, 408},
        {Failure::BadMergeDegree, 400},  {Failure::Busy, 503},
        {Failure::BadFaceRect, 400},
        {Failure::NotFound, 404},        {Failure::Internal, 500},
    };
    for (const Failure failure : AllFailures()) {
        const auto found = expected.find(failure);
        const int status = found == expected.end() ? 200 : found->second;
        EXPECT_EQ(FailureHttpStatus(failure), status) << ErrorReply(failure);
    }
}

TEST(RepliesTest, SuccessRepliesCarryTheirMarkers) {
    const std::string check = FaceCheckReply(512, 600, {{161, 137, 216, 216, 1.41249}});
    EXPECT_TRUE(Contains(check, "SUCCESS"));
    const auto json = nlohmann::json::parse(check);
    EXPECT_EQ(json["data"]["result"]["face_num"], 1);
    EXPECT_EQ(json["data"]["result"]["face_list"][0]["location"]["width"], 216);
    EXPECT_DOUBLE_EQ(json["data"]["result"]["face_list"][0]["score"].get<double>(), 1.412);
    // Which face a merge takes is told only when there is one to tell.
    EXPECT_FALSE(json["data"]["result"].contains("merge_face_index"));
    const auto chosen = nlohmann::json::parse(
        FaceCheckReply(512, 600, {{1, 2, 30, 30, 0.5}, {100, 2, 40, 40, 0.9}}, 1));
    EXPECT_EQ(chosen["data"]["result"]["merge_face_index"], 1);
    const auto past = nlohmann::json::parse(FaceCheckReply(512, 600, {{1, 2, 30, 30, 0.5}}, 1));
    EXPECT_FALSE(past["data"]["result"].contains("merge_face_index"));

    EXPECT_EQ(MergeReply("QUJD"),
              R"({"errno":0,"msg":"success","data":{"error_code":0,"error_msg":"SUCCESS",)"
              R"("result":{"merge_image":"QUJD"}}})");
}

}  // namespace
}  // namespace quill::service
