// The GBK codec.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "text/gbk_codec.h"

namespace quill {
namespace {

// A UTF-8 string is never taken for GBK, nor GBK for anything else, without saying so.
static_assert(!std::is_convertible_v<const char*, GbkText>);
// GbkText is built only explicitly and never converts back, so its bytes are read through bytes().
static_assert(!std::is_convertible_v<std::string, GbkText>);
static_assert(!std::is_convertible_v<GbkText, std::string>);
// Utf8FromGbk accepts only a GbkText, never a plain pointer or std::string.
static_assert(!std::is_invocable_v<decltype(&Utf8FromGbk), const char*, bool*>);
static_assert(!std::is_invocable_v<decltype(&Utf8FromGbk), std::string, bool*>);

TEST(GbkCodec, ExactConversions) {
    bool exact = false;
    // ASCII passes through byte for byte; each three-byte UTF-8 character becomes two GBK bytes.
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

// Inexact conversions still return text, with '?' for each character that could not be carried,
// and set exact to false.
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
        bool exact = true;
        const std::string gbk = GbkFromUtf8(c.utf8, &exact).bytes();
        EXPECT_FALSE(exact) << c.name;
        EXPECT_NE(gbk.find('?'), std::string::npos) << c.name;
    }
    bool exact = true;
    Utf8FromGbk(GbkText("\x81\x30"), &exact);  // no such GBK character
    EXPECT_FALSE(exact);
    exact = true;
    GbkFromUtf16(std::u16string(1, char16_t{0xD800}), &exact);  // lone surrogate
    EXPECT_FALSE(exact);
    // None of these invisible characters is dropped silently: each becomes a single '?' between
    // 'a' and 'b' and is reported.
    for (const char16_t invisible : {u'\u200B', u'\uFEFF', u'\u00AD', u'\u200D', u'\uFE0F'}) {
        exact = true;
        EXPECT_EQ(GbkFromUtf16(std::u16string{u'a', invisible, u'b'}, &exact).bytes(), "a?b")
            << static_cast<int>(invisible);
        EXPECT_FALSE(exact);
    }
}

TEST(GbkCodec, RoundTripsEveryDoubleByteCharacter) {
    // Every assigned two-byte GBK code must come back as itself through UTF-16.
    int checked = 0;
    // Lead bytes 0x81 to 0xFE and trail bytes 0x40 to 0xFE except 0x7F span 126 x 190 = 23940
    // pairs.
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) {
                continue;
            }
            const GbkText gbk(std::string{static_cast<char>(lead), static_cast<char>(trail)});
            bool exact = false;
            const std::u16string units = Utf16FromGbk(gbk, &exact);
            // Pairs that do not decode exactly are skipped, so only codes the decoder knows are
            // round-tripped.
            if (!exact) {
                continue;  // unassigned
            }
            bool back = false;
            ASSERT_EQ(GbkFromUtf16(units, &back), gbk) << lead << "," << trail;
            ASSERT_TRUE(back);
            ++checked;
        }
    }
    // The floor keeps the test from passing when the decoder rejects most of the grid and little
    // is checked.
    EXPECT_GT(checked, 21000);
}

}  // namespace
}  // namespace quill
