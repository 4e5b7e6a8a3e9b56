/*
 * Checks ScriptEngine from outside: how a completion value converts to text, number or truth for
 * each EvalKind, that a failure gives an all-empty EvalResult with kFailed, that declarations
 * persist as globals between calls, and that limits set by ScopedEngineLimits or an enclosing
 * EngineDeadline stop runaway scripts while the engine stays usable. The fixture's engine is built
 * before SetUp runs. TearDown and most tests check that StackDepth is back to 0 after each call,
 * so any call that leaves values on the engine's stack fails here.
 */
#include "json/script_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine_limits.h"

namespace quill {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class ScriptEngineTest : public ::testing::Test {
  protected:
    // Asserting in SetUp stops the test body when Create gave null.
    void SetUp() override { ASSERT_NE(engine_, nullptr); }
    void TearDown() override {
        // Guarded because TearDown still runs after SetUp's assertion fails on a null engine.
        if (engine_ != nullptr) {
            EXPECT_EQ(engine_->StackDepth(), 0);
        }
    }
    // Created as a member initializer, so it already exists when SetUp runs; Create may return
    // null.
    std::shared_ptr<ScriptEngine> engine_ = ScriptEngine::Create();
};

TEST_F(ScriptEngineTest, ConvertsCompletionValuesByKind) {
    struct Case {
        const char* code;
        std::string text;
        double number;
        bool truth;
    };
    // The cases expect 0 as the number for non-numeric values such as 'abc' and objects, and empty
    // text for undefined and null rather than their names.
    const Case cases[] = {
        {"undefined", "", 0, false},
        {"null", "", 0, false},
        {"'abc'", "abc", 0, true},
        {"''", "", 0, false},
        {"' 12.5 '", " 12.5 ", 12.5, true},
        {"1.5", "1.5", 1.5, true},
        {"0", "0", 0, false},
        {"1e21", "1e+21", 1e21, true},
        {"true", "true", 1, true},
        {"false", "false", 0, false},
        {"[1,'b']", "1,b", 0, true},
        {"({})", "[object Object]", 0, true},
        {"({toString: function () { return 'mine'; }})", "mine", 0, true},
        {"for (var i = 0; i < 3; i++) { i * 10; }", "20", 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Cases share one engine, so globals such as the loop's i stay between cases; no later
        // case reads them.
        const EvalResult text = engine_->Eval(c.code, EvalKind::kText);
        EXPECT_TRUE(text.ok);
        EXPECT_EQ(text.text, c.text);
        EXPECT_DOUBLE_EQ(engine_->Eval(c.code, EvalKind::kNumber).number, c.number);
        EXPECT_EQ(engine_->Eval(c.code, EvalKind::kBool).truth, c.truth);
        EXPECT_EQ(engine_->StackDepth(), 0);
    }
}

// Covers a syntax error, a thrown Error, a thrown primitive, a missing name and a property read on
// null, each under all four kinds, kVoid included.
TEST_F(ScriptEngineTest, FailuresGiveTheEmptyResultAndLeaveTheStackBalanced) {
    const char* codes[] = {"1 +", "throw new Error('x')", "throw 5", "missingName", "null.x"};
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        for (const EvalKind kind :
             {EvalKind::kVoid, EvalKind::kText, EvalKind::kNumber, EvalKind::kBool}) {
            const EvalResult result = engine_->Eval(code, kind);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.text, "");
            EXPECT_EQ(result.number, 0);
            EXPECT_FALSE(result.truth);
            // kFailed marks a script error, as opposed to the kTimedOut and kOutOfMemory outcomes
            // that the budget tests expect.
            EXPECT_EQ(engine_->lastOutcome(), EngineOutcome::kFailed);
            EXPECT_EQ(engine_->StackDepth(), 0);
        }
    }
    // AddCode reports a failed compile as false and must also leave the stack balanced.
    EXPECT_FALSE(engine_->AddCode("function ("));
    EXPECT_EQ(engine_->StackDepth(), 0);
}

// Each value exists, but converting it to a string throws or finds no primitive (a Symbol cannot
// convert implicitly), so kText must fail rather than give some fallback text.
TEST_F(ScriptEngineTest, ValueWithoutTextFormGivesTheEmptyText) {
    const char* codes[] = {
        "({toString: function () { throw 1; }})",
        "({toString: function () { return {}; }, valueOf: function () { return {}; }})",
        "Symbol('s')",
    };
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        const EvalResult text = engine_->Eval(code, EvalKind::kText);
        EXPECT_FALSE(text.ok);
        EXPECT_EQ(text.text, "");
        EXPECT_EQ(engine_->StackDepth(), 0);
    }
}

TEST_F(ScriptEngineTest, DeclarationsBecomeGlobalsAndEarlierStatementsKeepTheirEffect) {
    // The CRLF line break between the two declarations must be accepted like a plain newline.
    EXPECT_TRUE(engine_->AddCode("function twice(x) { return 2 * x; }\r\nvar kept = 4;"));
    EXPECT_EQ(engine_->Eval("twice(kept)", EvalKind::kNumber).number, 8);
    engine_->Eval("var kept = 'replaced'", EvalKind::kVoid);
    EXPECT_EQ(engine_->Eval("kept", EvalKind::kText).text, "replaced");
    // The throw at null.x stops the script after before = 1 has run; hoisting declares after too,
    // but it is never assigned, so typeof gives 'undefined'.
    EXPECT_FALSE(engine_->Eval("var before = 1; null.x; var after = 1;", EvalKind::kVoid).ok);
    EXPECT_EQ(engine_->Eval("typeof before + typeof after", EvalKind::kText).text,
              "numberundefined");
}

TEST_F(ScriptEngineTest, HeapStaysUnderItsCap) {
    // Time budget 2000 ms and heap cap 8 << 20 bytes, which is 8 MiB, for the engine created next.
    ScopedEngineLimits limits({milliseconds(2000), std::size_t{8} << 20});
    auto small = ScriptEngine::Create();
    ASSERT_NE(small, nullptr);
    // Each step doubles the string, so the heap cap ends the loop long before the 2000 ms budget
    // would.
    const EvalResult result = small->Eval("var s = 'x'; while (true) s = s + s;", EvalKind::kVoid);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(small->lastOutcome(), EngineOutcome::kOutOfMemory);
    EXPECT_LE(small->HeapBytes(), std::size_t{8} << 20);
    // After an out-of-memory stop, the same engine still evaluates new code.
    EXPECT_EQ(small->Eval("'still' + ' here'", EvalKind::kText).text, "still here");
}

// A 1024-byte cap cannot hold any heap, so Create gives null rather than an engine.
TEST(ScriptEngine, NoEngineWhenTheCapCannotHoldAHeap) {
    ScopedEngineLimits limits({milliseconds(1000), 1024});
    EXPECT_EQ(ScriptEngine::Create(), nullptr);
}

// Each of these would run for minutes or forever, or eat all memory, without the budget.
struct HostileCase {
    const char* what;
    const char* code;
    EngineOutcome outcome;
    // Heap cap in MiB, shifted left by 20 into bytes when the limits are set.
    std::size_t heapMegabytes = 16;
    // Run first, with time enough: builds what `code` walks, which under a sanitizer can take
    // longer than the budget by itself.
    const char* prelude = nullptr;
};

// 1 << 26 bytes is 64 MiB, so the cases that use it take an 80 MiB cap.
constexpr char kTypedArray[] = "var u = new Uint8Array(1 << 26);";

// Loops, recursion, long native calls, quadratic searches and regex backtracking must be stopped
// by time; growth must be stopped by the heap cap. The second and third entries catch exceptions
// and keep going, so the timeout must not be something a script can catch and survive.
const HostileCase kHostile[] = {
    {"endless loop", "while (true) {}", EngineOutcome::kTimedOut},
    {"loop that swallows the timeout", "while (true) { try { while (true) {} } catch (e) {} }",
     EngineOutcome::kTimedOut},
    {"endless recursion caught each time", "function f() { try { f(); } catch (e) { f(); } } f();",
     EngineOutcome::kTimedOut},
    {"endless toString", "String({toString: function () { for (;;) {} }})",
     EngineOutcome::kTimedOut},
    {"global that keeps growing",
     "var s = 'y'.repeat(100000), hoard = []; for (var i = 0; ; i++) hoard.push(s + i);",
     EngineOutcome::kOutOfMemory},
    {"string doubling", "var s = 'x'; for (;;) s = s + s;", EngineOutcome::kOutOfMemory},
    {"native join over a huge length", "Array.prototype.join.call({length: 4e9}, '')",
     EngineOutcome::kTimedOut},
    {"native reverse over a huge length", "Array.prototype.reverse.call({length: 4e9})",
     EngineOutcome::kTimedOut},
    {"quadratic substring search",
     "var h = new Array(2000001).join('a'); h.indexOf(new Array(1000001).join('a') + 'b')",
     EngineOutcome::kTimedOut},
    {"quadratic split",
     "var h = new Array(2000001).join('a'); h.split(new Array(1000001).join('a') + 'b')",
     EngineOutcome::kTimedOut},
    {"default sort of long strings, which compares without running script or allocating",
     "var s = new Array(1 << 20).join('x'), a = []; for (var i = 0; i < 65536; i++) a.push(s); "
     "a.sort()",
     EngineOutcome::kTimedOut},
    {"generic reverse over a typed array", "Array.prototype.reverse.call(u); 1",
     EngineOutcome::kTimedOut, 80, kTypedArray},
    {"native callback over a typed array", "Array.prototype.some.call(u, Math.abs)",
     EngineOutcome::kTimedOut, 80, kTypedArray},
    {"catastrophic backtracking",
     "/^(?:a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!')",
     EngineOutcome::kTimedOut},
};

TEST(ScriptEngineBudget, HostileScriptsAreStoppedAndTheEngineStaysUsable) {
    for (const auto& c : kHostile) {
        SCOPED_TRACE(c.what);
        // A memory bomb gets all the time it could want, so that only the cap can stop it.
        const milliseconds budget(c.outcome == EngineOutcome::kTimedOut ? 300 : 60000);
        // With a prelude, the engine's own budget is 60 s so AddCode can build the array, and the
        // case's budget then reaches only the Eval, through the EngineDeadline below.
        ScopedEngineLimits limits(
            {c.prelude != nullptr ? milliseconds(60000) : budget, c.heapMegabytes << 20});
        auto engine = ScriptEngine::Create();
        ASSERT_NE(engine, nullptr);
        if (c.prelude != nullptr) {
            ASSERT_TRUE(engine->AddCode(c.prelude));
        }
        const auto start = Clock::now();
        EvalResult result;
        {
            // Scoped to this Eval alone, so the check after it is not bound by this deadline.
            const EngineDeadline deadline(budget);
            result = engine->Eval(c.code, EvalKind::kText);
        }
        const auto spent = Clock::now() - start;
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(engine->lastOutcome(), c.outcome);
        // Time cases must stop within four budgets plus a second, 4 × 300 + 1000 = 2200 ms; memory
        // cases must stop before their 60 s budget runs out.
        EXPECT_LT(spent,
                  c.outcome == EngineOutcome::kTimedOut ? budget * 4 + milliseconds(1000) : budget);
        EXPECT_EQ(engine->StackDepth(), 0);
        // The next call has a budget of its own.
        EXPECT_EQ(engine->Eval("[1, 2].join('+')", EvalKind::kText).text, "1+2");
    }
}

// Releasing the engine runs its finalizers; one that loops forever must still be cut off, so reset
// returns within 4 × 300 + 1000 = 2200 ms.
TEST(ScriptEngineBudget, FinalizerLeftBehindCannotHoldUpTheEngineEnd) {
    const milliseconds budget(300);
    ScopedEngineLimits limits({budget, std::size_t{64} << 20});
    auto engine = ScriptEngine::Create();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(engine->AddCode("var trap = {}; Duktape.fin(trap, function () { for (;;) {} });"));
    const auto start = Clock::now();
    engine.reset();
    EXPECT_LT(Clock::now() - start, budget * 4 + milliseconds(1000));
}

// Each call spins for `milliseconds`, and so does the release of the engine.
constexpr char kSlowStep[] =
    "function spin(ms) { var t = Date.now(); while (Date.now() - t < ms) {} } "
    "Duktape.fin(this.keep = {}, function () { spin(250); }); spin(250); 1";

// Six engines each spin 250 ms in Eval and 250 ms on release, within their own 400 ms budget. The
// enclosing 600 ms deadline caps the total, so fewer than three Evals finish and the loop ends
// within 600 × 2 + 1000 = 2200 ms.
TEST(ScriptEngineBudget, OneDeadlineBoundsEveryCallAndReleaseMadeWithinIt) {
    ScopedEngineLimits limits({milliseconds(400), std::size_t{64} << 20});
    const auto start = Clock::now();
    int finished = 0;
    {
        const EngineDeadline deadline(milliseconds(600));
        for (int i = 0; i < 6; ++i) {
            auto engine = ScriptEngine::Create();
            ASSERT_NE(engine, nullptr);
            // Each step alone fits its own budget; together they do not fit the deadline.
            finished += engine->Eval(kSlowStep, EvalKind::kNumber).ok ? 1 : 0;
            EXPECT_EQ(engine->StackDepth(), 0);
        }
        EXPECT_TRUE(deadline.Expired());
    }
    EXPECT_LT(finished, 3);
    EXPECT_LT(Clock::now() - start, milliseconds(600) * 2 + milliseconds(1000));

    // Past the deadline's scope each call has its own budget again.
    auto engine = ScriptEngine::Create();
    // Outside the deadline only the 400 ms budget applies, and one 250 ms spin fits it.
    EXPECT_TRUE(engine->Eval(kSlowStep, EvalKind::kNumber).ok);
}

// One engine repeats a short loop for 1.5 budgets; a budget counted from creation would make later
// calls fail. The sum of i % 7 for i below 100000 is 14285 cycles of 21, which is 299985, plus
// 0+1+2+3+4 for the last five values, giving 299995.
TEST(ScriptEngineBudget, BudgetIsPerCallNotPerEngine) {
    const milliseconds budget(1000);
    ScopedEngineLimits limits({budget, std::size_t{64} << 20});
    auto engine = ScriptEngine::Create();
    ASSERT_NE(engine, nullptr);
    const auto start = Clock::now();
    int calls = 0;
    while (Clock::now() - start < budget * 3 / 2) {
        const EvalResult result = engine->Eval(
            "var n = 0; for (var i = 0; i < 100000; i++) n += i % 7; n", EvalKind::kNumber);
        ASSERT_TRUE(result.ok) << "call " << calls;
        EXPECT_EQ(result.number, 299995);
        ++calls;
    }
    EXPECT_GT(calls, 1);
}

}  // namespace
}  // namespace quill
