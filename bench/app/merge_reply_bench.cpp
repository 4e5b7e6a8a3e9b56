// The merge-reply path (MergeImageText) on replies built to hold the window: one whose every
// engine step runs just under the 3 s budget of one call, one that sorts long strings inside a
// single evaluation, and valid replies of many small records (3 and 20 MB). Default engine limits;
// one iteration each, as a hostile reply takes seconds. Report wall time and CPU time.
#include <benchmark/benchmark.h>

#include <string>

#include "app/merge_reply.h"
#include "json/json_document.h"
#include "tests/support/hostile_replies.h"

namespace {

// About 150 bytes: 65,536 references to one 1 MB string, sorted.
const char kSortReply[] =
    "(function(){var s=new Array(1<<20).join('x'),a=[];for(var i=0;i<65536;i++)a.push(s);"
    "a.sort();return {data:{result:{merge_image:'QUJD'}}}})()";

// Small records, each with a string and a number the script compiler keeps as constants: far
// more than it holds. 700,000 of them make about 20 MB.
std::string ManySmallRecordsReply(unsigned count) {
    std::string records;
    for (unsigned i = 0; i < count; ++i) {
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
    RunReply(state, quill::test::SlowAtEveryStepReply(2900));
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
    RunReply(state, ManySmallRecordsReply(static_cast<unsigned>(state.range(0))));
}
BENCHMARK(BM_ManySmallRecords)
    ->Arg(100000)
    ->Arg(700000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
