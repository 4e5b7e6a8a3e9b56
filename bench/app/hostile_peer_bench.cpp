// Whole window actions (the face check and the merge, through the recording fake UI) against a
// face service on loopback that answers as a hostile peer would: a refusal whose every engine
// step spins, one whose getters never return, a merge whose every step spins, a reply that
// streams for ever, and a legitimate 20 MB reply with the raw-reply box ticked.
//
// Report the wall time one action holds the window and, for the streams, the peak resident
// memory of the action (in a forked child, so nothing else counts), in megabytes. Default
// engine limits and reply bounds unless an argument says otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/merge_faces.h"
#include "http/web_settings.h"
#include "json/json_document.h"
#include "tests/support/child_peak_memory.h"
#include "tests/support/fake_ui.h"
#include "tests/support/hostile_replies.h"
#include "tests/support/scripted_face_service.h"
#include "text/base64.h"

namespace {

using quill::test::ScriptedFaceService;

struct Peer {
    ScriptedFaceService service;
    quill::AppContext app;

    Peer() {
        quill::WebSettings settings = quill::CurrentWebSettings();
        settings.extraCertificatePem = service.Certificate().certificatePem;
        settings.extraCertificateAddress = service.Host();
        quill::SetWebSettings(settings);
        app.addresses = quill::ServiceAddresses::ForHost(service.Host());
        app.json = std::make_unique<quill::JsonDocument>();
        app.templateSlot = {1, "url", "https://h.example/t.png"};
        app.targetSlot = {1, "url", "https://h.example/g.png"};
    }
    ~Peer() { app.json->Destroy(); }
};

void MergeHoldTime(benchmark::State& state, const std::string& reply) {
    Peer peer;
    for (auto _ : state) {
        peer.service.ReplyToMerge(reply);
        quill::testing::FakeUi ui;
        quill::MergeFaces(peer.app, ui);
        state.counters["boxes"] = static_cast<double>(ui.messages.size());
    }
}

void BM_RefusalSlowAtEveryStep(benchmark::State& state) {
    MergeHoldTime(state, quill::test::SlowRefusalReply(2900));
}
BENCHMARK(BM_RefusalSlowAtEveryStep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_RefusalGettersNeverReturn(benchmark::State& state) {
    MergeHoldTime(state, quill::test::SlowRefusalReply(-1));
}
BENCHMARK(BM_RefusalGettersNeverReturn)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_SuccessSlowAtEveryStep(benchmark::State& state) {
    MergeHoldTime(state, quill::test::SlowAtEveryStepReply(2900));
}
BENCHMARK(BM_SuccessSlowAtEveryStep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A chunked merge reply of 64 KiB chunks. Argument: the reply cap in MiB, 0 for none; without a
// cap the stream stops at 1 GiB so that the figure can be taken at all.
void BM_EndlessChunkedReplyPeak(benchmark::State& state) {
    Peer peer;
    peer.app.serviceReplyBytes = static_cast<std::size_t>(state.range(0)) << 20;
    const std::size_t total = state.range(0) == 0 ? std::size_t{1} << 30 : 0;
    for (auto _ : state) {
        peer.service.StreamToMerge(
            {std::string(std::size_t{64} << 10, 'x'), std::chrono::milliseconds(0), total});
        const std::int64_t peak = quill::test::ChildPeakKilobytes([&] {
            quill::testing::FakeUi ui;
            quill::MergeFaces(peer.app, ui);
        });
        state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
    }
}
BENCHMARK(BM_EndlessChunkedReplyPeak)
    ->Arg(24)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// A legitimate merge reply of the argument's MiB with the check box ticked.
void BM_LongReplyWithRawBox(benchmark::State& state) {
    Peer peer;
    const std::string reply =
        quill::test::MergedReply(std::string(static_cast<std::size_t>(state.range(0)) << 20, 'A'));
    for (auto _ : state) {
        peer.service.ReplyToMerge(reply);
        std::int64_t boxBytes = 0;
        const std::int64_t peak = quill::test::ChildPeakKilobytes([&] {
            quill::testing::FakeUi ui;
            ui.checkBox = 1;
            quill::MergeFaces(peer.app, ui);
            for (const auto& message : ui.messages) {
                boxBytes += static_cast<std::int64_t>(message.text.size());
            }
            // A box of megabytes fails the child, and the figure reads -1.
            if (boxBytes > 1000000) {
                _exit(3);
            }
        });
        state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
    }
}
BENCHMARK(BM_LongReplyWithRawBox)->Arg(20)->Arg(23)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
