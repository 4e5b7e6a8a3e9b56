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
// Evaluates the reply in an engine of its own, so the tool's global document is left alone.
GbkText ServiceErrorMessage(const GbkText& reply);

// At most `limit` bytes of a GBK text, never cutting a double-byte character, with "..." added
// when anything was left off.
GbkText ShortenForDisplay(const GbkText& text, std::size_t limit);

}  // namespace quill
