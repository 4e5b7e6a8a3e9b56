// The GBK codec and the reply conversion.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "http/gbk_codec.h"
#include "http/reply_text.h"

namespace quill {
namespace {

// Turns a literal into Bytes so rows read as text. A string_view built from a literal stops at the
// first zero byte, so rows that need a zero byte spell their bytes out in braces instead.
Bytes B(std::string_view text) {
    return ToBytes(text);
}

// Each row pairs UTF-8 input with the exact GBK bytes expected. The rows fix two rules: conversion
// stops at the first zero byte, and each bad or unmappable piece becomes '?'. For example, the
// two-byte overlong form gives two '?', and the cut-off tail in "ab\xE4\xB8" gives one.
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
    // The row name goes into the failure message, so a failing row can be picked out from the
    // rest.
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToLocal(c.input).bytes(), c.expected) << c.name;
    }
}

TEST(Utf8ToLocalTest, LargeInputConvertsWhole) {
    // Larger than the conversion's internal pieces, with a multi-byte character across each
    // piece boundary somewhere.
    std::string utf8;
    std::string gbk;
    // 100000 rounds of four UTF-8 bytes give 400000 bytes in. Each three-byte character becomes
    // two GBK bytes, so 300000 bytes are expected out.
    for (int i = 0; i < 100000; ++i) {
        utf8 +=
            "\xE4\xB8\xAD"
            "a";
        gbk +=
            "\xD6\xD0"
            "a";
    }
    // The output is compared whole, so a piece that is dropped, doubled or split inside a
    // character changes the length or the content.
    EXPECT_EQ(Utf8ToLocal(ToBytes(utf8)).bytes(), gbk);
}

// A UTF-8 string is never taken for GBK, nor GBK for anything else, without saying so.
static_assert(!std::is_convertible_v<const char*, GbkText>);
static_assert(!std::is_convertible_v<std::string, GbkText>);
static_assert(!std::is_convertible_v<GbkText, std::string>);
// Utf8FromGbk cannot be called with a char pointer or std::string, so GBK input must be wrapped in
// GbkText explicitly. A new implicit path therefore fails the build, not a test.
static_assert(!std::is_invocable_v<decltype(&Utf8FromGbk), const char*, bool*>);
static_assert(!std::is_invocable_v<decltype(&Utf8FromGbk), std::string, bool*>);

TEST(GbkCodec, ExactConversions) {
    bool exact = false;
    EXPECT_EQ(GbkFromUtf8("\xE4\xB8\xAD\xE6\x96\x87.png", &exact).bytes(), "\xD6\xD0\xCE\xC4.png");
    EXPECT_TRUE(exact);
    EXPECT_EQ(Utf8FromGbk(GbkText("\xD6\xD0\xCE\xC4"), &exact), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_TRUE(exact);
    EXPECT_EQ(GbkFromUtf16(u"\u6A21\u677F\u56FE", &exact).bytes(), "\xC4\xA3\xB0\xE5\xCD\xBC");
    EXPECT_TRUE(exact);
    EXPECT_EQ(Utf16FromGbk(GbkText("\xC4\xA3\xB0\xE5\xCD\xBC"), &exact), u"\u6A21\u677F\u56FE");
    EXPECT_TRUE(exact);
    // A real question mark is exact; only substitutes are not.
    EXPECT_EQ(GbkFromUtf8("a?.png", &exact).bytes(), "a?.png");
    EXPECT_TRUE(exact);
}

TEST(GbkCodec, InexactConversionsAreReported) {
    struct Case {
        const char* name;
        std::string utf8;
    };
    const Case toGbk[] = {
        {"emoji", "a\xF0\x9F\x98\x80.png"},
        {"hangul", "\xED\x95\x9C.png"},
        {"malformed UTF-8", "a\xC3(.png"},
    };
    for (const Case& c : toGbk) {
        // The flag starts at true, so a false afterwards shows that the call cleared it.
        bool exact = true;
        const std::string gbk = GbkFromUtf8(c.utf8, &exact).bytes();
        EXPECT_FALSE(exact) << c.name;
        // Besides clearing the flag, the unmappable piece must show up as a '?' in the output.
        EXPECT_NE(gbk.find('?'), std::string::npos) << c.name;
    }
    bool exact = true;
    Utf8FromGbk(GbkText("\x81\x30"), &exact);  // no such GBK character
    EXPECT_FALSE(exact);
    exact = true;
    GbkFromUtf16(std::u16string(1, char16_t{0xD800}), &exact);  // lone surrogate
    EXPECT_FALSE(exact);
    // These are the same invisible characters as in the Utf8ToLocal table, here coming from
    // UTF-16. Each becomes one '?' and clears the flag; on failure the code unit is printed as a
    // number.
    for (const char16_t invisible : {u'\u200B', u'\uFEFF', u'\u00AD', u'\u200D', u'\uFE0F'}) {
        exact = true;
        EXPECT_EQ(GbkFromUtf16(std::u16string{u'a', invisible, u'b'}, &exact).bytes(), "a?b")
            << static_cast<int>(invisible);
        EXPECT_FALSE(exact);
    }
}

// Lead bytes 0x81–0xFE (126 values) times trail bytes 0x40–0xFE without 0x7F (190 values) give
// 23940 pairs. Pairs that decode inexactly are skipped, and every other pair must encode back to
// the same two bytes.
TEST(GbkCodec, RoundTripsEveryDoubleByteCharacter) {
    // Every assigned two-byte GBK code must come back as itself through UTF-16.
    int checked = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) {
                continue;
            }
            const GbkText gbk(std::string{static_cast<char>(lead), static_cast<char>(trail)});
            bool exact = false;
            const std::u16string units = Utf16FromGbk(gbk, &exact);
            if (!exact) {
                continue;  // unassigned
            }
            bool back = false;
            // ASSERT ends the test at the first mismatch, so one broken range does not print
            // thousands of failures.
            ASSERT_EQ(GbkFromUtf16(units, &back), gbk) << lead << "," << trail;
            ASSERT_TRUE(back);
            ++checked;
        }
    }
    // This floor catches a decoder that reports nearly everything as inexact, which would
    // otherwise skip the round trip without any failure.
    EXPECT_GT(checked, 21000);
}

}  // namespace
}  // namespace quill
