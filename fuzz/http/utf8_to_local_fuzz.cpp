// Reply conversion and the codec: never a zero byte in a result, and exact conversions round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/reply_text.h"
#include "text/gbk_codec.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, data + size);
    const std::string local = Utf8ToLocal(bytes).bytes();
    if (local.find('\0') != std::string::npos) {
        std::abort();
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    bool exact = false;
    const GbkText gbk = GbkFromUtf8(input, &exact);
    if (exact && Utf8FromGbk(gbk) != input) {
        std::abort();
    }
    const std::string utf8 = Utf8FromGbk(GbkText(input), &exact);
    if (exact && GbkFromUtf8(utf8).bytes() != input) {
        std::abort();
    }
    return 0;
}
