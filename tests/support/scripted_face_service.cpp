/*
 * Serves a scripted face service over HTTPS on loopback. Each POST to "/aidemo" is first recorded
 * under the mutex, then answered from the front of one of two queues, chosen by whether the target
 * has a query. Replies added through ReplyTo and StreamTo come out first in, first out. Streamed
 * answers become httplib chunked providers that repeat one chunk until their byte total is reached
 * or a write fails. Requests hands back a copy of the log taken under the same mutex, so a test
 * can read it while the server thread handles requests.
 */
#include "tests/support/scripted_face_service.h"

#include <thread>

namespace quill::test {

// certificate_ is declared before server_, so it is built first and is ready when the server is
// given it.
ScriptedFaceService::ScriptedFaceService()
    : certificate_(MakeTestCertificate({"127.0.0.1"})),
      server_([this](httplib::Server& server) { Routes(server); }, certificate_) {}

// checkReplies_ is declared before server_, so the first replies are queued before any handler can
// run.
ScriptedFaceService::ScriptedFaceService(TestCertificate certificate, int port,
                                         std::deque<std::string> checkReplies)
    : certificate_(std::move(certificate)),
      checkReplies_(AsAnswers(std::move(checkReplies))),
      server_([this](httplib::Server& server) { Routes(server); }, certificate_, port) {}

// Each text becomes an Answer with no stream, and the queue order is kept.
std::deque<ScriptedFaceService::Answer> ScriptedFaceService::AsAnswers(
    std::deque<std::string> replies) {
    std::deque<Answer> answers;
    for (std::string& reply : replies) {
        answers.push_back({std::move(reply), std::nullopt});
    }
    return answers;
}

std::string ScriptedFaceService::Host() const {
    return "https://127.0.0.1:" + std::to_string(server_.Port());
}

// Each queued reply answers exactly one later face check.
void ScriptedFaceService::ReplyToCheck(std::string utf8) {
    std::lock_guard lock(mutex_);
    checkReplies_.push_back({std::move(utf8), std::nullopt});
}

void ScriptedFaceService::ReplyToMerge(std::string utf8) {
    std::lock_guard lock(mutex_);
    mergeReplies_.push_back({std::move(utf8), std::nullopt});
}

// A streamed answer leaves text empty; the handler checks stream first.
void ScriptedFaceService::StreamToCheck(StreamedReply reply) {
    std::lock_guard lock(mutex_);
    checkReplies_.push_back({{}, std::move(reply)});
}

void ScriptedFaceService::StreamToMerge(StreamedReply reply) {
    std::lock_guard lock(mutex_);
    mergeReplies_.push_back({{}, std::move(reply)});
}

std::vector<RecordedRequest> ScriptedFaceService::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedFaceService::Routes(httplib::Server& server) {
    server.Post("/aidemo", [this](const httplib::Request& request, httplib::Response& reply) {
        std::lock_guard lock(mutex_);
        requests_.push_back(
            {request.target, request.get_header_value("Content-Type"), request.body});
        // The form body's fields count as parameters too, so tell the paths by the query.
        const bool merge = request.target.find('?') != std::string::npos;
        std::deque<Answer>& script = merge ? mergeReplies_ : checkReplies_;
        Answer answer;
        // With an empty script, answer keeps its defaults (empty text, no stream), so the request
        // gets an empty body.
        if (!script.empty()) {
            answer = std::move(script.front());
            script.pop_front();
        }
        if (!answer.stream) {
            reply.set_content(answer.text, "application/json;charset=UTF-8");
            return;
        }
        // Runs on the server's thread after this handler returned, so it holds its own copy.
        reply.set_chunked_content_provider(
            "application/json;charset=UTF-8",
            [stream = *answer.stream, sent = std::size_t{0}](std::size_t,
                                                             httplib::DataSink& sink) mutable {
                // A total of 0 never ends the stream. Otherwise the check comes before each write,
                // so only whole chunks go out: a 10-byte chunk with a total of 25 sends 30 bytes
                // and finishes on the fourth call.
                if (stream.totalBytes != 0 && sent >= stream.totalBytes) {
                    sink.done();
                    return true;
                }
                // A refused write returns false and ends the provider; this is how an endless
                // stream stops once the client leaves.
                if (!sink.write(stream.chunk.data(), stream.chunk.size())) {
                    return false;
                }
                sent += stream.chunk.size();
                // The pause runs on the server thread after each chunk, so it sets the pace of the
                // stream.
                std::this_thread::sleep_for(stream.pause);
                return true;
            });
    });
}

// base64 is inserted without escaping, under data.result.merge_image, in the success shape.
std::string MergedReply(const std::string& base64) {
    return R"({"errno":0,"msg":"success","data":{"error_code":0,"error_msg":"SUCCESS",)"
           R"("result":{"merge_image":")" +
           base64 + R"("}}})";
}

}  // namespace quill::test
