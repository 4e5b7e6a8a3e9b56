// What the user reads after a refusal of our own face service: each refusal it can send, said
// in Chinese, with what happened and what to do about it. The service is ours, so the window
// knows every code it sends; a reply from another service simply gets no explanation.
#pragma once

#include <string>
#include <vector>

#include "text/gbk_text.h"

namespace quill {

// The refusal code of a reply: `data.error_code`, else `errno`, when it is a whole number other
// than 0; else 0. Evaluates the reply in an engine of its own; a reply too long to be a refusal
// is not evaluated.
int RefusalCode(const GbkText& reply);

// The explanation of a refusal code in UTF-8, empty for a code without one. `addresses` are the
// web addresses the request asked the service to fetch; a failed download names them.
std::string RefusalExplanationUtf8(int code, const std::vector<std::string>& addresses);

// The explanation of `reply`'s refusal in GBK, led by an empty line so it can follow the text a
// box shows already; empty when there is none. `addresses` are GBK.
GbkText RefusalExplanation(const GbkText& reply, const std::vector<std::string>& addresses);

// The codes that have an explanation, for tests that check all of them.
const std::vector<int>& ExplainedRefusalCodes();

}  // namespace quill
