// What the face check and the merge make of a reply beyond its markers: where the service is,
// and the service's own words when it refuses.
#pragma once

#include <cstddef>
#include <string>

#include "text/gbk_text.h"

namespace quill {

// "https://host:port" of a request address: the part a user can check, without the path.
std::string ServiceOrigin(const std::string& address);

// The message a refusing service gave: `data.error_msg`, else `msg`, else `error_msg`, the first
// that is a non-empty text other than "success". Empty when the reply is no JSON or holds none.
// Evaluates the reply in an engine of its own, so the tool's global document is left alone. The
// whole reading, the engine's release included, ends by the engine's reply budget, or by an
// earlier EngineDeadline the caller holds.
GbkText ServiceErrorMessage(const GbkText& reply);

// The longest part of a reply quoted in a failure box.
inline constexpr std::size_t kQuotedReplyLimit = 2000;

// The longest reply the raw-reply box shows. As the check box's caption says, a longer one does
// not pop up: laying out megabytes of text would hold the window for seconds and hundreds of
// megabytes, and no one reads that much in a box anyway.
inline constexpr std::size_t kRawReplyBoxLimit = std::size_t{64} << 10;

// Whether the raw-reply box shows `reply`: the check box is ticked and the reply fits the box.
bool ShowsRawReply(int checkBoxState, const GbkText& reply);

// At most `limit` bytes of a GBK text, never cutting a double-byte character, with "..." added
// when anything was left off.
GbkText ShortenForDisplay(const GbkText& text, std::size_t limit);

}  // namespace quill
