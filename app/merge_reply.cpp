/*
 * Walks a merge reply from the top-level document through "data" and "result" to the "merge_image"
 * text, under one engine deadline, destroying each working document once its child is taken.
 */
#include "app/merge_reply.h"

#include <memory>

#include "json/script_engine.h"

namespace quill {

std::string MergeImageText(JsonDocument& json, const std::string& reply) {
    const EngineDeadline deadline(CurrentEngineLimits().replyBudget);
    json.Parse(reply);
    std::unique_ptr<JsonDocument> data = json.GetMemberDocument("data");
    std::unique_ptr<JsonDocument> result = data->GetMemberDocument("result");
    data->Destroy();
    data.reset();
    std::string image = result->GetMemberText("merge_image");
    result->Destroy();
    return image;
}

}  // namespace quill
