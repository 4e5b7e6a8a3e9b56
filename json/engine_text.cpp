/*
 * Converts texts between GBK and the CESU-8 that the script engine keeps, by way of UTF-16, which
 * the GBK codec reads and writes. A text with no byte above 0x7F crosses unchanged in either
 * direction. The encoder writes each UTF-16 unit, surrogates included, as one to three bytes; the
 * decoder also takes four-byte UTF-8 and splits it into a surrogate pair.
 */
#include "json/engine_text.h"

#include <cstdint>
#include <cstring>

#include "text/gbk_codec.h"

namespace quill {
namespace {

// ASCII is the same in GBK and CESU-8, and replies are mostly ASCII (Base64 pictures): such texts
// cross unchanged instead of twice through the converter.
bool IsAscii(std::string_view text) {
    const char* data = text.data();
    std::size_t size = text.size();
    // Every byte is ORed into seen, eight at a time; a byte with its top bit set leaves 0x80 in
    // some byte of seen, which the mask finds.
    std::uint64_t seen = 0;
    while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        seen |= word;
        data += 8;
        size -= 8;
    }
    while (size > 0) {
        seen |= static_cast<unsigned char>(*data);
        ++data;
        --size;
    }
    return (seen & 0x8080808080808080ULL) == 0;
}

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

std::string Cesu8FromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (const char16_t unit : utf16) {
        // E.g. U+00E9 gives C3 A9, and a lone surrogate D800 gives ED A0 80.
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    return out;
}

std::u16string Utf16FromCesu8(std::string_view cesu8) {
    std::u16string out;
    out.reserve(cesu8.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(cesu8.data());
    const std::size_t size = cesu8.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t codePoint = 0;
        char32_t smallest = 0;
        // Leads from 0x80 to 0xC1, and from 0xF5 upward, keep length 0 and become U+FFFD.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1F;
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
            smallest = 0x10000;
        }
        // A sequence cut short by the end, or one with a byte that is not a continuation, gives
        // one U+FFFD, and the scan resumes at the very next byte.
        bool wellFormed = length != 0 && i + length <= size;
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            wellFormed = IsContinuation(bytes[i + k]);
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        // Three-byte surrogates pass this check, so a CESU-8 pair comes back as its two original
        // units.
        if (!wellFormed || codePoint < smallest || codePoint > 0x10FFFF) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // E.g. U+1F600 leaves 0xF600 here and becomes D83D DE00.
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (codePoint >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(codePoint));
        }
        i += length;
    }
    return out;
}

std::string EngineTextFromGbk(GbkText gbk) {
    if (IsAscii(gbk.bytes())) {
        return std::move(gbk).bytes();
    }
    return Cesu8FromUtf16(Utf16FromGbk(gbk));
}

GbkText GbkFromEngineText(std::string engineText) {
    if (IsAscii(engineText)) {
        return GbkText(std::move(engineText));
    }
    return GbkFromUtf16(Utf16FromCesu8(engineText));
}

}  // namespace quill
