// The merged picture taken out of a merge reply.
#pragma once

#include <string>

#include "json/json_document.h"

namespace quill {

// Parses the reply into `json` (the long-lived document), takes "data", then "result", and
// gives the Base64 text of "merge_image"; the empty text when any step fails. The working
// documents are released at once. The whole evaluation, releases included, ends within the
// engine limits' reply budget.
std::string MergeImageText(JsonDocument& json, const std::string& reply);

}  // namespace quill
