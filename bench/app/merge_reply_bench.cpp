// The merge-reply path (MergeImageText) on replies built to hold the window: one whose every
// engine step runs just under the 3 s budget of one call, one that sorts long strings inside a
// single evaluation, and a valid 20 MB reply of many small records. Default engine limits; one
// iteration each, as a hostile reply takes seconds. Report wall time and CPU time.
#include <benchmark/benchmark.h>

#include <string>

#include "app/merge_reply.h"
#include "json/json_document.h"

namespace {

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Every step spins for 2.9 s: the evaluation, both copies (each a stringify and an evaluation),
// three reads of merge_image and the release of both working documents.
std::string SlowAtEveryStepReply() {
    const std::string spin =
        "function spin() { var t = Date.now(); while (Date.now() - t < 2900) {} } spin(); ";
    const std::string result =
        "(function () { " + spin +
        "var o = {}; Object.defineProperty(o, 'merge_image', {enumerable: true, get: function () "
        "{ spin(); return 'QUJD'; }}); Duktape.fin(o, function () { spin(); }); return o; })()";
    const std::string data =
        "(function () { " + spin + "var o = {result: {toJSON: function () { spin(); return " +
        Quoted(result) + "; }}}; Duktape.fin(o, function () { spin(); }); return o; })()";
    return "(function () { " + spin + "return {data: {toJSON: function () { spin(); return " +
           Quoted(data) + "; }}}; })()";
}

// About 150 bytes: 65,536 references to one 1 MB string, sorted.
const char kSortReply[] =
    "(function(){var s=new Array(1<<20).join('x'),a=[];for(var i=0;i<65536;i++)a.push(s);"
    "a.sort();return {data:{result:{merge_image:'QUJD'}}}})()";

// 20 MB of small records: far more distinct strings than the script compiler holds constants.
std::string ManySmallRecordsReply() {
    std::string records;
    for (unsigned i = 0; records.size() < (std::size_t{20} << 20); ++i) {
        records += (i == 0 ? "" : ",");
        records +=
            "{\"id\":\"r" + std::to_string(i) + "\",\"score\":" + std::to_string(i % 997) + ".5}";
    }
    return "{\"errno\":0,\"msg\":\"success\",\"data\":{\"faces\":[" + records +
           "],\"result\":{\"merge_image\":\"QUJD\"}}}";
}

void RunReply(benchmark::State& state, const std::string& reply) {
    quill::JsonDocument global;
    std::string image;
    for (auto _ : state) {
        image = quill::MergeImageText(global, reply);
        benchmark::DoNotOptimize(image);
    }
    state.counters["picture_found"] = image == "QUJD" ? 1 : 0;
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

void BM_SlowAtEveryStep(benchmark::State& state) {
    RunReply(state, SlowAtEveryStepReply());
}
BENCHMARK(BM_SlowAtEveryStep)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_SortLongStrings(benchmark::State& state) {
    RunReply(state, kSortReply);
}
BENCHMARK(BM_SortLongStrings)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_ManySmallRecords(benchmark::State& state) {
    RunReply(state, ManySmallRecordsReply());
}
BENCHMARK(BM_ManySmallRecords)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
