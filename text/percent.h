// Hexadecimal digits and percent-encoding, for the tool's requests and the face service alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quill {

// The value of one hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Appends the byte as two upper-case hexadecimal digits.
void AppendHex(std::string& out, unsigned char byte);

// Which bytes percent-encoding leaves as they are; every other byte becomes %XX in upper case.
enum class PercentKeep {
    // A-Z a-z 0-9 and . - ~ ! _ * ( ) ': the values of the tool's form bodies.
    FormValue,
    // Printable ASCII (0x21 to 0x7E): an address as it was typed, whose own escapes and
    // delimiters must stay.
    Printable,
};

// The bytes are taken as they are: no character-set conversion.
std::string PercentEncode(std::string_view text, PercentKeep keep);

// What "+" stands for when decoding.
enum class PercentPlus {
    Space,   // form values
    Itself,  // paths
};

// "%XY" becomes the byte; "%" without two hexadecimal digits after it makes the text
// undecodable. Over the text itself (the value is never longer): its length, or nothing.
std::optional<std::size_t> PercentDecodeInPlace(char* text, std::size_t size, PercentPlus plus);

std::optional<std::string> PercentDecode(std::string_view text, PercentPlus plus);

}  // namespace quill
