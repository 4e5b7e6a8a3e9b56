/*
 * Encodes each three bytes as four alphabet characters and pads a short last group with "=".
 * Decoding feeds six-bit values into an accumulator that gives out a byte each time eight bits
 * gather. The decode table is built at compile time from the encoding alphabet. In-place decoding
 * works because each character read adds at most one byte written.
 */
#include "text/base64.h"

#include <array>

namespace quill {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, "=" included, maps to -1, which the decoder rejects.
constexpr std::array<std::int8_t, 256> DecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto kDecode = DecodeTable();

std::string Encode(const unsigned char* in, std::size_t size) {
    // Four characters per started group of three: 5 bytes give (5 + 2) / 3 * 4 = 8.
    std::string out((size + 2) / 3 * 4, '\0');
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group =
            (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = kAlphabet[(group >> 18) & 63];
        out[o++] = kAlphabet[(group >> 12) & 63];
        out[o++] = kAlphabet[(group >> 6) & 63];
        out[o++] = kAlphabet[group & 63];
    }
    const std::size_t rest = size - i;
    if (rest > 0) {
        // One leftover byte yields two characters plus "==", two yield three plus "=".
        std::uint32_t group = std::uint32_t{in[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{in[i + 1]} << 8;
        }
        out[o++] = kAlphabet[(group >> 18) & 63];
        out[o++] = kAlphabet[(group >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    return Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
    return Encode(bytes.data(), bytes.size());
}

std::optional<std::size_t> Base64DecodeTo(std::string_view text, Base64Tail tail,
                                          unsigned char* out) {
    std::size_t length = text.size();
    std::size_t padding = 0;
    // Only two "=" are stripped; a third stays in the text and fails the table lookup.
    while (length > 0 && padding < 2 && text[length - 1] == '=') {
        --length;
        ++padding;
    }
    // Padding is allowed only when it completes the last group to four characters.
    if (padding > 0 && text.size() % 4 != 0) {
        return std::nullopt;
    }
    if (length % 4 == 1) {
        return std::nullopt;
    }
    std::size_t written = 0;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int value = kDecode[static_cast<unsigned char>(text[i])];
        if (value < 0) {
            return std::nullopt;
        }
        // Old high bits shift out of the 32-bit accumulator; only the low `bits` still count.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<unsigned char>(accumulator >> bits);
        }
    }
    // "QR" gives one byte and leaves the four low bits 0001, so Strict rejects it.
    if (tail == Base64Tail::Strict && bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return written;
}

std::optional<std::size_t> Base64DecodeInPlace(char* text, std::size_t size, Base64Tail tail) {
    return Base64DecodeTo({text, size}, tail, reinterpret_cast<unsigned char*>(text));
}

}  // namespace quill
