/*
 * Tests conversion between UTF-16 and CESU-8, where each UTF-16 unit is encoded on its own, so a
 * surrogate pair becomes two three-byte sequences. The decoder also accepts four-byte UTF-8 and
 * turns malformed bytes into U+FFFD. The GBK tests cover both directions through the GBK codec,
 * including the codec's substitute for characters GBK cannot hold.
 */
#include "json/engine_text.h"

#include <gtest/gtest.h>

#include <string>

#include "text/gbk_codec.h"

namespace quill {
namespace {

struct Cesu8Case {
    const char* what;
    std::u16string utf16;
    std::string cesu8;
};

// Each row must round-trip in both directions. A lone surrogate still encodes as three bytes, and
// NUL stays a single zero byte.
const Cesu8Case kBothWays[] = {
    {"empty", u"", ""},
    {"ascii", u"A{}\"", "A{}\""},
    {"two bytes", u"\u00e9", "\xC3\xA9"},
    {"three bytes", u"\u4e2d", "\xE4\xB8\xAD"},
    {"pair as two sequences", u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
    {"lone surrogate", std::u16string(1, u'\xD800'), "\xED\xA0\x80"},
    {"nul", std::u16string(1, u'\0'), std::string(1, '\0')},
};

TEST(Cesu8, EncodesEachUnitAndDecodesBack) {
    for (const auto& c : kBothWays) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Cesu8FromUtf16(c.utf16), c.cesu8);
        EXPECT_EQ(Utf16FromCesu8(c.cesu8), c.utf16);
    }
}

TEST(Cesu8, DecodesFourByteSequencesAndReplacesMalformedBytes) {
    // These cases are checked for decoding only. Each byte of a rejected sequence yields its own
    // U+FFFD: three for the overlong three-byte form, two for a sequence cut short after two
    // bytes.
    const Cesu8Case cases[] = {
        {"four bytes", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"stray continuation", u"a\uFFFDb",
         "a\x80"
         "b"},
        {"overlong two bytes", u"\uFFFD\uFFFD", "\xC0\x80"},
        {"overlong three bytes", u"\uFFFD\uFFFD\uFFFD", "\xE0\x80\x80"},
        {"cut short", u"\uFFFD\uFFFD", "\xE4\xB8"},
        {"beyond unicode", u"\uFFFD\uFFFD\uFFFD\uFFFD", "\xF4\x90\x80\x80"},
        {"invalid lead", u"\uFFFDz", "\xFFz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utf16FromCesu8(c.cesu8), c.utf16);
    }
}

TEST(EngineText, GbkCrossesThroughTheCodec) {
    struct Case {
        const char* what;
        std::string gbk;
        std::string engine;
    };
    // Each row is checked both ways, from GBK to engine text and back to the same GBK bytes.
    const Case cases[] = {
        {"ascii unchanged", "{\"a\":1}", "{\"a\":1}"},
        {"chinese", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"euro sign of code page 936", "\x80", "\xE2\x82\xAC"},
        {"mixed", "x=\xD6\xD0;", "x=\xE4\xB8\xAD;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EngineTextFromGbk(GbkText(c.gbk)), c.engine);
        EXPECT_EQ(GbkFromEngineText(c.engine).bytes(), c.gbk);
    }
}

// The substitute is not fixed here. The result is only compared with what GbkFromUtf16 gives for
// the same character.
TEST(EngineText, CharacterOutsideGbkBecomesTheCodecsSubstitute) {
    const std::string thai = "\xE0\xB8\x81";  // U+0E01
    const std::string emoji = "\xED\xA0\xBD\xED\xB8\x80";
    EXPECT_EQ(GbkFromEngineText("a" + thai + "b"), GbkFromUtf16(u"a\u0E01b"));
    // A CESU-8 surrogate pair must convert exactly as the whole code point does.
    EXPECT_EQ(GbkFromEngineText(emoji), GbkFromUtf16(u"\U0001F600"));
    // The substitute is never dropped: an unmappable character still leaves bytes.
    EXPECT_NE(GbkFromEngineText(thai).bytes(), "");
}

}  // namespace
}  // namespace quill
