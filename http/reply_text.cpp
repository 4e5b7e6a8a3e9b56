#include "http/reply_text.h"

#include <algorithm>

#include "text/gbk_codec.h"

namespace quill {

GbkText Utf8ToLocal(const Bytes& bytes) {
    // The text ends at the first zero byte of the result, and only an input zero byte makes one;
    // what follows it can be left unconverted.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return GbkFromLongUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<std::size_t>(end - bytes.begin())));
}

}  // namespace quill
