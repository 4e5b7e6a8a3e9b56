// What the service spends on its models at start, the way it reads them now and the way dlib
// reads them: the 68-point landmark model from its file, and the HOG face detector. On a busy
// machine this CPU time is what the first face check waits for, stretched by the other
// processes' share.
//   build/bench/service/model_load_bench
#include <istream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>

#include "service/embedded_face_detector.h"
#include "service/face_service.h"
#include "service/landmark_model.h"

namespace {

using quill::service::LandmarkModel;
using quill::service::ServiceConfig;

void BM_LandmarkModelOurs(benchmark::State& state) {
    const std::string path = ServiceConfig::Defaults().modelPath;
    for (auto _ : state) {
        LandmarkModel model;
        if (auto problem = LandmarkModel::Read(path, model)) {
            state.SkipWithError(problem->c_str());
            return;
        }
        benchmark::DoNotOptimize(model);
    }
}
BENCHMARK(BM_LandmarkModelOurs)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly();

void BM_LandmarkModelDlib(benchmark::State& state) {
    const std::string path = ServiceConfig::Defaults().modelPath;
    for (auto _ : state) {
        dlib::shape_predictor model;
        dlib::deserialize(path) >> model;
        benchmark::DoNotOptimize(model);
    }
}
BENCHMARK(BM_LandmarkModelDlib)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly();

void BM_DetectorEmbedded(benchmark::State& state) {
    for (auto _ : state) {
        std::istringstream in(
            std::string(reinterpret_cast<const char*>(quill::service::kFrontalFaceDetector),
                        quill::service::kFrontalFaceDetectorSize));
        dlib::frontal_face_detector detector;
        dlib::deserialize(detector, in);
        benchmark::DoNotOptimize(detector);
    }
}
BENCHMARK(BM_DetectorEmbedded)->Unit(benchmark::kMillisecond);

void BM_DetectorFromDlibsHeader(benchmark::State& state) {
    for (auto _ : state) {
        dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
        benchmark::DoNotOptimize(detector);
    }
}
BENCHMARK(BM_DetectorFromDlibsHeader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
