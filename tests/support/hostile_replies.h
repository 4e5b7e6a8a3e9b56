// Merge replies built to hold the window, shared by the tests and the benchmarks.
#pragma once

#include <string>

namespace quill::test {

// `text` as a double-quoted script string.
inline std::string ScriptString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Every step of the merge path spins for `milliseconds`: the reply's evaluation, both copies
// through JSON text and the evaluations they lead to, three reads of the picture's member and the
// release of both working documents. Given time enough, the picture is "QUJD".
inline std::string SlowAtEveryStepReply(int milliseconds) {
    const std::string spin = "function spin() { var t = Date.now(); while (Date.now() - t < " +
                             std::to_string(milliseconds) + ") {} } spin(); ";
    const std::string result =
        "(function () { " + spin +
        "var o = {}; Object.defineProperty(o, 'merge_image', {enumerable: true, get: function () "
        "{ spin(); return 'QUJD'; }}); Duktape.fin(o, function () { spin(); }); return o; })()";
    const std::string data =
        "(function () { " + spin + "var o = {result: {toJSON: function () { spin(); return " +
        ScriptString(result) + "; }}}; Duktape.fin(o, function () { spin(); }); return o; })()";
    return "(function () { " + spin + "return {data: {toJSON: function () { spin(); return " +
           ScriptString(data) + "; }}}; })()";
}

// A refusal whose `data`, `msg` and `error_msg` are getters, and whose release runs a finalizer,
// each spinning for `milliseconds` (or for ever when negative) before `msg` and `error_msg` give
// "slow". Has no success marker, so the window reads the service's message out of it.
inline std::string SlowRefusalReply(int milliseconds) {
    const std::string spin =
        milliseconds < 0 ? "function spin() { for (;;) {} } "
                         : "function spin() { var t = Date.now(); while (Date.now() - t < " +
                               std::to_string(milliseconds) + ") {} } ";
    return "(function () { " + spin +
           "var o = {}; ['data', 'msg', 'error_msg'].forEach(function (k) { "
           "Object.defineProperty(o, k, {enumerable: true, get: function () { spin(); "
           "return k === 'data' ? {} : 'slow'; }}); }); "
           "Duktape.fin(o, function () { spin(); }); return o; })()";
}

}  // namespace quill::test
