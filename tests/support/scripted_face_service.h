// A face service on loopback over HTTPS that records every request and answers from a script:
// one queue for the face check ("/aidemo") and one for the merge (the same path with a query).
// Replies are UTF-8, as a real service sends them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/local_http_server.h"
#include "tests/support/test_certificate.h"

namespace quill::test {

// A reply sent in chunks: `chunk` again and again, `pause` after each, until `totalBytes` went
// out (0: never) or the client left.
struct StreamedReply {
    std::string chunk;
    std::chrono::milliseconds pause{0};
    std::size_t totalBytes = 0;
};

struct RecordedRequest {
    std::string target;  // path and query
    std::string contentType;
    std::string body;
};

class ScriptedFaceService {
  public:
    ScriptedFaceService();
    // On a given port, with its certificate made beforehand and its first face-check replies
    // queued before it takes a connection: a service that starts while a client already waits.
    ScriptedFaceService(TestCertificate certificate, int port,
                        std::deque<std::string> checkReplies);

    // The certificate to trust for this service.
    const TestCertificate& Certificate() const { return certificate_; }
    // "https://127.0.0.1:<port>"
    std::string Host() const;

    void ReplyToCheck(std::string utf8);
    void ReplyToMerge(std::string utf8);
    void StreamToCheck(StreamedReply reply);
    void StreamToMerge(StreamedReply reply);
    std::vector<RecordedRequest> Requests();

  private:
    void Routes(httplib::Server& server);

    TestCertificate certificate_;
    std::mutex mutex_;
    struct Answer {
        std::string text;
        std::optional<StreamedReply> stream;
    };
    static std::deque<Answer> AsAnswers(std::deque<std::string> replies);

    std::deque<Answer> checkReplies_;
    std::deque<Answer> mergeReplies_;
    std::vector<RecordedRequest> requests_;
    LocalHttpServer server_;  // last: it stops before the state its handler uses goes
};

// Replies in the shape the tool expects.
inline constexpr char kAcceptedReply[] =
    R"({"errno":0,"msg":"success","data":{"error_code":0,"error_msg":"SUCCESS"}})";
inline constexpr char kNoFaceReply[] =
    R"({"errno":1,"msg":"error","data":{"error_msg":"pic not has face"}})";
std::string MergedReply(const std::string& base64);

}  // namespace quill::test
