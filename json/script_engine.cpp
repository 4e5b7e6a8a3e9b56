/*
 * Runs one Duktape heap whose allocation functions and timeout hooks all report to a single Heap
 * record, so each protected call is bounded in both wall time and bytes held. Run arms the Heap,
 * runs RunCall under duk_safe_call, reads the single value left on the stack, and pops it. On
 * failure it decides the outcome by whether the deadline expired or the cap was reached. The
 * allocator puts each block's size in front of it so that used stays exact, and it refuses growth
 * once the sampled clock passes the deadline. EngineDeadline objects form a per-thread chain, and
 * Arm folds the innermost one into each call's deadline.
 */
#include "json/script_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "duktape.h"

namespace quill {

using Clock = std::chrono::steady_clock;

struct ScriptEngine::Heap {
    // Budget and cap are copied when the engine is created, so a later SetEngineLimits leaves this
    // engine unchanged.
    explicit Heap(const EngineLimits& limits) : budget(limits.timeBudget), cap(limits.heapCap) {}

    // Once over, a call stays over until it has unwound: the executor keeps throwing only while
    // this keeps answering true.
    bool TimedOut() {
        if (!armed) {
            return false;
        }
        if (!expired && Clock::now() >= deadline) {
            expired = true;
        }
        return expired;
    }

    // For checks in hot native loops: the clock is read only every so many calls.
    bool TimedOutSampled() {
        if (!armed) {
            return false;
        }
        if (expired) {
            return true;
        }
        // Only every 256th call reads the clock, when the low eight bits of the counter wrap to
        // zero: calls 1 to 255 return false and call 256 asks TimedOut.
        if ((++samples & 255U) != 0) {
            return false;
        }
        return TimedOut();
    }

    bool Reserve(std::size_t bytes) {
        // Written as a subtraction so the sum cannot overflow; this relies on used never exceeding
        // cap, which only this check admits. Example: cap 256 MiB, used 255 MiB, 2 MiB asked: 2 >
        // 1, refused and capReached set.
        if (bytes > cap - used) {
            capReached = true;
            return false;
        }
        used += bytes;
        if (used > peak) {
            peak = used;
        }
        return true;
    }

    // Clears expired and capReached for each call. The deadline is now plus budget, or the
    // innermost EngineDeadline's time if that is earlier.
    void Arm() {
        armed = true;
        expired = false;
        capReached = false;
        deadline = Clock::now() + budget;
        if (const Clock::time_point* outer = EngineDeadline::Current()) {
            deadline = std::min(deadline, *outer);
        }
    }

    Clock::duration budget;
    std::size_t cap;
    std::size_t used = 0;
    std::size_t peak = 0;
    bool armed = false;
    bool expired = false;
    bool capReached = false;
    unsigned samples = 0;
    Clock::time_point deadline{};
};

namespace {

// Each EngineDeadline constructor pushes itself here and its destructor restores outer_, so the
// chain is correct only when deadlines end in reverse order of creation, as scoped objects do.
thread_local const EngineDeadline* innermostDeadline = nullptr;

std::mutex& LimitsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Initialised on first use; every read and write holds LimitsMutex.
EngineLimits& Limits() {
    static EngineLimits limits = DefaultEngineLimits();
    return limits;
}

// Each block carries its size in front, so that the cap counts what the heap really holds.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// The header holds the size the engine asked for, without the header itself.
std::size_t& BlockSize(void* block) {
    return *static_cast<std::size_t*>(block);
}

// Native loops (a sort, a join, a walk over a huge length) never reach the executor's check but
// allocate as they go, so the allocator refuses once the time is up.
void* Allocate(void* userData, duk_size_t size) {
    auto* heap = static_cast<ScriptEngine::Heap*>(userData);
    // The bytes are reserved before malloc, so a block is never handed out beyond the cap.
    if (heap->TimedOutSampled() || !heap->Reserve(size)) {
        return nullptr;
    }
    void* block = std::malloc(kHeader + size);
    if (block == nullptr) {
        // Undoes the reservation. capReached stays false, so a plain malloc failure reports
        // kFailed, not kOutOfMemory.
        heap->used -= size;
        return nullptr;
    }
    BlockSize(block) = size;
    return static_cast<char*>(block) + kHeader;
}

void Release(void* userData, void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    auto* heap = static_cast<ScriptEngine::Heap*>(userData);
    void* block = static_cast<char*>(pointer) - kHeader;
    // Subtracts the size recorded at allocation, keeping used equal to the bytes of live blocks.
    heap->used -= BlockSize(block);
    std::free(block);
}

void* Reallocate(void* userData, void* pointer, duk_size_t size) {
    if (pointer == nullptr) {
        return Allocate(userData, size);
    }
    if (size == 0) {
        Release(userData, pointer);
        return nullptr;
    }
    auto* heap = static_cast<ScriptEngine::Heap*>(userData);
    void* block = static_cast<char*>(pointer) - kHeader;
    const std::size_t old = BlockSize(block);
    // Only growth reserves, and only the difference (old 100, new 160: reserve 60). Shrinking is
    // always allowed, even after the deadline.
    if (size > old && (heap->TimedOutSampled() || !heap->Reserve(size - old))) {
        return nullptr;
    }
    void* moved = std::realloc(block, kHeader + size);
    // A failed realloc leaves the old block intact, so only the reservation is undone.
    if (moved == nullptr) {
        if (size > old) {
            heap->used -= size - old;
        }
        return nullptr;
    }
    // A shrink is credited only after realloc succeeded.
    if (size < old) {
        heap->used -= old - size;
    }
    BlockSize(moved) = size;
    return static_cast<char*>(moved) + kHeader;
}

// Reached only by an error outside every protected call, which this host never makes.
void Fatal(void*, const char*) {
    std::abort();
}

// Passed to RunCall by pointer. Its views point into Run's arguments, which outlive the safe call.
struct Call {
    std::string_view code;
    EvalKind kind;
    ScriptEngine::Mode mode;
    std::string_view name;  // the global that kJsonInto sets
};

// Runs inside duk_safe_call: every error, the conversions' included, lands there. Leaves exactly
// one value: the converted result.
duk_ret_t RunCall(duk_context* context, void* userData) {
    const auto* call = static_cast<const Call*>(userData);
    if (call->mode == ScriptEngine::Mode::kJsonInto) {
        duk_push_global_object(context);
        duk_push_lstring(context, call->code.data(), call->code.size());
        // Decoding replaces the text at the top with the value, and the put then stores it in the
        // global object and pops it. If decoding throws, the put never runs and the global stays
        // as it was.
        duk_json_decode(context, -1);
        duk_put_prop_lstring(context, -2, call->name.data(), call->name.size());
        duk_pop(context);
        duk_push_undefined(context);
        return 1;
    }
    if (call->mode == ScriptEngine::Mode::kProgram) {
        // Flags 0 compile the text as program code. The call's return value is discarded.
        duk_compile_lstring(context, 0, call->code.data(), call->code.size());
        duk_call(context, 0);
        duk_pop(context);
        duk_push_undefined(context);
        return 1;
    }
    duk_eval_lstring(context, call->code.data(), call->code.size());
    switch (call->kind) {
        case EvalKind::kVoid:
            break;
        case EvalKind::kText:
            // null and undefined stay as they are, so Run finds no string and leaves the text
            // empty.
            if (!duk_is_null_or_undefined(context, -1)) {
                duk_to_string(context, -1);
            }
            break;
        case EvalKind::kNumber: {
            double number = 0;
            switch (duk_get_type(context, -1)) {
                case DUK_TYPE_NUMBER:
                    number = duk_get_number(context, -1);
                    break;
                case DUK_TYPE_BOOLEAN:
                    number = duk_get_boolean(context, -1) ? 1 : 0;
                    break;
                case DUK_TYPE_STRING:
                    number = duk_to_number(context, -1);
                    // Unparsable strings give NaN, mapped to 0: "abc" gives 0, " 12 " gives 12.
                    // Objects, null and undefined reach the default branch and give 0.
                    if (std::isnan(number)) {
                        number = 0;
                    }
                    break;
                default:
                    break;
            }
            duk_pop(context);
            duk_push_number(context, number);
            break;
        }
        case EvalKind::kBool: {
            // Uses ECMAScript truthiness: "" and 0 are false, while "0" and any object are true.
            const bool truth = duk_to_boolean(context, -1) != 0;
            duk_pop(context);
            duk_push_boolean(context, truth);
            break;
        }
    }
    return 1;
}

}  // namespace

// 3000 ms per call, 256 << 20 = 268435456 bytes per heap, and 5000 ms per reply.
EngineLimits DefaultEngineLimits() {
    return {std::chrono::milliseconds(3000), std::size_t{256} << 20,
            std::chrono::milliseconds(5000)};
}

EngineDeadline::EngineDeadline(std::chrono::milliseconds budget)
    : EngineDeadline(Clock::now() + budget) {}

// The deadline is clamped to the outer one, so nesting can only shorten it: outer at t+2 s and
// inner asking t+5 s gives t+2 s.
EngineDeadline::EngineDeadline(Clock::time_point until) : until_(until), outer_(innermostDeadline) {
    if (outer_ != nullptr) {
        until_ = std::min(until_, outer_->until_);
    }
    innermostDeadline = this;
}

EngineDeadline::~EngineDeadline() {
    innermostDeadline = outer_;
}

bool EngineDeadline::Expired() const {
    return Clock::now() >= until_;
}

// The innermost until_ already holds the minimum over the chain. The pointer is valid only while
// that deadline lives.
const Clock::time_point* EngineDeadline::Current() {
    return innermostDeadline != nullptr ? &innermostDeadline->until_ : nullptr;
}

EngineLimits CurrentEngineLimits() {
    const std::lock_guard<std::mutex> lock(LimitsMutex());
    return Limits();
}

void SetEngineLimits(const EngineLimits& limits) {
    const std::lock_guard<std::mutex> lock(LimitsMutex());
    Limits() = limits;
}

// If heap creation fails, the unique_ptr frees the Heap. Otherwise the engine keeps it alive,
// since every allocation function receives its address.
std::shared_ptr<ScriptEngine> ScriptEngine::Create() {
    auto heap = std::make_unique<Heap>(CurrentEngineLimits());
    duk_context* context = duk_create_heap(Allocate, Reallocate, Release, heap.get(), Fatal);
    if (context == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<ScriptEngine>(new ScriptEngine(std::move(heap), context));
}

ScriptEngine::ScriptEngine(std::unique_ptr<Heap> heap, duk_hthread* context)
    : heap_(std::move(heap)), context_(context) {}

ScriptEngine::~ScriptEngine() {
    // Finalizers a script left behind run now, so they get a budget of their own.
    heap_->Arm();
    // heap_ is still alive here, because members are destroyed after the body, so the allocation
    // functions used during teardown still find it.
    duk_destroy_heap(context_);
}

bool ScriptEngine::AddCode(std::string_view code) {
    return Run(code, EvalKind::kVoid, Mode::kProgram).ok;
}

bool ScriptEngine::SetGlobalFromJson(std::string_view name, std::string_view json) {
    return Run(json, EvalKind::kVoid, Mode::kJsonInto, name).ok;
}

EvalResult ScriptEngine::Eval(std::string_view code, EvalKind kind) {
    return Run(code, kind, Mode::kEval);
}

EvalResult ScriptEngine::Run(std::string_view code, EvalKind kind, Mode mode,
                             std::string_view name) {
    EvalResult result;
    Call call{code, kind, mode, name};
    heap_->Arm();
    // With one return value requested, the stack holds exactly one value after the call, either
    // the result or the error, which is why the pop below always runs.
    const duk_int_t status = duk_safe_call(context_, RunCall, &call, 0, 1);
    if (status == DUK_EXEC_SUCCESS) {
        result.ok = true;
        switch (kind) {
            case EvalKind::kVoid:
                break;
            case EvalKind::kText:
                // A string is read with its byte length, so embedded NULs are kept.
                if (duk_is_string(context_, -1)) {
                    duk_size_t length = 0;
                    const char* text = duk_get_lstring(context_, -1, &length);
                    result.text.assign(text, length);
                }
                break;
            case EvalKind::kNumber:
                result.number = duk_get_number(context_, -1);
                break;
            case EvalKind::kBool:
                result.truth = duk_get_boolean(context_, -1) != 0;
                break;
        }
        lastOutcome_ = EngineOutcome::kOk;
    } else if (heap_->expired) {
        lastOutcome_ = EngineOutcome::kTimedOut;
    } else if (heap_->capReached) {
        lastOutcome_ = EngineOutcome::kOutOfMemory;
    } else {
        lastOutcome_ = EngineOutcome::kFailed;
    }
    duk_pop(context_);
    // Disarmed, the sampled check answers false, so allocations between calls are not refused by a
    // stale deadline.
    heap_->armed = false;
    return result;
}

int ScriptEngine::StackDepth() const {
    return static_cast<int>(duk_get_top(context_));
}

std::size_t ScriptEngine::HeapBytes() const {
    // Counts the bytes the engine asked for, not the headers.
    return heap_->used;
}

std::size_t ScriptEngine::PeakHeapBytes() const {
    return heap_->peak;
}

}  // namespace quill

extern "C" int QuillEngineTimedOut(void* heapUserData) {
    if (heapUserData == nullptr) {
        return 0;
    }
    // Reads the clock on every call. Null user data answers "not timed out".
    return static_cast<quill::ScriptEngine::Heap*>(heapUserData)->TimedOut() ? 1 : 0;
}

// Asked from inside the engine's substring searches and regular-expression matcher.
extern "C" int QuillEngineScanTimedOut(void* heapUserData) {
    if (heapUserData == nullptr) {
        return 0;
    }
    return static_cast<quill::ScriptEngine::Heap*>(heapUserData)->TimedOutSampled() ? 1 : 0;
}
