// The merge's path (Parse, GetMemberDocument "data", GetMemberDocument "result", GetMemberText
// "merge_image") on a reply holding a 3 MB Base64 picture, against the same heap creations,
// script loads, evaluations and JSON.stringify calls made on bare Duktape; and MemberNames.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "duktape.h"
#include "json/engine_script.h"
#include "json/json_document.h"
#include "json/script_engine.h"

namespace {

// Builds the reply on first use as a function-local static and returns a reference to it, so every
// benchmark and every iteration reads the same string; the picture is 3 << 20 = 3,145,728
// characters long.
const std::string& Reply() {
    static const std::string reply = [] {
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string image(std::size_t{3} << 20, 'A');
        // A fixed seed with a linear congruential step makes the picture identical on every run,
        // so timings of different builds compare like with like.
        unsigned state = 12345;
        for (char& c : image) {
            state = state * 1103515245U + 12345U;
            // The shift drops the step's low bits, and % 64 turns the rest into an index into the
            // 64-character alphabet.
            c = kAlphabet[(state >> 16) % 64];
        }
        // Two characters are overwritten rather than appended, so the length stays exactly 3 <<
        // 20, which is what both timed loops check after extracting the picture.
        image.replace(image.size() - 2, 2, "==");
        return "{\"errno\":0,\"msg\":\"success\",\"data\":{\"log_id\":\"5516012873\","
               "\"result\":{\"merge_image\":\"" +
               image + "\"}},\"success\":true}";
    }();
    return reply;
}

// The figure is the process-wide peak, so it also covers every benchmark that ran earlier in the
// same process; ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MB.
void ReportPeak(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_MergePath(benchmark::State& state) {
    const std::string& reply = Reply();
    // One document is reused across iterations, and each iteration parses the whole reply into it
    // again.
    quill::JsonDocument global;
    std::size_t peakHeap = 0;
    for (auto _ : state) {
        global.Parse(reply);
        auto data = global.GetMemberDocument("data");
        auto result = data->GetMemberDocument("result");
        // Keeps the largest heap peak seen across the three engines and across all iterations,
        // then reports it after the loop.
        peakHeap = std::max({peakHeap, global.engine()->PeakHeapBytes(),
                             data->engine()->PeakHeapBytes(), result->engine()->PeakHeapBytes()});
        // Data is released before the picture is read out of result, the same order BM_BareDuktape
        // follows with data.reset().
        data->Destroy();
        data.reset();
        std::string image = result->GetMemberText("merge_image");
        result->Destroy();
        // A lost or truncated picture marks the run as failed instead of timing work that produced
        // the wrong result.
        if (image.size() != std::size_t{3} << 20) {
            state.SkipWithError("picture lost");
        }
        benchmark::DoNotOptimize(image);
    }
    state.counters["peak_heap_MB"] = static_cast<double>(peakHeap) / (1 << 20);
    // The rate is counted in reply bytes, so both benchmarks report comparable throughput for the
    // same 3 MiB-plus reply.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
    ReportPeak(state);
}
BENCHMARK(BM_MergePath)->Unit(benchmark::kMillisecond)->MinTime(3);

// Bare Duktape, default allocator, no budget, no conversions: one engine per document as above.
struct Bare {
    // Each Bare owns one heap for its whole life, and copying is deleted so two objects can never
    // destroy the same heap.
    Bare() : context(duk_create_heap_default()) {}
    ~Bare() { duk_destroy_heap(context); }
    Bare(const Bare&) = delete;
    Bare& operator=(const Bare&) = delete;

    void Program(std::string_view code) {
        // Compiles the code as a program with flags 0 and calls it only when compilation
        // succeeded; either way exactly one value is left on the stack (the compile error, the
        // call's result or its error), and the pop below removes it so the stack stays balanced.
        if (duk_pcompile_lstring(context, 0, code.data(), code.size()) == 0) {
            duk_pcall(context, 0);
        }
        duk_pop(context);
    }
    void Eval(std::string_view code) {
        duk_peval_lstring(context, code.data(), code.size());
        duk_pop(context);
    }
    std::string EvalText(std::string_view code) {
        std::string text;
        // Text is filled only when the evaluation succeeds and yields a string; errors and other
        // types, for example undefined from stringifying a missing member, leave it empty.
        if (duk_peval_lstring(context, code.data(), code.size()) == 0 &&
            duk_is_string(context, -1)) {
            duk_size_t length = 0;
            const char* chars = duk_get_lstring(context, -1, &length);
            text.assign(chars, length);
        }
        duk_pop(context);
        return text;
    }
    // Construction and Initialise.
    static std::unique_ptr<Bare> Initialised() {
        // Runs the engine script first and then sets da to an empty object, the state every later
        // step assumes.
        auto engine = std::make_unique<Bare>();
        engine->Program(quill::EngineScript());
        engine->Eval("var da={}");
        return engine;
    }
    // Parse on a fresh engine.
    static std::unique_ptr<Bare> Parsed(std::unique_ptr<Bare> old, const std::string& text) {
        // Destroys the previous heap before creating the new one, so the old parsed reply and the
        // new one are never held in memory together.
        old.reset();
        auto engine = Initialised();
        engine->Eval("var da=null");
        // Pastes the JSON text into an eval call inside the program, so the reply is parsed as a
        // JavaScript expression.
        engine->Program("var da=eval(" + text + ")");
        engine->Eval("null !=da");
        return engine;
    }
    // GetMemberDocument: a working engine, replaced by the one that parses the member's JSON.
    std::unique_ptr<Bare> Member(const std::string& name) {
        auto working = Initialised();
        // The member is taken from this engine's da and stringified; the name is pasted in as a
        // property path.
        const std::string json = EvalText("JSON.stringify(da." + name + ")");
        // The working engine is built before the stringify and then destroyed at once inside
        // Parsed, so only its creation and script load add to the cost.
        return Parsed(std::move(working), json);
    }

    duk_context* context;
};

void BM_BareDuktape(benchmark::State& state) {
    const std::string& reply = Reply();
    auto global = Bare::Initialised();
    for (auto _ : state) {
        // Reassigning global lets Parsed free the previous iteration's heap before it builds the
        // next one.
        global = Bare::Parsed(std::move(global), reply);
        auto data = global->Member("data");
        auto result = data->Member("result");
        data.reset();
        // Both evaluations are run only for their cost and their results are discarded, matching
        // the checks the merge path makes before it reads the text.
        result->Eval("da.merge_image==null");
        result->EvalText("typeof (da.merge_image)");
        std::string image = result->EvalText("da.merge_image");
        result.reset();
        if (image.size() != std::size_t{3} << 20) {
            state.SkipWithError("picture lost");
        }
        benchmark::DoNotOptimize(image);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
    ReportPeak(state);
}
BENCHMARK(BM_BareDuktape)->Unit(benchmark::kMillisecond)->MinTime(3);

// MemberNames of an object with 60,000 members.
void BM_MemberNames(benchmark::State& state) {
    std::string text = "{";
    // Produces {"key0":0,"key1":1,...,"key59999":59999}; the string is parsed once, outside the
    // timed loop, so only MemberNames is measured.
    for (int i = 0; i < 60000; ++i) {
        text += (i == 0 ? "\"key" : ",\"key") + std::to_string(i) + "\":" + std::to_string(i);
    }
    quill::JsonDocument doc;
    doc.Parse(text + "}");
    std::vector<std::string> names;
    for (auto _ : state) {
        // The same vector is passed on every iteration, and the returned count must equal the
        // 60,000 members built above.
        if (doc.MemberNames(names) != 60000) {
            state.SkipWithError("names lost");
        }
    }
}
// Measures CPU time for the whole process alongside wall time.
BENCHMARK(BM_MemberNames)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
