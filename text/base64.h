// Base64 with the standard alphabet, for the tool's requests and the face service alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quill {

// "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
std::string Base64Encode(std::span<const std::uint8_t> bytes);

// What a decoder makes of the bits that a short last group leaves over. "QQ==" is the one
// canonical text of the byte "A"; "QR==" sets a left-over bit.
enum class Base64Tail {
    Strict,   // a set bit makes the text undecodable
    Lenient,  // the bits are dropped
};

// Decoding takes the standard alphabet only. Up to two "=" may close the text, and then complete
// its last group to four characters; padding may also be left off. White space, any other byte,
// "=" anywhere else and a lone last character make the text undecodable.

// Bytes that `text` decodes to if it decodes at all, without decoding it: a size limit on the
// decoded bytes holds for the text's exact count, not for an estimate that may overshoot.
constexpr std::size_t Base64DecodedSize(std::string_view text) {
    std::size_t length = text.size();
    for (int i = 0; i < 2 && length > 0 && text[length - 1] == '='; ++i) {
        --length;
    }
    return length / 4 * 3 + length % 4 * 3 / 4;
}

// Room for what `text` decodes to, without looking at its last characters.
constexpr std::size_t Base64DecodedSizeBound(std::string_view text) {
    return text.size() / 4 * 3 + 3;
}

// Writes the bytes to `out`, which has room for Base64DecodedSizeBound(text) bytes and may be
// where `text` starts: writing never overtakes reading. Their count, or nothing.
std::optional<std::size_t> Base64DecodeTo(std::string_view text, Base64Tail tail,
                                          unsigned char* out);

// Over the text itself: the bytes start where the text did.
std::optional<std::size_t> Base64DecodeInPlace(char* text, std::size_t size, Base64Tail tail);

// Into a new std::string or byte vector.
template <class Buffer = std::string>
std::optional<Buffer> Base64Decode(std::string_view text, Base64Tail tail) {
    Buffer out(Base64DecodedSizeBound(text), 0);
    const auto size = Base64DecodeTo(text, tail, reinterpret_cast<unsigned char*>(out.data()));
    if (!size) {
        return std::nullopt;
    }
    out.resize(*size);
    return out;
}

}  // namespace quill
