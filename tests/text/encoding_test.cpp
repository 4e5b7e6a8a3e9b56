/*
 * Checks the Base64, percent-encoding and ASCII case helpers against tables of inputs and expected
 * outputs. Base64 is tested with fixed vectors and with round trips of growing byte strings, under
 * both the Strict and the Lenient tail rule. Percent encoding compares the FormValue and Printable
 * keep sets; percent decoding compares the Space and Itself rules for '+'. Each failure prints the
 * input that caused it.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/ascii.h"
#include "text/base64.h"
#include "text/percent.h"

namespace quill {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// The cases cover each remainder of the length modulo 3, and "+/+/" covers the alphabet's '+' and
// '/'.
TEST(Base64, EncodesEveryTailLengthAndRoundTripsEveryByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        // The byte-vector overload must give the same text as the string overload.
        EXPECT_EQ(Base64Encode(ByteVector(plain.begin(), plain.end())), encoded);
    }
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        // i * 7 wraps modulo 256 in the char. Since 7 and 256 share no factor, the first 256 steps
        // have already added every byte value.
        bytes.push_back(static_cast<char>(i * 7));
        const std::string text = Base64Encode(bytes);
        // Padded length is 4 characters per started group of 3 bytes: 4 bytes give (4 + 2) / 3 * 4
        // = 8.
        ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos);
        for (const Base64Tail tail : {Base64Tail::Strict, Base64Tail::Lenient}) {
            const auto back = Base64Decode(text, tail);
            ASSERT_TRUE(back) << text;
            ASSERT_EQ(*back, bytes);
            EXPECT_LE(back->size(), Base64DecodedSizeBound(text));
        }
        // Exact, with its padding and without.
        ASSERT_EQ(Base64DecodedSize(text), bytes.size()) << text;
        // With no padding, find gives npos and substr keeps the whole text, so bare equals text
        // when the length is a multiple of 3.
        const std::string bare = text.substr(0, text.find('='));
        ASSERT_EQ(Base64DecodedSize(bare), bytes.size()) << bare;
        // Strict accepts a missing padding as long as the left-over bits are zero.
        ASSERT_EQ(Base64Decode(bare, Base64Tail::Strict)->size(), bytes.size()) << bare;
    }
}

// Both rules side by side: they differ only where a short last group leaves a bit set.
TEST(Base64, StrictAndLenientTails) {
    struct Case {
        const char* text;
        const char* strict;   // nullptr: undecodable
        const char* lenient;  // nullptr: undecodable
    };
    // In "QR==", Q and R carry 12 bits, of which 8 make the byte 'A'; R's low bits are not zero,
    // so Strict refuses the text and Lenient drops those bits.
    const Case cases[] = {
        {"", "", ""},
        {"QQ==", "A", "A"},
        {"QQ", "A", "A"},
        {"QR==", nullptr, "A"},  // a left-over bit set
        {"QR", nullptr, "A"},
        {"Q/==", nullptr, "C"},
        {"QUI=", "AB", "AB"},
        {"QUJ=", nullptr, "AB"},
        {"QUI", "AB", "AB"},
        {"Zm9vYg", "foob", "foob"},  // padding left off
        {"Q", nullptr, nullptr},     // a lone character left over
        {"Zm9vY", nullptr, nullptr},
        {"QQ=", nullptr, nullptr},  // padding without a whole group
        {"Q===", nullptr, nullptr},
        {"====", nullptr, nullptr},
        {"QQ==QQ==", nullptr, nullptr},  // padding in the middle
        {"QU I", nullptr, nullptr},      // white space is not skipped
        {"QUJD\n", nullptr, nullptr},
        {"QUJ-", nullptr, nullptr},  // URL-safe alphabet
    };
    for (const Case& c : cases) {
        const auto strict = Base64Decode(c.text, Base64Tail::Strict);
        // The lenient result is asked for as a ByteVector, so the template's other result type is
        // exercised as well.
        const auto lenient = Base64Decode<ByteVector>(c.text, Base64Tail::Lenient);
        // Whether a result is present must match the row before any value is compared.
        ASSERT_EQ(strict.has_value(), c.strict != nullptr) << c.text;
        ASSERT_EQ(lenient.has_value(), c.lenient != nullptr) << c.text;
        if (strict) {
            EXPECT_EQ(*strict, c.strict) << c.text;
        }
        if (lenient) {
            EXPECT_EQ(std::string(lenient->begin(), lenient->end()), c.lenient) << c.text;
        }
    }
}

// The eight characters after the two spaces decode to six bytes, written from that same pointer
// onward; the returned size says how many of them are valid.
TEST(Base64, DecodesInPlace) {
    std::string text = "  Zm9vYmFy";
    const auto size = Base64DecodeInPlace(text.data() + 2, text.size() - 2, Base64Tail::Strict);
    ASSERT_TRUE(size);
    EXPECT_EQ(text.substr(2, *size), "foobar");
}

// FormValue keeps only letters, digits and .-~!_*()' and escapes all else, including ':', '/',
// '?', '&', '=', '+' and '%'. Printable keeps printable ASCII and still escapes space, control
// bytes, 0x7F and bytes above it.
TEST(PercentEncoding, KeepsEachSetAsItIs) {
    struct Case {
        std::string plain;
        std::string form;
        std::string printable;
    };
    const Case cases[] = {
        {"AZaz09.-~!_*()'", "AZaz09.-~!_*()'", "AZaz09.-~!_*()'"},
        {"a b", "a%20b", "a%20b"},
        {"https://h.example/a?b=1&c=%41", "https%3A%2F%2Fh.example%2Fa%3Fb%3D1%26c%3D%2541",
         "https://h.example/a?b=1&c=%41"},
        {"+/=", "%2B%2F%3D", "+/="},
        {"\xD6\xD0", "%D6%D0", "%D6%D0"},
        {std::string("\0\t\x7F\xFF", 4), "%00%09%7F%FF", "%00%09%7F%FF"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PercentEncode(c.plain, PercentKeep::FormValue), c.form) << c.plain;
        EXPECT_EQ(PercentEncode(c.plain, PercentKeep::Printable), c.printable) << c.plain;
    }
}

// Space turns '+' into a space, while Itself keeps it. Both accept hex digits in either case, and
// both reject a '%' not followed by two hex digits, as in "100%", "%2", "%zz" and "%%41".
TEST(PercentDecoding, DecodesEscapesAndPlusByRule) {
    struct Case {
        std::string in;
        const char* form;  // nullptr: undecodable
        const char* path;
    };
    const Case cases[] = {
        {"a%20b", "a b", "a b"},     {"a+b", "a b", "a+b"},
        {"%2B%2F%3D", "+/=", "+/="}, {"%e4%B8%ad", "\xe4\xb8\xad", "\xe4\xb8\xad"},
        {"100%", nullptr, nullptr},  {"%2", nullptr, nullptr},
        {"%zz", nullptr, nullptr},   {"%%41", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const auto form = PercentDecode(c.in, PercentPlus::Space);
        const auto path = PercentDecode(c.in, PercentPlus::Itself);
        ASSERT_EQ(form.has_value(), c.form != nullptr) << c.in;
        ASSERT_EQ(path.has_value(), c.path != nullptr) << c.in;
        if (form) {
            EXPECT_EQ(*form, c.form) << c.in;
            // Each row decodes under both rules or under neither, so path is compared inside the
            // form branch.
            EXPECT_EQ(*path, c.path) << c.in;
        }
    }
    // An escaped zero byte gives a one-byte string, not an empty one.
    EXPECT_EQ(PercentDecode("%00", PercentPlus::Space), std::string(1, '\0'));
}

// Bytes from 0x80 upward, such as 0xC4, come back from AsciiLower unchanged.
TEST(AsciiCase, OnlyLettersFold) {
    EXPECT_TRUE(StartsWithNoCase("HTTPS://h", "https://"));
    EXPECT_TRUE(StartsWithNoCase("data:", "DATA:"));
    EXPECT_FALSE(StartsWithNoCase("http", "https"));
    EXPECT_TRUE(EqualsNoCase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(EqualsNoCase("Content-Type", "Content-Typ"));
    // '[' and '{' are 32 apart like 'A' and 'a', but are no letters.
    EXPECT_FALSE(EqualsNoCase("[", "{"));
    EXPECT_EQ(AsciiLower('\xC4'), '\xC4');
}

}  // namespace
}  // namespace quill
