/*
 * Checks the script text that EngineScript returns and how it behaves inside a JsonDocument
 * engine. The text must be a counting function, then a blank line, then json.js with CRLF line
 * ends. Enumerating any object or array yields two inherited names after the value's own, and the
 * counter offsets them by starting at -2.
 */
#include "json/engine_script.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json_document.h"

namespace quill {
namespace {

// Expected verbatim. The start value of -2 cancels the two inherited names: for [7, 8, 9] five
// names enumerate, so i ends at 3.
constexpr std::string_view kCountFunction =
    "function get__count(c){\r\n\tvar i=-2;\r\n\tfor (v in c) i++;\r\n\treturn i;\r\n}\r\n\r\n";

TEST(EngineScript, CountFunctionThenJsonJsWithoutLeadingCommentsInCrLfLines) {
    const std::string_view script = EngineScript();
    // Everything up to the script's first blank line is the count function; json.js follows.
    const std::size_t blank = script.find("\r\n\r\n");
    ASSERT_NE(blank, std::string_view::npos);
    EXPECT_EQ(script.substr(0, blank + 4), kCountFunction);

    const std::string_view json = script.substr(blank + 4);
    ASSERT_FALSE(json.empty());
    // The leading comment block must be gone, so json.js begins directly with code, neither with a
    // comment nor with whitespace.
    EXPECT_FALSE(json.starts_with("/*"));
    EXPECT_FALSE(json.starts_with("//"));
    EXPECT_NE(json.front(), ' ');
    EXPECT_NE(json.front(), '\r');
    EXPECT_TRUE(json.ends_with("}());"));
    EXPECT_NE(json.find("Object.prototype.toJSONString = function"), std::string_view::npos);
    // Scans the whole script so that every LF has a CR before it and every CR has an LF after it.
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\n') {
            ASSERT_TRUE(i > 0 && script[i - 1] == '\r') << "bare LF at " << i;
        }
        if (script[i] == '\r') {
            ASSERT_TRUE(i + 1 < script.size() && script[i + 1] == '\n') << "bare CR at " << i;
        }
    }
}

// Count and MemberNames subtract and delete exactly these two inherited names.
TEST(EngineScript, ObjectsAndArraysEnumerateTheTwoInheritedNamesAfterTheirOwn) {
    // names is the for-in output joined with a trailing comma, and count is what get__count must
    // return.
    struct Case {
        const char* value;
        const char* names;
        int count;
    };
    const Case cases[] = {
        {"{}", "toJSONString,parseJSON,", 0},
        {"{b: 1, a: {c: 2}}", "b,a,toJSONString,parseJSON,", 2},
        {"[]", "toJSONString,parseJSON,", 0},
        {"[7, 8, 9]", "0,1,2,toJSONString,parseJSON,", 3},
        {"({x: {y: 1}}).x", "y,toJSONString,parseJSON,", 1},
        {"new Array()", "toJSONString,parseJSON,", 0},
    };
    JsonDocument doc;
    ASSERT_TRUE(doc.HasEngine());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The parentheses make "{}" and "{b: 1, ...}" parse as object literals rather than as
        // blocks.
        const std::string value = std::string("(") + c.value + ")";
        EXPECT_EQ(doc.EvalText("var seen=''; for (var k in " + value + ") seen += k + ','; seen"),
                  c.names);
        EXPECT_EQ(doc.EvalNumber("get__count(" + value + ")"), c.count);
    }
    // The counter's loop variable is left an implicit global, as written.
    EXPECT_EQ(doc.EvalText("typeof v"), "string");
}

}  // namespace
}  // namespace quill
