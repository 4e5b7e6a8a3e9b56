// Peak memory of the PNG and PCX decoders on the files that cost the most for their size. The
// peak is the process's, so run one benchmark per process (--benchmark_filter) to read it:
// peak_rss_MB minus input_rss_MB is what the decode added.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/picture_decode.h"

namespace {

using ByteVector = std::vector<std::uint8_t>;

double PeakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void PutBigEndian(ByteVector& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// 54 bytes: a 1 x 1 PNG header and a text chunk that claims 2 GiB.
ByteVector HugeTextChunkPng() {
    const std::string head(
        "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1F\x15\xC4\x89", 33);
    ByteVector bytes(head.begin(), head.end());
    PutBigEndian(bytes, 0x7FFFFFFF);
    const std::string rest("tEXta\0bcdefghijkl", 17);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// 8 x 1239 pixels in four planes of 65535 bytes a line, from 10 MiB of runs.
ByteVector PaddedLinesPcx() {
    ByteVector bytes(128, 0);
    bytes[0] = 0x0A;
    bytes[1] = 5;
    bytes[2] = 1;
    bytes[3] = 8;
    bytes[8] = 7;             // xMax
    bytes[10] = 1238 & 0xFF;  // yMax
    bytes[11] = 1238 >> 8;
    bytes[65] = 4;
    bytes[66] = 0xFF;  // 65535 bytes a line
    bytes[67] = 0xFF;
    const std::uint64_t total = std::uint64_t{65535} * 4 * 1239;
    for (std::uint64_t made = 0; made < total; made += 63) {
        bytes.push_back(0xC0 | 63);
        bytes.push_back(0);
    }
    return bytes;
}

template <typename Decode>
void Run(benchmark::State& state, const ByteVector& bytes, Decode decode, bool decodes) {
    state.counters["input_rss_MB"] = PeakRssMegabytes();
    for (auto _ : state) {
        const quill::RgbaPicture picture =
            decode(bytes.data(), bytes.size(), quill::kMaxPicturePixels);
        if (picture.Empty() == decodes) {
            state.SkipWithError("unexpected result");
        }
        benchmark::DoNotOptimize(picture.rgba.data());
    }
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / (1 << 20);
    state.counters["peak_rss_MB"] = PeakRssMegabytes();
}

void BM_PngHugeTextChunk(benchmark::State& state) {
    Run(state, HugeTextChunkPng(), quill::DecodePng, false);
}
BENCHMARK(BM_PngHugeTextChunk)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PcxPaddedLines(benchmark::State& state) {
    Run(state, PaddedLinesPcx(), quill::DecodePcx, true);
}
BENCHMARK(BM_PcxPaddedLines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
