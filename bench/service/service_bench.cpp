// Detection and merge of the sample pair, alone and through the HTTPS service.
//   service_bench --benchmark_filter=Merge
// Peak memory of the process is reported as the counter peak_rss_mb.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "service/face_models.h"
#include "service/face_service.h"
#include "service/face_worker.h"
#include "service/request_parsing.h"

namespace {

using namespace quill::service;
using quill::Base64Encode;

std::string ReadSample(const std::string& name) {
    std::ifstream in(std::string(QUILL_SAMPLES_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* const kSamples[] = {"astronaut.png", "grace_hopper.png"};

std::shared_ptr<const FaceModels> Models() {
    static const auto models = [] {
        // As in the service: requests run side by side, OpenCV's own threads would compete.
        cv::setNumThreads(0);
        std::shared_ptr<const FaceModels> loaded;
        if (const auto error = FaceModels::Load(ServiceConfig::Defaults().modelPath,
                             std::string(QUILL_SAMPLES_DIR) + "/../models/" + kDetectorModelFile, loaded)) {
            std::fprintf(stderr, "%s\n", error->c_str());
            std::abort();
        }
        return loaded;
    }();
    return models;
}

double PeakRssMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

// CPU time of the whole process, all threads; with the merges counted it shows whether workers
// serialise (the cost per merge would rise with more workers), whatever else the machine runs.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_Detect(benchmark::State& state) {
    // Grey as the service makes it; libpng's own grey conversion differs slightly.
    const cv::Mat bgr = cv::imread(std::string(QUILL_SAMPLES_DIR) + "/" + kSamples[state.range(0)]);
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    FaceAnalyzer analyzer(Models());
    const int maxSide = ServiceLimits().detectMaxSide;
    for (auto _ : state) {
        auto faces = analyzer.Detect(gray, maxSide);
        if (faces.size() != 1) {
            state.SkipWithError("expected one face");
            break;
        }
        benchmark::DoNotOptimize(faces);
    }
    state.SetLabel(kSamples[state.range(0)]);
}
BENCHMARK(BM_Detect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A photo of one megapixel (1224 x 817, a sample enlarged), searched whole as the face check
// does.
void BM_DetectOneMegapixel(benchmark::State& state) {
    cv::Mat bgr = cv::imread(std::string(QUILL_SAMPLES_DIR) + "/grin.jpg");
    cv::resize(bgr, bgr, cv::Size(1224, 817), 0, 0, cv::INTER_CUBIC);
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    FaceAnalyzer analyzer(Models());
    const int maxSide = ServiceLimits().detectMaxSide;
    for (auto _ : state) {
        auto faces = analyzer.Detect(gray, maxSide);
        if (faces.size() != 1) {
            state.SkipWithError("expected one face");
            break;
        }
        benchmark::DoNotOptimize(faces);
    }
}
BENCHMARK(BM_DetectOneMegapixel)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

// Everything a merge request costs apart from HTTP: decoding both files, detection, landmarks,
// warp, clone, JPEG and Base64.
// Merges the pair once per iteration; cpu_ms is the process's CPU time per merge, steadier
// than wall time on a shared machine.
void MergeEachIteration(benchmark::State& state, const std::string& templ,
                        const std::string& target) {
    FaceWorker worker(Models(), ServiceLimits());
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        std::string jpeg;
        if (worker.Merge(templ, target, std::nullopt, jpeg)) {
            state.SkipWithError("merge failed");
            break;
        }
        benchmark::DoNotOptimize(Base64Encode(jpeg));
    }
    state.counters["cpu_ms"] =
        (ProcessCpuSeconds() - cpuBefore) * 1000.0 /
        static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_MergePair(benchmark::State& state) {
    MergeEachIteration(state, ReadSample(kSamples[0]), ReadSample(kSamples[1]));
    state.counters["peak_rss_mb"] = PeakRssMegabytes();
}
BENCHMARK(BM_MergePair)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// A sample enlarged to 4000 x 3000 (12 megapixels) and saved as a camera would, JPEG 90.
std::string TwelveMegapixels(const char* name) {
    cv::Mat photo = cv::imread(std::string(QUILL_SAMPLES_DIR) + "/" + name);
    cv::resize(photo, photo, cv::Size(4000, 3000), 0, 0, cv::INTER_CUBIC);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", photo, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    return std::string(jpeg.begin(), jpeg.end());
}

// Two 12-megapixel photos, everything a merge request costs apart from HTTP, as in
// BM_MergePair.
void BM_MergeTwelveMegapixels(benchmark::State& state) {
    MergeEachIteration(state, TwelveMegapixels("grin.jpg"), TwelveMegapixels("talking.jpg"));
}
BENCHMARK(BM_MergeTwelveMegapixels)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly();

// Merges per second with 1 or 2 workers, each on its own thread with its own detector.
void BM_MergeThroughput(benchmark::State& state) {
    const std::string templ = ReadSample(kSamples[0]);
    const std::string target = ReadSample(kSamples[1]);
    const auto workers = static_cast<int>(state.range(0));
    constexpr int kMergesPerWorker = 4;
    std::vector<std::unique_ptr<FaceWorker>> pool;
    for (int i = 0; i < workers; ++i) {
        pool.push_back(std::make_unique<FaceWorker>(Models(), ServiceLimits()));
    }
    std::atomic<bool> failed{false};
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i) {
            threads.emplace_back([&, i] {
                for (int n = 0; n < kMergesPerWorker; ++n) {
                    std::string jpeg;
                    if (pool[i]->Merge(templ, target, std::nullopt, jpeg)) {
                        failed = true;
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    if (failed) {
        state.SkipWithError("merge failed");
    }
    const auto merges = static_cast<double>(state.iterations() * workers * kMergesPerWorker);
    state.SetItemsProcessed(static_cast<std::int64_t>(merges));
    state.counters["cpu_ms_per_merge"] = (ProcessCpuSeconds() - cpuBefore) * 1000.0 / merges;
}
BENCHMARK(BM_MergeThroughput)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("workers")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The service itself over HTTPS on loopback, with 1 or 2 workers and four clients at once.
void BM_ServiceMerge(benchmark::State& state) {
    ServiceConfig config = ServiceConfig::Defaults();
    config.port = 0;
    config.assetsDir = QUILL_SAMPLES_DIR;
    config.certPath = QUILL_TEST_SERVICE_CERT;
    config.keyPath = QUILL_TEST_SERVICE_KEY;
    config.workers = static_cast<int>(state.range(0));
    ServiceThread service(config);
    if (!service.ok()) {
        state.SkipWithError(service.error().c_str());
        return;
    }
    const std::string body =
        R"({"image_template":{"image":")" + Base64Encode(ReadSample(kSamples[0])) +
        R"(","image_type":"BASE64"},"image_target":{"image":")" +
        Base64Encode(ReadSample(kSamples[1])) + R"(","image_type":"BASE64"},"version":"2.0"})";
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<httplib::SSLClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<httplib::SSLClient>("127.0.0.1", service.Port()));
        clients.back()->set_ca_cert_path(config.certPath.c_str());
        clients.back()->enable_server_certificate_verification(true);
        clients.back()->set_read_timeout(60, 0);
    }
    bool failed = false;
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::vector<int> ok(kClients, 0);
        for (int i = 0; i < kClients; ++i) {
            threads.emplace_back([&, i] {
                auto res = clients[i]->Post("/aidemo?type=merge&apiType=face", body,
                                            "application/x-www-form-urlencoded");
                ok[i] = res && res->status == 200 &&
                        res->body.find("\"msg\":\"success\"") != std::string::npos;
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        for (int v : ok) {
            failed = failed || v == 0;
        }
    }
    if (failed) {
        state.SkipWithError("a merge request failed");
    }
    state.SetItemsProcessed(state.iterations() * kClients);
    state.counters["cpu_ms_per_merge"] = (ProcessCpuSeconds() - cpuBefore) * 1000.0 /
                                         static_cast<double>(state.iterations() * kClients);
    state.counters["peak_rss_mb"] = PeakRssMegabytes();
}
BENCHMARK(BM_ServiceMerge)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("workers")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
