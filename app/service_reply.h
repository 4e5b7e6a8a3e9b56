// What the face check and the merge make of a reply beyond its markers: where the service is,
// and the service's own words when it refuses.
#pragma once

#include <cstddef>
#include <string>

#include "app/app_state.h"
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

// The faces an accepting face check lists at `data.result.face_list[i].location`, with
// `image_width`, `image_height` and `merge_face_index`. A face without four whole numbers, a
// width or height of 0 or less, or lying outside the picture is left out, and so is the list
// past kMaxListedFaces; a choice that is not one of the faces kept reads as the first face.
// Evaluates the reply in an engine of its own, so the tool's global document is left alone.
SlotFaces FacesFromCheckReply(const GbkText& reply);
inline constexpr int kMaxListedFaces = 64;

// At most `limit` bytes of a GBK text, never cutting a double-byte character, with "..." added
// when anything was left off.
GbkText ShortenForDisplay(const GbkText& text, std::size_t limit);

}  // namespace quill
