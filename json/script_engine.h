// One instance of the script engine (a Duktape heap), shared by reference count between a
// document and its clones.
//
// Every call runs protected and leaves the value stack as it found it. Each call has a time budget
// and each heap a memory cap, so that a runaway script or a memory bomb in a reply is stopped:
// the call then fails like any other, and the engine stays usable. An EngineDeadline gives a
// whole series of calls and releases one deadline on top.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct duk_hthread;

namespace quill {

struct EngineLimits {
    // Wall time one engine call may take, compilation included.
    std::chrono::milliseconds timeBudget;
    // Bytes one heap may hold at a time.
    std::size_t heapCap;
    // Wall time the whole evaluation of one reply may take, engine releases included.
    std::chrono::milliseconds replyBudget = std::chrono::milliseconds(5000);
};

// Generous enough for a 20 MB reply on a slow machine, short enough not to look like a hang.
EngineLimits DefaultEngineLimits();
EngineLimits CurrentEngineLimits();
// Applies to engines created afterwards; tests use it to shorten the wait for a runaway script.
void SetEngineLimits(const EngineLimits& limits);

// While one lives, every engine call made on its thread, and every engine released there, ends by
// its deadline as well as within its own budget: a reply whose every step runs just under the
// budget cannot add the steps up. Nested ones keep the earliest deadline.
class EngineDeadline {
  public:
    explicit EngineDeadline(std::chrono::milliseconds budget);
    // A deadline fixed beforehand, shared by work that runs in several pieces or on several
    // threads.
    explicit EngineDeadline(std::chrono::steady_clock::time_point until);
    ~EngineDeadline();
    EngineDeadline(const EngineDeadline&) = delete;
    EngineDeadline& operator=(const EngineDeadline&) = delete;

    bool Expired() const;
    // The earliest deadline in force on this thread, if any.
    static const std::chrono::steady_clock::time_point* Current();

  private:
    std::chrono::steady_clock::time_point until_;
    const EngineDeadline* outer_;
};

enum class EvalKind { kVoid, kText, kNumber, kBool };

enum class EngineOutcome { kOk, kFailed, kTimedOut, kOutOfMemory };

struct EvalResult {
    bool ok = false;
    std::string text;  // CESU-8, as the engine holds it
    double number = 0;
    bool truth = false;
};

class ScriptEngine {
  public:
    // Empty when the heap cannot be created.
    static std::shared_ptr<ScriptEngine> Create();
    ~ScriptEngine();
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // Runs `code` (CESU-8) as global program code: its declarations become globals.
    bool AddCode(std::string_view code);
    // Reads `json` (CESU-8) as JSON data, with no script compiled, into the global `name`;
    // false, and the global unchanged, when it is not valid JSON.
    bool SetGlobalFromJson(std::string_view name, std::string_view json);
    // Runs `code` as global eval code and converts its completion value: undefined and null give
    // the empty text and 0, a string gives 0 unless it reads as a number.
    EvalResult Eval(std::string_view code, EvalKind kind);

    EngineOutcome lastOutcome() const { return lastOutcome_; }
    // Values left on the engine's stack; 0 between calls.
    int StackDepth() const;
    std::size_t HeapBytes() const;
    std::size_t PeakHeapBytes() const;

    struct Heap;
    // How Run treats its text: as program code, as eval code, or as JSON data for a global.
    enum class Mode { kProgram, kEval, kJsonInto };

  private:
    ScriptEngine(std::unique_ptr<Heap> heap, duk_hthread* context);
    EvalResult Run(std::string_view code, EvalKind kind, Mode mode, std::string_view name = {});

    std::unique_ptr<Heap> heap_;
    duk_hthread* context_ = nullptr;
    EngineOutcome lastOutcome_ = EngineOutcome::kOk;
};

}  // namespace quill
