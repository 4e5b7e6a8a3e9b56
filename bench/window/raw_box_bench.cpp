// What the window pays to show the raw-reply box: the text converted from GBK, the box built,
// shown and laid out, offscreen. Argument: the reply's length in KiB (64 is the longest the box
// takes; 20,480 is a legitimate 20 MB merge reply, which no longer pops up). Each run is in a
// forked child, so the peak resident memory (peak_MB) is the box's alone.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <string>

#include "app/texts.h"
#include "app/ui_port.h"
#include "tests/support/child_peak_memory.h"
#include "text/gbk_text.h"
#include "window/gbk_qstring.h"
#include "window/message_box.h"

namespace {

void BM_RawReplyBox(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 10;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::int64_t peak = quill::test::ChildPeakKilobytes([bytes] {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            int argc = 1;
            char name[] = "raw_box_bench";
            char* argv[] = {name, nullptr};
            QApplication application(argc, argv);
            const quill::GbkText text = quill::GbkTexts().rawReply +
                                        quill::GbkText(std::string(bytes, 'A'));
            quill::MessageDialog box(quill::QStringFromGbk(text), quill::kStyleInformation);
            QTimer::singleShot(0, &box, [&box] { box.accept(); });
            box.exec();
        });
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
    }
}
BENCHMARK(BM_RawReplyBox)
    ->Arg(64)
    ->Arg(20480)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
