// Reply bytes, taken as UTF-8, to GBK text.
#include <gtest/gtest.h>

#include <string>

#include "http/reply_text.h"

namespace quill {
namespace {

// Builds Bytes from a literal. Rows with a zero byte use brace lists instead, because a literal's
// string_view ends at its first zero.
Bytes B(std::string_view text) {
    return ToBytes(text);
}

// The rows fix that a zero byte ends the text and that each malformed or unmappable piece becomes
// one '?'. For example, four GBK bytes read as UTF-8 give four '?'.
TEST(Utf8ToLocalTest, Table) {
    struct Case {
        const char* name;
        Bytes input;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", {}, ""},
        {"ascii", B("abc"), "abc"},
        {"chinese", {0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}, "\xD6\xD0\xCE\xC4"},
        {"zero byte ends the text", {0x61, 0x00, 0x62}, "a"},
        {"leading zero byte", {0x00, 0x61}, ""},
        {"emoji has no GBK form",
         B("a\xF0\x9F\x98\x80"
           "b"),
         "a?b"},
        {"malformed sequence", B("\xC3(x"), "?(x"},
        {"truncated at the end", B("ab\xE4\xB8"), "ab?"},
        {"overlong form", B("\xC0\xAF"), "??"},
        {"GBK bytes are not UTF-8", B("\xD6\xD0\xCE\xC4"), "????"},
        {"middle dot", B("\xC2\xB7"), "\xA1\xA4"},
        // Invisible characters outside GBK get the substitute like any other.
        {"zero-width space",
         B("a\xE2\x80\x8B"
           "b"),
         "a?b"},
        {"byte order mark",
         B("\xEF\xBB\xBF"
           "a"),
         "?a"},
        {"soft hyphen",
         B("a\xC2\xAD"
           "b"),
         "a?b"},
        {"zero-width joiner",
         B("a\xE2\x80\x8D"
           "b"),
         "a?b"},
        {"variation selector", B("a\xEF\xB8\x8F"), "a?"},
        {"markers survive", B("{\"error_msg\":\"SUCCESS\"}"), "{\"error_msg\":\"SUCCESS\"}"},
    };
    for (const Case& c : cases) {
        // The row name in the message marks which row failed.
        EXPECT_EQ(Utf8ToLocal(c.input).bytes(), c.expected) << c.name;
    }
}

TEST(Utf8ToLocalTest, LargeInputConvertsWhole) {
    // Larger than the conversion's internal pieces, with a multi-byte character across each
    // piece boundary somewhere.
    std::string utf8;
    std::string gbk;
    // 400000 UTF-8 bytes go in and 300000 GBK bytes are expected out, since each round's
    // three-byte character becomes two bytes.
    for (int i = 0; i < 100000; ++i) {
        utf8 +=
            "\xE4\xB8\xAD"
            "a";
        gbk +=
            "\xD6\xD0"
            "a";
    }
    // Compared whole, so a lost, doubled or split piece shows up as a difference.
    EXPECT_EQ(Utf8ToLocal(ToBytes(utf8)).bytes(), gbk);
}

}  // namespace
}  // namespace quill
