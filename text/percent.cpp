/*
 * Percent-encodes bytes by one of two keep sets, and decodes %XX (and optionally "+") over the
 * text's own buffer, byte by byte with no character-set conversion.
 */
#include "text/percent.h"

namespace quill {
namespace {

bool Keeps(PercentKeep keep, unsigned char c) {
    if (keep == PercentKeep::Printable) {
        // Space (0x20) and DEL (0x7F) are escaped even here.
        return c > 0x20 && c < 0x7F;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view(".-~!_*()'").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void AppendHex(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The high nibble comes first: 0xC4 gives "C4".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
}

std::string PercentEncode(std::string_view text, PercentKeep keep) {
    std::string out;
    // This is the worst case, where every byte becomes three characters.
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (Keeps(keep, byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            AppendHex(out, byte);
        }
    }
    return out;
}

std::optional<std::size_t> PercentDecodeInPlace(char* text, std::size_t size, PercentPlus plus) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        // Only a literal "+" becomes a space; "%2B" decodes to "+" and stays.
        if (c == '+' && plus == PercentPlus::Space) {
            text[out++] = ' ';
        } else if (c == '%') {
            // Two more bytes are needed: "%4" at the end is undecodable, while "%41" at the end is
            // not.
            if (i + 2 >= size) {
                return std::nullopt;
            }
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // The write index never passes the read index, so decoding in place works: "a%41b"
            // becomes "aAb", length 3.
            text[out++] = static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            text[out++] = c;
        }
    }
    return out;
}

std::optional<std::string> PercentDecode(std::string_view text, PercentPlus plus) {
    std::string out(text);
    const auto size = PercentDecodeInPlace(out.data(), out.size(), plus);
    if (!size) {
        return std::nullopt;
    }
    out.resize(*size);
    return out;
}

}  // namespace quill
